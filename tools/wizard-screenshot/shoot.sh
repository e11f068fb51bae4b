#!/usr/bin/env bash
# Photographs the example wizard's licence page, read to its end and
# accepted, in a real X window on a virtual display (Xvfb):
#   tools/wizard-screenshot/shoot.sh <build-dir> [out.png]
set -euo pipefail
build=${1:?usage: shoot.sh <build-dir> [out.png]}
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
out=${2:-$repo/docs/wizard-licence.png}
bin=$(cd "$build/bin" && pwd)
support=$(mktemp -d)
trap 'rm -rf "$support"' EXIT
# The support folder as setup-author packs it.
cp "$repo"/examples/setuphost/wizard/forms/* "$repo"/examples/setuphost/wizard/support/* "$support"/
mkdir -p "$(dirname "$out")"
# A one-shot tool: what the system's D-Bus and X libraries keep until exit is no leak of ours.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}
# xcb: the X window system of the virtual display, not Qt's offscreen painter.
env -u WAYLAND_DISPLAY QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1024x768x24" \
  "$bin/wizard-screenshot" "$support" Licence "$out" \
  --scroll-to-end memLicence --click chkAccept \
  TITLE="Velmora Trader" COMPANY="Tarnhold Ltd" LICENCEACCEPTED=FALSE
