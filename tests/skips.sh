#!/bin/sh
# Each test that was skipped, with the reason it gave: ctest names a skipped
# test but does not show why. ctest runs this after the tests (the build
# folder's CTestCustom.cmake), while its log of this run is still open.
#   skips.sh BUILD
log=
for f in "$1/Testing/Temporary/LastTest.log.tmp" "$1/Testing/Temporary/LastTest.log"; do
  if [ -f "$f" ]; then log=$f; break; fi
done
[ -n "$log" ] || exit 0
# A GoogleTest skip prints "file:line: Skipped", the reason, an empty line;
# a test that skips otherwise is shown with its last line of output.
awk '
  /^[0-9]+\/[0-9]+ Test: / { name = $0; sub(/^[0-9]+\/[0-9]+ Test: /, "", name); next }
  /^Output:$/ { getline; inside = 1; grab = 0; reason = ""; last = ""; next }
  inside && /^<end of output>$/ { inside = 0; next }
  inside {
    if (grab) {
      if ($0 == "" || $0 ~ /^\[  SKIPPED \]/) grab = 0
      else reason = reason (reason == "" ? "" : " ") $0
    } else if ($0 ~ /: Skipped$/) grab = 1
    if ($0 != "") last = $0
    next
  }
  name != "" && (/^Skip regular expression found in output/ || /^Test Skipped/) {
    if (!count++) print "Skipped, and why:"
    print "  " name ": " (reason != "" ? reason : last)
    name = ""
  }
' "$log"
exit 0
