#!/bin/sh
# WebSocket through the reverse proxy: `quarn run` with one reverse_proxy route
# against nginx proxy_pass with the upgrade headers, both in front of the same
# echo upstream (quarn-ws-echo server), same run, loopback. Each of CONNS
# connections sends a 64-byte (and a 4 KiB) binary frame and waits for its echo,
# over and over (quarn-ws-echo client); prints messages per second and quarn's
# ratio to nginx, with the server CPU each proxy spent per message.
#
#   sh bench/compare_websocket.sh [BUILD_DIR]   (env: DURATION=5s CONNS=50 RUNS=1)
set -eu
. "$(dirname "$0")/lib.sh"
bench_setup compare_websocket "${1:-build}" nginx
quarn_bin="$build/quarn"
ws_bin="$build/bench/quarn-ws-echo"
[ -x "$quarn_bin" ] || { echo "compare_websocket: $quarn_bin not built"; exit 1; }
[ -x "$ws_bin" ] || { echo "compare_websocket: $ws_bin not built"; exit 1; }
duration="${DURATION:-5s}"
seconds="${duration%s}"
conns="${CONNS:-50}"
runs="${RUNS:-1}"

qport="$(free_port)"
nport="$(free_port)"

# The upstream gets CPUs of its own when there are enough: it is the same for both.
$on_client "$ws_bin" server --addr 127.0.0.1:0 >"$tmp/echo.out" 2>&1 &
echo_pid=$!
i=0
until grep -q "listening on" "$tmp/echo.out" 2>/dev/null; do
  i=$((i + 1))
  [ $i -gt 100 ] && { echo "compare_websocket: echo server did not start"; exit 1; }
  sleep 0.05
done
up_port="$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$tmp/echo.out")"

start_nginx "  map \$http_upgrade \$connection_upgrade { default upgrade; '' close; }
  server {
    listen 127.0.0.1:$nport backlog=4096;
    location / {
      proxy_pass http://127.0.0.1:$up_port;
      proxy_http_version 1.1;
      proxy_set_header Upgrade \$http_upgrade;
      proxy_set_header Connection \$connection_upgrade;
      proxy_read_timeout 300s;
    }
  }"

cat >"$tmp/proxy.json" <<JSON
{
  "admin": {"disabled": true},
  "logging": {"logs": {"default": {"level": "WARN"}}},
  "apps": {"http": {"servers": {"bench": {
    "listen": ["127.0.0.1:$qport"],
    "routes": [{"handle": [{"handler": "reverse_proxy", "upstreams": [{"dial": "127.0.0.1:$up_port"}]}]}]
  }}}}
}
JSON
$on_server "$quarn_bin" run --config "$tmp/proxy.json" >/dev/null 2>"$tmp/quarn.log" &
quarn_pid=$!
wait_port "$qport"
wait_port "$nport"
cpu_q_pid="$quarn_pid"
cpu_p_pid="$nginx_pid"

small() { $on_client "$ws_bin" client --port "$1" --conns "$conns" --seconds "$seconds" --size 64; }
large() { $on_client "$ws_bin" client --port "$1" --conns "$conns" --seconds "$seconds" --size 4096; }

echo "WebSocket echo through the proxy, $conns connections, $cores server cores ($cpu_note), loopback (messages/s)"
measure_pair "64 B messages" nginx "$qport" "$nport" small
measure_pair "4 KiB messages" nginx "$qport" "$nport" large
kill "$echo_pid" 2>/dev/null || true
