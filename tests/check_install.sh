#!/bin/sh
# cmake --install puts the tools and their manual pages under the prefix.
set -eu
build=$1 prefix=$2
rm -rf "$prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
for f in bin/zuget bin/zuput bin/zulist bin/zusync bin/zudiff share/man/man1/zuget.1.gz \
         share/man/man1/zuput.1.gz share/man/man1/zulist.1.gz share/man/man1/zusync.1.gz \
         share/man/man1/zudiff.1.gz; do
  [ -f "$prefix/$f" ] || { echo "missing $f"; exit 1; }
done
[ -x "$prefix/bin/zuget" ] && [ -x "$prefix/bin/zuput" ] && [ -x "$prefix/bin/zulist" ] &&
  [ -x "$prefix/bin/zusync" ] && [ -x "$prefix/bin/zudiff" ]
