#!/bin/sh
# Builds the packages and checks that each holds what it should and that
# the .deb installs only where it runs:
#   check_packages.sh LINUX_BUILD WINDOWS_BUILD [DEBIAN11_DEB]
# .tar.gz and .deb: every tool (each folder zu*/ with a main.cc) in bin, its
# manual page in share/man/man1; .zip: one folder with every tool's .exe,
# README.txt and LICENSE.txt in CR LF; no README.md, no DLL, every .exe
# stripped, with a version resource of the package's version and the
# long-path manifest.
# Each .deb: its libc6 dependency at least the newest glibc symbol version its
# binaries ask for; binaries stripped, PIE, full RELRO, stack protector and
# fortified calls; no lintian error or warning when lintian is installed.
# DEBIAN11_DEB (from packaging/debian11.sh) must also ask no more than the
# floor, glibc 2.31 of Debian 11.
set -eu
linux=$1 windows=$2 old=${3:-}
floor=2.31
tools=$(cd "$(dirname "$0")/.." && for m in zu*/main.cc; do printf '%s ' "${m%/main.cc}"; done)
(cd "$linux" && cpack >/dev/null)
(cd "$windows" && cpack >/dev/null)

fail=0
expect() {  # expect LISTING WHAT PATH...
  listing=$1 what=$2
  shift 2
  for path in "$@"; do
    printf '%s\n' "$listing" | grep -qE "(^|/)$path\$" || { echo "$what lacks $path"; fail=1; }
  done
}
unix="share/doc/zu/copyright share/doc/zu/changelog.gz"
exes=
for t in $tools; do
  unix="$unix bin/$t share/man/man1/$t.1.gz"
  exes="$exes $t.exe"
done
deb=$(ls "$linux"/zu_*.deb)
expect "$(tar -tzf "$linux"/zu-*-Linux.tar.gz)" .tar.gz $unix
expect "$(dpkg-deb -c "$deb" | awk '{print $6}')" .deb $unix
zip=$(cd "$windows" && cmake -E tar tf zu-*-win64.zip)
expect "$zip" .zip $exes README.txt LICENSE.txt
if printf '%s\n' "$zip" | grep -qi '\.dll$'; then echo ".zip holds a DLL"; fail=1; fi
if printf '%s\n' "$zip" | grep -q 'README\.md$'; then echo ".zip holds README.md, which is not the Windows users' guide"; fail=1; fi
[ "$(printf '%s\n' "$zip" | cut -d/ -f1 | sort -u | wc -l)" = 1 ] || { echo ".zip unpacks to more than one folder"; fail=1; }
unzipped=$(mktemp -d)
zipfile=$(cd "$windows" && echo "$PWD"/zu-*-win64.zip)
(cd "$unzipped" && cmake -E tar xf "$zipfile")
version=$(basename "$zipfile" | sed 's/^zu-//; s/-win64\.zip$//')
for exe in "$unzipped"/*/*.exe; do
  if x86_64-w64-mingw32-objdump -h "$exe" | grep -q '\.debug'; then echo ".zip: $(basename "$exe") is not stripped"; fail=1; fi
  strings -el "$exe" | grep -qx "$version" && strings -el "$exe" | grep -qx ProductVersion ||
    { echo ".zip: $(basename "$exe") has no version resource of $version"; fail=1; }
  strings "$exe" | grep -q '<ws2:longPathAware>true</ws2:longPathAware>' ||
    { echo ".zip: $(basename "$exe") has no long-path manifest"; fail=1; }
done
cr=$(printf '\r')
for text in README.txt LICENSE.txt; do
  file=$(ls "$unzipped"/*/$text 2>/dev/null || true)
  if [ -n "$file" ] && { [ "$(grep -c "$cr\$" "$file")" != "$(wc -l <"$file")" ] ||
                         [ -n "$(tail -c 1 "$file" | tr -d '\n')" ]; }; then
    echo ".zip: $text has lines without CR LF"; fail=1
  fi
done
rm -rf "$unzipped"
for t in $tools; do
  exe=$windows/$t/$t.exe
  dlls=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/.*DLL Name: //p' | tr 'A-Z' 'a-z' | sort | tr '\n' ' ')
  [ "$dlls" = "kernel32.dll msvcrt.dll " ] || { echo "$exe needs $dlls"; fail=1; }
done

newer() {  # newer A B: version A is above version B
  [ "$1" != "$2" ] && [ "$(printf '%s\n%s\n' "$1" "$2" | sort -V | tail -n 1)" = "$1" ]
}
check_deb() {  # check_deb DEB [FLOOR]
  tmp=$(mktemp -d)
  dpkg-deb -x "$1" "$tmp"
  wants=$(for b in "$tmp"/usr/bin/*; do objdump -T "$b"; done |
          grep -o 'GLIBC_[0-9.]*' | sed 's/GLIBC_//' | sort -uV | tail -n 1)
  depends=$(dpkg-deb -f "$1" Depends | grep -o 'libc6 (>= [0-9.]*)' | grep -o '[0-9][0-9.]*' || true)
  echo "$(basename "$1"): binaries ask for glibc $wants; Depends: $(dpkg-deb -f "$1" Depends)"
  if [ -z "$depends" ] || newer "$wants" "$depends"; then
    echo "$1 would install where glibc is older than the $wants its binaries ask for"; fail=1
  fi
  if [ -n "${2:-}" ] && newer "$wants" "$2"; then
    echo "$1 asks for glibc $wants, above the floor $2"; fail=1
  fi
  for b in "$tmp"/usr/bin/*; do
    name=$(basename "$b")
    readelf -S "$b" | grep -q '\.symtab' && { echo "$name is not stripped"; fail=1; }
    readelf -d "$b" | grep -q 'FLAGS_1.*PIE' || { echo "$name is not PIE"; fail=1; }
    readelf -d "$b" | grep -qE 'BIND_NOW|FLAGS.*NOW' || { echo "$name lacks BIND_NOW"; fail=1; }
    readelf -lW "$b" | grep -q GNU_RELRO || { echo "$name lacks RELRO"; fail=1; }
    objdump -T "$b" | grep -q __stack_chk_fail || { echo "$name has no stack protector"; fail=1; }
    objdump -T "$b" | grep -q '_chk$' || { echo "$name calls no fortified function"; fail=1; }
  done
  rm -rf "$tmp"
  if command -v lintian >/dev/null; then
    lintian --fail-on error,warning "$1" 2>&1 | grep -v 'running with root privileges' ||
      true
    lintian --fail-on error,warning "$1" >/dev/null 2>&1 || { echo "lintian: $1"; fail=1; }
  else
    echo "lintian is not installed: the package's policy checks are skipped"
  fi
}
check_deb "$deb"
[ -z "$old" ] || check_deb "$old" $floor

[ $fail = 0 ] && echo "packages: .tar.gz, .deb and .zip hold what they should; each .deb runs where it installs"
exit $fail
