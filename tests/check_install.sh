#!/bin/sh
# cmake --install puts every tool, its manual page and the documents under
# the prefix.
#   check_install.sh BUILD PREFIX TOOL...
# cmake records an install in BUILD/install_manifest.txt: the record of the
# user's own install (root's, after sudo cmake --install) is put aside and
# back, and this check leaves none of its own.
set -eu
build=$1 prefix=$2
shift 2
manifest=$build/install_manifest.txt saved=
if [ -e "$manifest" ]; then
  saved=$(mktemp "$build/install_manifest.XXXXXX")
  mv -f "$manifest" "$saved"
fi
restore() {
  if [ -n "$saved" ]; then mv -f "$saved" "$manifest"; else rm -f "$manifest"; fi
}
trap restore EXIT
trap 'exit 1' INT TERM HUP
rm -rf "$prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
status=0
for f in share/doc/zu/README.md share/doc/zu/copyright share/doc/zu/changelog.gz; do
  [ -f "$prefix/$f" ] || { echo "missing $f"; status=1; }
done
for tool in "$@"; do
  [ -f "$prefix/bin/$tool" ] && [ -x "$prefix/bin/$tool" ] || { echo "missing bin/$tool"; status=1; }
  [ -f "$prefix/share/man/man1/$tool.1.gz" ] || { echo "missing share/man/man1/$tool.1.gz"; status=1; }
done
[ $# -gt 0 ] || { echo "no tool named"; status=1; }
exit $status
