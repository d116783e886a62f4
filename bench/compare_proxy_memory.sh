#!/bin/sh
# Memory of many concurrent slow streamed responses through the reverse proxy:
# h2load opens 100 h2c connections with 100 streams each (10,000 requests at
# once) to `quarn run` with one reverse_proxy route, and to nginx proxy_pass
# (proxy_buffering off) as the reference, in front of an upstream whose every
# response is an event stream that lasts HOLD seconds (one upstream connection
# per stream). When every stream is open at the upstream, prints the resident
# memory each proxy gained and its share per stream. Streams go over HTTP/2 in
# front so that the proxy holds 10,000 streams within the descriptor limit.
#
#   sh bench/compare_proxy_memory.sh [BUILD_DIR]   (env: STREAMS_PER_CONN=100 HOLD=30)
set -eu
. "$(dirname "$0")/lib.sh"
bench_setup compare_proxy_memory "${1:-build}" h2load nginx
quarn_bin="$build/quarn"
[ -x "$quarn_bin" ] || { echo "compare_proxy_memory: $quarn_bin not built"; exit 1; }
per_conn="${STREAMS_PER_CONN:-100}"
hold="${HOLD:-30}"
conns=100
streams=$((conns * per_conn))

up_port="$(free_port)"
qport="$(free_port)"
nport="$(free_port)"
/usr/bin/python3 "$src/bench/tools/slow_stream_upstream.py" "$up_port" "$hold" "$tmp/active" &
up_pid=$!
trap 'kill $up_pid 2>/dev/null || true; cleanup' EXIT INT TERM
wait_port "$up_port"

start_nginx "  http2_max_concurrent_streams 128;
  upstream backend { server 127.0.0.1:$up_port; }
  server {
    listen 127.0.0.1:$nport http2 backlog=4096;
    location / { proxy_pass http://backend; proxy_http_version 1.1; proxy_buffering off; proxy_read_timeout 300s; }
  }"

cat >"$tmp/proxy.json" <<JSON
{
  "admin": {"disabled": true},
  "logging": {"logs": {"default": {"level": "WARN"}}},
  "apps": {"http": {"servers": {"bench": {
    "listen": ["127.0.0.1:$qport"],
    "protocols": ["h1", "h2c"],
    "routes": [{"handle": [{"handler": "reverse_proxy", "upstreams": [{"dial": "127.0.0.1:$up_port"}]}]}]
  }}}}
}
JSON
$on_server "$quarn_bin" run --config "$tmp/proxy.json" >/dev/null 2>"$tmp/quarn.log" &
quarn_pid=$!
wait_port "$qport"
wait_port "$nport"

# Holds $streams streams open through the proxy on PORT until the upstream sees
# them all, then prints the proxy's RSS growth in kB.
streamed_rss() {  # port pid
  before="$(rss_tree "$2")"
  $on_client h2load -n "$streams" -c "$conns" -m "$per_conn" -t 4 "http://127.0.0.1:$1/" >"$tmp/h2load.$1" 2>&1 &
  client=$!
  i=0
  peak=0
  while [ $i -lt $((hold * 10)) ]; do
    n="$(cat "$tmp/active" 2>/dev/null || echo 0)"
    if [ "$n" -ge "$streams" ]; then
      sleep 1
      peak="$(rss_tree "$2")"
      break
    fi
    i=$((i + 1))
    sleep 0.1
  done
  [ "$peak" -gt 0 ] || { echo "$name: only $n of $streams streams reached the upstream" >&2; peak="$(rss_tree "$2")"; }
  wait "$client" 2>/dev/null || true
  grep -q "$streams succeeded" "$tmp/h2load.$1" || { echo "$name: not every stream succeeded" >&2; cat "$tmp/h2load.$1" >&2; }
  echo $((peak - before))
}

echo "$streams concurrent slow streamed responses ($conns h2c connections x $per_conn streams, $hold s each), $cpu_note"
q="$(streamed_rss "$qport" "$quarn_pid")"
n="$(streamed_rss "$nport" "$nginx_pid")"
printf '  %-8s %8d kB  (%d bytes per stream)\n' quarn "$q" $((q * 1024 / streams))
printf '  %-8s %8d kB  (%d bytes per stream)\n' nginx "$n" $((n * 1024 / streams))
