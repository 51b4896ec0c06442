#!/bin/sh
# README's two commands, as written, on a bare machine: a fresh minimal
# Debian chroot with a clone of this repository and nothing else.
#   check_bare.sh DIR [SUITE]    (as root; needs debootstrap and git)
# Makes DIR with debootstrap --variant=minbase (bookworm unless told), clones
# the repository's committed HEAD into it, runs each command and times it.
set -eu
dir=$1 suite=${2:-bookworm}
repo=$(cd "$(dirname "$0")/.." && pwd)
mirror=$(sed -n 's/^URIs: *//p; s/^deb \(http[^ ]*\) .*/\1/p' \
  /etc/apt/sources.list.d/debian.sources /etc/apt/sources.list 2>/dev/null | head -n 1)
mirror=${mirror:-http://deb.debian.org/debian}

[ ! -e "$dir" ] || { echo "check_bare.sh: $dir exists; give a new folder"; exit 1; }
echo "+ debootstrap --variant=minbase $suite $dir $mirror"
debootstrap --variant=minbase "$suite" "$dir" "$mirror" >"$dir.debootstrap.log" 2>&1 ||
  { tail -n 20 "$dir.debootstrap.log"; exit 1; }
git clone --quiet "$repo" "$dir/root/zu"
mount -t proc proc "$dir/proc"
trap 'umount "$dir/proc"' EXIT
trap 'exit 1' INT TERM

status=0
for n in 1 2; do
  command=$(grep -E '^sh need\.sh ' "$dir/root/zu/README.md" | sed -n "${n}p")
  echo "+ $command"
  start=$(date +%s)
  chroot "$dir" /usr/bin/env -i HOME=/root TERM=dumb PATH=/usr/sbin:/usr/bin:/sbin:/bin \
    sh -c "cd /root/zu && $command" >"$dir.command$n.log" 2>&1 || status=1
  end=$(date +%s)
  tail -n 5 "$dir.command$n.log"
  echo "command $n: $([ $status = 0 ] && echo passed || echo FAILED) in $((end - start)) s"
  [ $status = 0 ] || break
done
exit $status
