#!/usr/bin/env bash
# Builds the example setup with setup-author and runs it against a fresh
# machine root, silently and with scripted answers; prints the setup log,
# what the user interface was asked to show, and the exit code.
#   examples/setuphost/demo.sh <build-dir>
set -euo pipefail
build=${1:?usage: demo.sh <build-dir>}
here=$(cd "$(dirname "$0")" && pwd)
bin=$(cd "$build/bin" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$bin/setup-author" build "$here/setup.vsrc" --engine "$bin/setuphost" --support "$here/support" --out "$work/setup"
mkdir -p "$work/setup/data"
cp "$bin/libsetuphost_example_plugin.so" "$work/setup/data/inventory.so"
echo "setup folder:"
ls -l "$work/setup" | sed 's/^/  /'

export SETUPHOST_MACHINE="$work/machine"
# A Windows 7 machine whose agent service is paused.
"$bin/machine-root" init "$work/machine" --profile win7 >/dev/null
"$bin/machine-root" add-service "$work/machine" VelmoraAgent --display "Velmora Agent" --start auto --state paused
export SETUPHOST_ANSWERS="$here/answers.txt"
export SETUPHOST_UI_RECORD="$work/ui.txt"
set +e
"$work/setup/setup" /s '/l=C:\Setup.log' USERNAME=Demo
code=$?
set -e

echo "--- setup log (C:\\setup.log, UTF-16LE)"
iconv -f UTF-16LE -t UTF-8 "$work/machine/drives/C/setup.log"
echo "--- what the user interface was asked to show"
cat "$work/ui.txt"
echo "--- exit code: $code"
exit "$code"
