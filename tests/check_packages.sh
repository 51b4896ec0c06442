#!/bin/sh
# Builds the packages and checks that each holds what it should:
#   check_packages.sh LINUX_BUILD WINDOWS_BUILD
# .tar.gz and .deb: the three tools in bin, their manual pages in
# share/man/man1; .zip: zuget.exe, zuput.exe, zulist.exe, README.md and
# LICENSE, and no DLL, nor any .exe that needs one beyond the system's.
set -eu
linux=$1 windows=$2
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
unix="bin/zuget bin/zuput bin/zulist share/man/man1/zuget.1 share/man/man1/zuput.1
      share/man/man1/zulist.1"
expect "$(tar -tzf "$linux"/zu-*-Linux.tar.gz)" .tar.gz $unix
expect "$(dpkg-deb -c "$linux"/zu_*.deb | awk '{print $6}')" .deb $unix
zip=$(cd "$windows" && cmake -E tar tf zu-*-win64.zip)
expect "$zip" .zip zuget.exe zuput.exe zulist.exe README.md LICENSE
if printf '%s\n' "$zip" | grep -qi '\.dll$'; then echo ".zip holds a DLL"; fail=1; fi
for exe in "$windows"/zuget/zuget.exe "$windows"/zuput/zuput.exe "$windows"/zulist/zulist.exe; do
  dlls=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/.*DLL Name: //p' | tr 'A-Z' 'a-z' | sort | tr '\n' ' ')
  [ "$dlls" = "kernel32.dll msvcrt.dll " ] || { echo "$exe needs $dlls"; fail=1; }
done
[ $fail = 0 ] && echo "packages: .tar.gz, .deb and .zip hold what they should"
exit $fail
