#!/usr/bin/env bash
# Builds the example wizard setup with setup-author and runs it against a
# fresh machine root.
#   examples/setuphost/wizard/demo.sh <build-dir>          walked by the scripted backend (answers.txt)
#   examples/setuphost/wizard/demo.sh <build-dir> --gui    in real windows on this desktop
# Prints what the user interface showed (scripted run), what the wizard
# decided (C:\wizard-summary.txt of the machine) and the exit code.
set -euo pipefail
build=${1:?usage: demo.sh <build-dir> [--gui]}
mode=${2:-}
here=$(cd "$(dirname "$0")" && pwd)
bin=$(cd "$build/bin" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The support folder the authoring tool packs: the pages, their rules and the licence.
mkdir -p "$work/support"
cp "$here"/forms/* "$here"/support/* "$work/support/"
"$bin/setup-author" build "$here/setup.vsrc" --engine "$bin/setuphost" --support "$work/support" --out "$work/setup"
echo "setup folder:"
ls -l "$work/setup" | sed 's/^/  /'

export SETUPHOST_MACHINE="$work/machine"
"$bin/machine-root" init "$work/machine" --profile win7 >/dev/null
set +e
if [[ $mode == --gui ]]; then
  # The Qt backend: needs a display (DISPLAY or WAYLAND_DISPLAY; under
  # xvfb-run it gets a virtual one).
  unset SETUPHOST_ANSWERS
  "$work/setup/setup"
  code=$?
else
  export SETUPHOST_ANSWERS="$here/answers.txt"
  export SETUPHOST_UI_RECORD="$work/ui.txt"
  "$work/setup/setup"
  code=$?
  echo "--- what the user interface was asked to show"
  cat "$work/ui.txt"
fi
set -e
echo "--- what the wizard decided (C:\\wizard-summary.txt)"
cat "$work/machine/drives/C/wizard-summary.txt" 2>/dev/null || echo "(nothing: the wizard did not get that far)"
echo "--- exit code: $code"
exit "$code"
