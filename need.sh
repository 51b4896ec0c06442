#!/bin/sh
# The Debian packages each job needs, in this one place; installs the
# missing ones with apt-get (through sudo when not root) and says which.
#   sh need.sh demo   build the tools and run the demo
#   sh need.sh test   also build and run the test suite
#   sh need.sh ci     also the sanitizers, the fuzzer, the Windows build under
#                     wine and the package checks (what .ci/run does)
# Works on Debian 12 and Ubuntu 24.04; elsewhere it only says what is missing.
set -eu

demo="cmake make g++"
test="$demo libgtest-dev groff-base"
ci="$test clang libclang-rt-14-dev lintian dpkg-dev file debootstrap git"
# Installed without the packages they recommend, which wine pulls in by the
# hundred; locales holds the sources of the locales the code-page tests run
# wine in.
windows="g++-mingw-w64-x86-64-posix wine64 wine locales"

case ${1:-} in
  demo) want=$demo bare= ;;
  test) want=$test bare= ;;
  ci) want=$ci bare=$windows ;;
  *) echo "usage: sh need.sh demo|test|ci" >&2; exit 2 ;;
esac

missing() {
  for p in "$@"; do
    dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$' ||
      printf '%s ' "$p"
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
echo "need.sh: installing what $1 needs: $lack$lack_bare"
sudo=
[ "$(id -u)" = 0 ] || sudo=sudo
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
[ -z "$lack" ] || $sudo apt-get install -y -qq $lack
[ -z "$lack_bare" ] || $sudo apt-get install -y -qq --no-install-recommends $lack_bare
