#!/usr/bin/env bash
# Runs a small exhaustive optimization of the moving-average crossover on
# the bundled minute bars and prints the best combination.
#   examples/optimizer/demo.sh <build-dir> [agents]
set -euo pipefail
if (($# < 1)); then
  echo "usage: $0 <build-dir> [agents]" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
exec "$1/bin/optimizer_demo" "$here/data/eurusd_m1.csv" "${@:2}"
