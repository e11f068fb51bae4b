#!/usr/bin/env bash
# The streamport demo: starts the trade and price server (tradeserver) on
# free loopback ports, then runs the host program (tradehost), which loads
# libstreamport.so with dlopen as a trading application does: a session over
# RTMP with compact price frames, one over RTMPS with the LimeLight price
# channel, and a login with a wrong password. The server is stopped and its
# folder removed on exit, whatever happens.
#   examples/streamport/demo.sh <build-dir>
set -euo pipefail
build=${1:?usage: demo.sh <build-dir>}
bin=$(cd "$build/bin" && pwd)
for f in tradeserver tradehost libstreamport.so; do
  [[ -e $bin/$f ]] || { echo "no $bin/$f: build the targets tradeserver and tradehost first" >&2; exit 2; }
done

work=$(mktemp -d /tmp/streamport-demo-XXXXXX)
server_pid=
host_pid=

stop_server() {
  [[ -n $server_pid ]] || return 0
  local pid=$server_pid
  server_pid=
  kill -0 "$pid" 2>/dev/null || return 0
  kill -INT "$pid" 2>/dev/null || true
  for _ in $(seq 50); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$pid" 2>/dev/null && { echo "the server did not stop in time; killing it" >&2; kill -KILL "$pid" 2>/dev/null || true; }
  wait "$pid" 2>/dev/null || true
}
cleanup() {
  local status=$?
  trap - EXIT INT TERM
  if [[ -n $host_pid ]] && kill -0 "$host_pid" 2>/dev/null; then
    kill -TERM "$host_pid" 2>/dev/null || true
    wait "$host_pid" 2>/dev/null || true
  fi
  stop_server
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

show_logs() {
  echo "--- server output" >&2
  tail -n 20 "$work/server.log" >&2 || true
  if [[ -s $work/rtmp2_log.txt ]]; then
    echo "--- streamport log" >&2
    tail -n 20 "$work/rtmp2_log.txt" >&2
  fi
}

# Runs the host in the background (so that a signal to this script is
# handled at once) and gives its exit code.
host() {
  local status=0
  "$bin/tradehost" --log "$work/rtmp2_log.txt" "$@" &
  host_pid=$!
  wait "$host_pid" || status=$?
  host_pid=
  return "$status"
}

echo "--- starting the trade and price server"
cat >"$work/users.txt" <<'EOF'
# name password login-number
demo demo 42
alice secret 7
EOF
"$bin/tradeserver" --port 0 --tls-port 0 --users "$work/users.txt" --rate 10 \
  --ports-file "$work/ports.txt" >"$work/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 100); do
  [[ -s $work/ports.txt ]] && break
  kill -0 "$server_pid" 2>/dev/null || { echo "the server exited at start" >&2; show_logs; exit 1; }
  sleep 0.1
done
[[ -s $work/ports.txt ]] || { echo "the server did not start listening" >&2; show_logs; exit 1; }
rtmp_port=$(awk '$1 == "rtmp" {print $2}' "$work/ports.txt")
tls_port=$(awk '$1 == "rtmps" {print $2}' "$work/ports.txt")
sed 's/^/    /' "$work/server.log"

echo "--- the host over RTMP: login, a quote request, an order, three seconds of compact price frames"
host --url "rtmp://127.0.0.1:$rtmp_port/trading" --user demo --password demo --seconds 3 \
  || { echo "--- demo FAILED (host over RTMP)"; show_logs; exit 1; }

echo "--- the host over RTMPS with the LimeLight price channel, two seconds"
host --url "rtmps://127.0.0.1:$tls_port/trading" --user alice --password secret --seconds 2 \
  --param PriceChannelType=LL \
  || { echo "--- demo FAILED (host over RTMPS)"; show_logs; exit 1; }

echo "--- the host with a wrong password (the session reports the server's refusal)"
status=0
host --url "rtmp://127.0.0.1:$rtmp_port/trading" --user demo --password wrong --seconds 1 || status=$?
if ((status != 1)); then
  echo "--- demo FAILED: a wrong password gave exit code $status, not 1"
  show_logs
  exit 1
fi

echo "--- stopping the server"
stop_server
tail -n 1 "$work/server.log"
echo "--- demo succeeded"
