#!/bin/sh
# Runs the transcripts of the documents: the ```console blocks of a Markdown
# file and the .nf blocks of a manual page that start with "$ ". Each runs in
# a fresh folder that holds ZU.DAT, packed by mkdat from the sample files,
# with the tools first on PATH; every "$ " line is a command for sh, every
# other line what it prints.
#   transcripts.sh check WORK MKDAT FILES TOOL... -- DOC...
#     runs every transcript and compares what it prints with the document
#   transcripts.sh demo WORK MKDAT FILES TOOL... -- DOC
#     runs the document's first transcript in WORK, shows it, and fails
#     when it prints other than the document shows
set -eu
mode=$1 work=$2 mkdat=$3 files=$4
shift 4
rm -rf "$work"
mkdir -p "$work/.zu/bin"
while [ "$1" != -- ]; do
  ln -s "$(cd "$(dirname "$1")" && pwd)/$(basename "$1")" "$work/.zu/bin/"
  shift
done
shift
PATH=$work/.zu/bin:$PATH LC_ALL=C
export PATH LC_ALL

# extract DOC DIR: DIR/N.sh and DIR/N.out for the Nth transcript of DOC.
extract() {
  awk -v dir="$2" -v roff="$(case $1 in *.[1-9]) echo 1 ;; esac)" '
    function unroff(s) {
      gsub(/\\-/, "-", s); gsub(/\\\(dq/, "\"", s); gsub(/\\\(aq/, "\047", s)
      gsub(/\\&/, "", s); gsub(/\\e/, "\\", s)
      return s
    }
    function line(s) {
      if (roff) s = unroff(s)
      else s = substr(s, indent + 1)
      if (s ~ /^\$ /) {
        cmd = substr(s, 3)
        gsub(/\047/, "\047\\\047\047", cmd)
        printf "printf \047%%s\\n\047 \047$ %s\047\n%s\n", cmd, substr(s, 3) > (dir "/" n ".sh")
      }
      print s > (dir "/" n ".out")
    }
    !roff && /^ *```console$/ {
      n++; inside = 1; indent = index($0, "`") - 1; printf "" > (dir "/" n ".out"); next
    }
    !roff && inside && /^ *```$/ { inside = 0; next }
    roff && /^\.nf$/ { pending = 1; next }
    roff && pending && /^\$ / { n++; inside = 1; printf "" > (dir "/" n ".out") }
    roff && /^\.fi$/ { inside = 0; pending = 0; next }
    roff { pending = 0 }
    inside { line($0) }
  ' "$1"
}

# run N.sh in DIR, made to hold ZU.DAT alone: what it prints.
run() {
  mkdir -p "$2"
  "$mkdat" "$2/ZU.DAT" "$files"/* >/dev/null
  (cd "$2" && sh "$1" </dev/null 2>&1) || true
}

if [ "$mode" = demo ]; then
  extract "$1" "$work/.zu"
  echo "In $work, which holds the sample archive ZU.DAT, with the tools just built:"
  run "$work/.zu/1.sh" "$work" | tee "$work/.zu/1.got"
  diff -u "$work/.zu/1.out" "$work/.zu/1.got" >&2 ||
    { echo "This is not what $1 shows." >&2; exit 1; }
  exit 0
fi

status=0 d=0
for doc in "$@"; do
  d=$((d + 1))
  mkdir "$work/$d"
  extract "$doc" "$work/$d"
  count=0
  for script in "$work/$d"/*.sh; do
    [ -f "$script" ] || continue
    n=$(basename "$script" .sh)
    count=$((count + 1))
    run "$script" "$work/$d/$n.dir" >"$work/$d/$n.got"
    if ! diff -u "$work/$d/$n.out" "$work/$d/$n.got" >"$work/$d/$n.diff"; then
      echo "$doc: transcript $n does not print what the document shows:"
      cat "$work/$d/$n.diff"
      status=1
    fi
  done
  [ "$count" -gt 0 ] || { echo "$doc: no transcript found"; status=1; }
  echo "$doc: $count transcripts run"
done
exit $status
