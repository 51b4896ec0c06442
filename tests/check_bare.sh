#!/bin/sh
# README's first hour on a bare machine: a fresh minimal chroot of SYSTEM
# with a clone of this repository's committed HEAD and nothing else, where
# README's commands run as written, each timed, first as root and then, in
# a second copy of the same fresh chroot, as a user who may use sudo.
#   check_bare.sh DIR SYSTEM    (as root; needs debootstrap and git)
# SYSTEM: debian12 or ubuntu24.04. DIR must not exist; it is removed at the
# end, its logs (DIR.*.log) are kept.
# Per user: README's line for a bare system (git, ca-certificates, man-db),
# the demo command, the install, the tools on PATH and their manual pages,
# the test command, the install again.
set -eu
dir=$1 system=$2
repo=$(cd "$(dirname "$0")/.." && pwd)
readme=$repo/README.md

case $system in
  debian12) suite=bookworm mirror=$(sh "$repo/packaging/mirror.sh") ;;
  ubuntu24.04) suite=noble mirror= ;;  # debootstrap's own default
  *) echo "check_bare.sh: SYSTEM is debian12 or ubuntu24.04" >&2; exit 2 ;;
esac
[ ! -e "$dir" ] || { echo "check_bare.sh: $dir exists; give a new folder" >&2; exit 2; }
command -v debootstrap >/dev/null || { echo "check_bare.sh: debootstrap is not installed" >&2; exit 1; }
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)

mounted=
cleanup() {
  for m in $mounted; do umount "$m" 2>/dev/null || true; done
  rm -rf --one-file-system "$dir"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

clock() { date +%s; }
took() { echo "$(($(clock) - $1)) s"; }

# debootstrap: Debian's knows no noble; Ubuntu's releases since gutsy share
# one script, so a private copy of its scripts with noble linked to it does.
options="--variant=minbase"
if [ ! -e "${DEBOOTSTRAP_DIR:-/usr/share/debootstrap}/scripts/$suite" ]; then
  cp -a /usr/share/debootstrap "$dir/debootstrap"
  ln -s gutsy "$dir/debootstrap/scripts/$suite"
  DEBOOTSTRAP_DIR=$dir/debootstrap
  export DEBOOTSTRAP_DIR
fi
if [ "$system" = ubuntu24.04 ] && [ ! -e /usr/share/keyrings/ubuntu-archive-keyring.gpg ]; then
  echo "check_bare.sh: this machine has no Ubuntu archive keyring (Debian 12 packages none):" \
    "debootstrap cannot check the signature of what it fetches for the chroot; the chroot's" \
    "own apt checks every later package with the keyring the chroot installs"
  options="$options --no-check-gpg"
fi
start=$(clock)
echo "+ debootstrap $options $suite ${mirror:-(its default mirror)}"
# shellcheck disable=SC2086
if ! debootstrap $options "$suite" "$dir/base" $mirror >"$dir.debootstrap.log" 2>&1; then
  grep '^E:' "$dir.debootstrap.log" || tail -n 20 "$dir.debootstrap.log"
  if [ "$system" = ubuntu24.04 ] && grep -q '^E: Failed getting release file' "$dir.debootstrap.log"; then
    echo "check_bare.sh: Ubuntu's archive cannot be reached from this machine:" \
      "no Ubuntu 24.04 chroot, the check FAILED"
  fi
  exit 1
fi
echo "$system: debootstrap took $(took "$start")"

# The line README gives for a bare system, run as root: what it installs
# (git, ca-certificates, man-db).
bare_line=$(sed -n 's/.*`\(apt-get update && apt-get install [^`]*\)`.*/\1/p' "$readme" | head -n 1)
[ -n "$bare_line" ] || { echo "check_bare.sh: README gives no apt-get line for a bare system"; exit 1; }
# README's two commands, the install line and the PATH line.
demo=$(grep -E '^sh need\.sh demo ' "$readme")
test=$(grep -E '^sh need\.sh test ' "$readme")
path_line=$(grep -E '^export PATH=' "$readme")

status=0
for who in root sudo; do
  root=$dir/$who
  echo "+ $system as $([ $who = root ] && echo root || echo 'a user who may use sudo')"
  cp -a "$dir/base" "$root"
  mount -t proc proc "$root/proc"
  mounted="$root/proc $mounted"
  as_root() {
    chroot "$root" /usr/bin/env -i HOME=/root TERM=dumb PATH=/usr/sbin:/usr/bin:/sbin:/bin sh -c "$1"
  }
  echo "+ $bare_line"
  start=$(clock)
  as_root "$bare_line" >"$dir.$who.bare.log" 2>&1 ||
    { tail -n 20 "$dir.$who.bare.log"; echo "README's line for a bare system FAILED"; status=1; break; }
  echo "$system, $who, README's line for a bare system: passed in $(took "$start")"
  if [ $who = root ]; then
    home=/root user=root install="cmake --install build"
  else
    # The machine's administrator made the user; sudo asks no password, as
    # no terminal is there to type one.
    as_root "DEBIAN_FRONTEND=noninteractive apt-get install -y -qq sudo &&
             useradd -m -s /bin/sh zu && echo 'zu ALL=(ALL) NOPASSWD: ALL' >/etc/sudoers.d/zu" \
      >"$dir.$who.sudo.log" 2>&1 || { tail -n 20 "$dir.$who.sudo.log"; status=1; break; }
    home=/home/zu user=zu install="sudo cmake --install build"
  fi
  git clone --quiet "$repo" "$root$home/zu"
  as_root "chown -R $user: $home/zu"
  as_user() {
    chroot --userspec="$user:$user" "$root" /usr/bin/env -i HOME="$home" USER="$user" TERM=dumb \
      PATH=/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin sh -c "cd $home/zu && $1"
  }
  n=0
  for step in "$demo" "$install" \
              "$path_line && (cd build/sample/demo && zulist ZU.DAT) && MANWIDTH=80 man zuget >/tmp/man.txt && head -n 3 /tmp/man.txt" \
              "$test" "$install" "for t in \$(ls /usr/local/bin); do man -w \$t; done"; do
    n=$((n + 1))
    echo "+ $step"
    start=$(clock)
    if as_user "$step" >"$dir.$who.$n.log" 2>&1; then result=passed; else result=FAILED status=1; fi
    # The last lines, and the skips with their reasons.
    sed '/^Skipped, and why:/,$d' "$dir.$who.$n.log" | tail -n 4
    sed -n '/^Skipped, and why:/,$p' "$dir.$who.$n.log"
    echo "$system, $who, step $n: $result in $(took "$start")"
    [ $status = 0 ] || break
  done
  umount "$root/proc"
  mounted=${mounted#"$root/proc "}
  rm -rf --one-file-system "$root"
  [ $status = 0 ] || break
done
exit $status
