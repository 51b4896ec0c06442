#!/bin/sh
# Builds the .deb against Debian 11's glibc 2.31 and libstdc++, in a minimal
# Debian 11 chroot, so that it installs and runs on Debian 11 and later.
# A build on a newer system asks for its newer glibc: the C runtime's start
# code alone wants 2.34 there, and GCC 12's static libstdc++ pulls in
# arc4random (2.36): std::logic_error needs its copy-on-write string object,
# which holds std::random_device's constructor.
#   debian11.sh OUT [ROOT]    (as root; needs debootstrap)
# ROOT (default build-debian11) is made once and kept; OUT gets the .deb.
set -eu
src=$(cd "$(dirname "$0")/.." && pwd)
out=$1 root=${2:-$src/build-debian11}
# The Debian mirror this machine's apt uses, else debootstrap's default.
mirror=$(sh "$src/packaging/mirror.sh")

if [ ! -x "$root/usr/bin/cmake" ]; then
  echo "+ making a Debian 11 chroot with a compiler in $root"
  rm -rf "$root"
  # shellcheck disable=SC2086
  debootstrap --variant=minbase bullseye "$root" $mirror >"$root.log" 2>&1 || { tail -n 20 "$root.log"; exit 1; }
  chroot "$root" sh -c 'apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install \
    -y -qq --no-install-recommends g++ cmake make dpkg-dev file binutils' >>"$root.log" 2>&1 ||
    { tail -n 20 "$root.log"; exit 1; }
fi
rm -rf "$root/src"
mkdir -p "$root/src" "$out"
(cd "$src" && git ls-files -co --exclude-standard | tar -cf - -T -) | tar -xf - -C "$root/src"
chroot "$root" sh -c 'cd /src && cmake -S . -B build -DBUILD_TESTING=OFF >/dev/null &&
  cmake --build build --parallel 2 >/dev/null && cd build && cpack -G DEB >/dev/null'
cp "$root"/src/build/zu_*.deb "$out/"
ls "$out"/zu_*.deb
