#!/bin/sh
# Generates the locales that the code-page tests run wine in, into a folder
# of the tests' own, once:   locales.sh DIR
# wine takes its ANSI code page from the locale, and without the locale
# itself it knows the code page but cannot give a file a name beyond ASCII.
# A locale that cannot be generated is reported; its tests skip.
set -eu
dir=$1
mkdir -p "$dir"
for name in ja_JP zh_CN ko_KR zh_TW hi_IN; do
  [ -d "$dir/$name.UTF-8" ] && continue
  rm -rf "$dir/$name.new"
  if localedef -i "$name" -f UTF-8 "$dir/$name.new" >/dev/null 2>&1; then
    mv "$dir/$name.new" "$dir/$name.UTF-8"
  else
    rm -rf "$dir/$name.new"
    echo "cannot generate $name.UTF-8 (is the locales package there?); its tests skip"
  fi
done
