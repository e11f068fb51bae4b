#!/usr/bin/env bash
# Runs a genetic optimisation of the moving-average crossover on the bundled
# EURUSD minute bars with the command-line optimizer, then says where the
# results and the pictures went.
#   examples/optimizer/demo.sh <build-dir> [agents]
set -euo pipefail
if (($# < 1)); then
  echo "usage: $0 <build-dir> [agents]" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
out="$build/optimizer-demo"
mkdir -p "$out"
agents=()
if (($# > 1)); then
  agents=(--agents "$2")
fi
# 40 fast periods x 125 slow periods x long-only or both ways: 10,000
# combinations, of which the genetic search backtests a few hundred. The
# seed makes the run repeatable; leave it out for a new one each time.
"$build/bin/optimize" --data "$here/data/eurusd_m1.csv" --strategy MACross \
  -p FastPeriod=2:41 -p SlowPeriod=45:169 -p AllowShort=bool \
  --method genetic --seed 2024 "${agents[@]}" \
  --results "$out/results.csv" --charts "$out/charts"
echo "the pictures are in $out/charts:"
ls -1 "$out/charts"
