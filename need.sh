#!/bin/sh
# The Debian packages each job needs, in this one place; installs the
# missing ones with apt-get (through sudo when not root) and says which.
#   sh need.sh demo   build the tools and run the demo
#   sh need.sh test   also build and run the test suite
#   sh need.sh bench  build the tools and run the benchmark, bench/run.py
#   sh need.sh ci     also the sanitizers, the fuzzer, the Windows build under
#                     wine, the package checks and the bare-machine checks
#                     (what .ci/run does)
# Works on Debian 12 and Ubuntu 24.04; elsewhere it only says what is missing.
# Ubuntu keeps GoogleTest and others in its universe component, which a
# minimal system lacks: need.sh enables it, saying so, when a package it
# installs is found nowhere else.
set -eu

demo="cmake make g++"
test="$demo libgtest-dev groff-base"
bench="$demo python3 util-linux time tar zip binutils"
ci="$test clang libclang-rt-14-dev lintian dpkg-dev file debootstrap git"
# Installed without the packages they recommend, which wine pulls in by the
# hundred; locales holds the sources of the locales the code-page tests run
# wine in.
windows="g++-mingw-w64-x86-64-posix wine64 wine locales"

case ${1:-} in
  demo) want=$demo bare= ;;
  test) want=$test bare= ;;
  bench) want=$bench bare= ;;
  ci) want=$ci bare=$windows ;;
  *) echo "usage: sh need.sh demo|test|bench|ci" >&2; exit 2 ;;
esac

missing() {
  for p in "$@"; do
    dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$' ||
      printf '%s ' "$p"
  done
}
# The packages of "$@" that apt knows no version of.
unknown() {
  for p in "$@"; do
    LC_ALL=C apt-cache policy "$p" 2>/dev/null | grep -q '^ *Candidate: [^(]' || printf '%s ' "$p"
  done
}
# Ubuntu's apt sources, where universe goes: the classic list and the
# deb822 file Ubuntu 24.04 ships.
ubuntu_sources() {
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/ubuntu.sources; do
    if [ -f "$f" ]; then printf '%s ' "$f"; fi
  done
}

if ! command -v dpkg-query >/dev/null || ! command -v apt-get >/dev/null; then
  echo "need.sh: no apt-get here; $1 needs these Debian packages or their like: $want $bare" >&2
  exit 1
fi
lack=$(missing $want)
lack_bare=$(missing $bare)
if [ -z "$lack$lack_bare" ]; then
  echo "need.sh: everything $1 needs is installed"
  exit 0
fi
sudo=
if [ "$(id -u)" != 0 ]; then
  if ! command -v sudo >/dev/null; then
    echo "need.sh: $1 needs $lack$lack_bare; run this as root, or as a user who may use sudo" >&2
    exit 1
  fi
  sudo=sudo
fi
# sudo starts apt-get with an environment of its own: DEBIAN_FRONTEND goes
# on its command line, so that no package asks on the terminal.
apt_get() { $sudo env DEBIAN_FRONTEND=noninteractive apt-get "$@"; }

echo "need.sh: installing what $1 needs: $lack$lack_bare"
apt_get update -qq
absent=$(unknown $lack $lack_bare)
if [ -n "$absent" ]; then
  . /etc/os-release 2>/dev/null || ID=
  sources=$(ubuntu_sources)
  if [ "$ID" = ubuntu ] && [ -n "$sources" ] &&
     ! grep -qs -E '^[^#]*universe' $sources /etc/apt/sources.list.d/*.list; then
    echo "need.sh: apt finds no ${absent% }: Ubuntu keeps it in its universe component," \
      "which is not enabled here; enabling universe in ${sources% }"
    # deb822: every Components line of Ubuntu's file; classic: every line
    # of an Ubuntu archive that names main.
    for f in $sources; do
      case $f in
        *.sources) $sudo sed -i '/^Components:/{/universe/!s/$/ universe/}' "$f" ;;
        *) $sudo sed -i '/^deb\(-src\)\? .*ubuntu.* main/{/universe/!s/$/ universe/}' "$f" ;;
      esac
    done
    apt_get update -qq
    absent=$(unknown $absent)
  fi
  if [ -n "$absent" ]; then
    echo "need.sh: apt finds no ${absent% }; enable the component of your release that holds" \
      "it in /etc/apt/sources.list or /etc/apt/sources.list.d (on Ubuntu: universe)," \
      "run apt-get update, then this again" >&2
    exit 1
  fi
fi
[ -z "$lack" ] || apt_get install -y -qq $lack
[ -z "$lack_bare" ] || apt_get install -y -qq --no-install-recommends $lack_bare
