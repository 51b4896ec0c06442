#!/bin/sh
# Prints the Debian mirror this machine's apt uses, for debootstrap: the
# archive of the machine's own release in its apt sources. Prints nothing
# on a machine that is not Debian or names none; debootstrap then takes its
# own default.
[ -r /etc/os-release ] && . /etc/os-release
[ "${ID:-}" = debian ] && [ -n "${VERSION_CODENAME:-}" ] || exit 0
for f in /etc/apt/sources.list.d/debian.sources /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  [ -r "$f" ] || continue
  case $f in
    # deb822: the URIs of the stanza whose Suites name the release itself.
    *.sources) awk -v rel="$VERSION_CODENAME" '
                 /^$/ { uri = ""; suites = "" }
                 /^URIs:/ { uri = $2 }
                 /^Suites:/ { suites = " " $0 " " }
                 uri != "" && index(suites, " " rel " ") { print uri; uri = "" }' "$f" ;;
    *) awk -v rel="$VERSION_CODENAME" '
         $1 == "deb" { i = 2; if ($2 ~ /^\[/) while ($i !~ /\]$/) i++; if ($2 ~ /^\[/) i++
                       if ($(i + 1) == rel) print $i }' "$f" ;;
  esac
done | head -n 1
