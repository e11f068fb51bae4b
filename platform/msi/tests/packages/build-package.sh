#!/usr/bin/env bash
# Builds a test package: wixl on <name>.wxs, then every line of <name>.sql
# (installer SQL, one statement a line; "#" starts a comment) on the result
# with msibuild. wixl cannot write some tables (IniFile, Environment,
# Condition, RemoveFile rows) and writes some rows differently from the WiX
# toolset (registry prefixes, sequence numbers, custom action types); the
# SQL adds and corrects them.
#   build-package.sh <source.wxs> <out.msi>
set -euo pipefail
wxs=$1
out=$2
dir=$(cd "$(dirname "$wxs")" && pwd)
name=$(basename "$wxs" .wxs)
mkdir -p "$(dirname "$out")"
arch=x86
if grep -q 'Platform="x64"' "$wxs"; then arch=x64; fi
tmp="$out.tmp.msi"
rm -f "$tmp"
(cd "$dir" && wixl -a "$arch" -o "$tmp" "$wxs" 2>/dev/null)
if [[ -f "$dir/$name.sql" ]]; then
  while IFS= read -r line || [[ -n $line ]]; do
    [[ -z ${line// } || $line == \#* ]] && continue
    msibuild "$tmp" -q "$line"
  done <"$dir/$name.sql"
fi
mv "$tmp" "$out"
