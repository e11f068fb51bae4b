#!/usr/bin/env bash
# Starts nginx with its RTMP module (application "trading") and a TLS
# terminator in front of it on free loopback ports, then lets the demo
# program connect over both, shake hands, send the connect command and ask
# for a stream. Config, pid file, logs and certificate live in a temporary
# folder; nginx is stopped and the folder removed on exit, whatever happens.
#   examples/streamport/demo.sh <build-dir>
set -euo pipefail
build=${1:?usage: demo.sh <build-dir>}
bin=$(cd "$build/bin" && pwd)
demo="$bin/streamport_demo"
[[ -x $demo ]] || { echo "no $demo: build the target streamport_demo first" >&2; exit 2; }
nginx=$(command -v nginx || true)
[[ -n $nginx ]] || for p in /usr/sbin/nginx /usr/bin/nginx; do [[ -x $p ]] && nginx=$p && break; done
[[ -n $nginx ]] || { echo "nginx is not installed (tools/install-deps.sh installs it)" >&2; exit 2; }

work=$(mktemp -d /tmp/streamport-demo-XXXXXX)
nginx_pid=
demo_pid=

stop_nginx() {
  [[ -n $nginx_pid ]] || return 0
  local pid=$nginx_pid
  nginx_pid=
  kill -0 "$pid" 2>/dev/null || return 0
  echo "--- stopping nginx (pid $pid)"
  local workers=()
  read -ra workers <<<"$(ps -o pid= --ppid "$pid" 2>/dev/null || true)"
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 50); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    echo "nginx did not stop in time; killing it" >&2
    kill -KILL "$pid" "${workers[@]}" 2>/dev/null || true
  fi
  wait "$pid" 2>/dev/null || true
}
cleanup() {
  local status=$?
  trap - EXIT INT TERM
  if [[ -n $demo_pid ]] && kill -0 "$demo_pid" 2>/dev/null; then
    kill -TERM "$demo_pid" 2>/dev/null || true
    wait "$demo_pid" 2>/dev/null || true
  fi
  stop_nginx
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

show_nginx_log() {
  echo "--- nginx error log" >&2
  cat "$work/error.log" "$work/stderr.log" 2>/dev/null | tail -n 40 >&2 || true
}

can_connect() {
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

echo "--- preparing nginx in $work"
read -r rtmp_port tls_port < <("$demo" --nginx-setup "$work") || true
[[ -n ${tls_port:-} ]] || { echo "could not prepare the nginx configuration" >&2; exit 1; }
echo "    certificate: $work/cert.pem (self-signed, for CN=localhost)"
echo "    config:      $work/nginx.conf"
echo "    RTMP on 127.0.0.1:$rtmp_port (application \"trading\"), TLS terminator on 127.0.0.1:$tls_port"

echo "--- starting $("$nginx" -v 2>&1 | sed 's/^nginx version: //')"
"$nginx" -p "$work" -c "$work/nginx.conf" -e "$work/error.log" 2>"$work/stderr.log" &
nginx_pid=$!
for _ in $(seq 100); do
  if ! kill -0 "$nginx_pid" 2>/dev/null; then
    nginx_pid=
    echo "nginx exited at start" >&2
    show_nginx_log
    exit 1
  fi
  can_connect "$rtmp_port" && can_connect "$tls_port" && break
  sleep 0.1
done
if ! { can_connect "$rtmp_port" && can_connect "$tls_port"; }; then
  echo "nginx did not start listening" >&2
  show_nginx_log
  exit 1
fi
echo "    nginx is listening (pid $nginx_pid)"

echo "--- running the demo program"
# In the background, so that a signal to this script is handled at once.
status=0
"$demo" --log "$work/streamport.log" \
  "rtmp://127.0.0.1:$rtmp_port/trading" \
  "rtmps://127.0.0.1:$tls_port/trading" &
demo_pid=$!
wait "$demo_pid" || status=$?
demo_pid=
if ((status != 0)); then
  if [[ -s $work/streamport.log ]]; then
    echo "--- streamport log" >&2
    tail -n 40 "$work/streamport.log" >&2
  fi
  show_nginx_log
  echo "--- demo FAILED (exit code $status)"
  exit "$status"
fi
echo "--- demo succeeded"
