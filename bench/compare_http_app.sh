#!/bin/sh
# The http app: `quarn run` with one static_response route against nginx `return 200`
# (one worker per server core, a fixed 200 "Hello, world!\n"), same run, loopback:
# HTTP/1.1 keep-alive (wrk, 100 and 1000 connections) and h2c by prior knowledge
# (h2load, 100 connections x 10 streams); then both again with an access log written
# to a file in JSON (nginx: a JSON log_format of similar fields). Prints requests per
# second, the ratio to nginx, and the app's rate as a share of the bench server's
# (the engine alone).
#
#   sh bench/compare_http_app.sh [BUILD_DIR]    (env: DURATION=10s REQUESTS=200000 THREADS=<client CPUs>)
set -eu
. "$(dirname "$0")/lib.sh"
bench_setup compare_http_app "${1:-build}" wrk h2load nginx
duration="${DURATION:-10s}"
requests="${REQUESTS:-200000}"
threads="${THREADS:-$client_cpus}"
quarn_bin="$build/quarn"
[ -x "$quarn_bin" ] || { echo "$name: $quarn_bin not built"; exit 1; }

qport="$(free_port)"
qport_log="$(free_port)"
nport="$(free_port)"
nport_log="$(free_port)"
bport="$(free_port)"
bport_h2c="$(free_port)"
nport_h2c="$(free_port)"
nport_h2c_log="$(free_port)"

app_config() {  # port logs(0/1)
  logs=""
  logging=""
  if [ "$2" = 1 ]; then
    logs=',"logs":{}'
    logging='"logging":{"logs":{"default":{"exclude":["http.log.access"]},
      "access":{"writer":{"output":"stdout"},"include":["http.log.access"]}}},'
  fi
  cat <<JSON
{$logging "admin":{"disabled":true},"apps":{"http":{"servers":{"bench":{
  "listen":["127.0.0.1:$1"],"protocols":["h1","h2c"]$logs,
  "routes":[{"handle":[{"handler":"static_response","body":"Hello, world!\n"}]}]}}}}}
JSON
}

mkdir -p "$tmp/q" "$tmp/ql"
app_config "$qport" 0 >"$tmp/q/site.json"
app_config "$qport_log" 1 >"$tmp/ql/site.json"
XDG_CONFIG_HOME="$tmp/q" XDG_DATA_HOME="$tmp/q" $on_server "$quarn_bin" run --config "$tmp/q/site.json" \
  >/dev/null 2>"$tmp/quarn.log" &
quarn_pid=$!
XDG_CONFIG_HOME="$tmp/ql" XDG_DATA_HOME="$tmp/ql" $on_server "$quarn_bin" run --config "$tmp/ql/site.json" \
  >"$tmp/quarn_access.log" 2>"$tmp/quarn_log.log" &
quarn_log_pid=$!
$on_server "$server_bin" --addr "127.0.0.1:$bport" 2>"$tmp/bench.log" &
bench_pid=$!
$on_server "$server_bin" --addr "127.0.0.1:$bport_h2c" --h2c 2>"$tmp/bench_h2c.log" &
bench_h2c_pid=$!

start_nginx "  keepalive_timeout 300s;
  keepalive_requests 100000000;
  http2_max_requests 100000000;
  log_format json escape=json '{\"ts\":\"\$msec\",\"remote_ip\":\"\$remote_addr\",\"remote_port\":\"\$remote_port\",'
    '\"proto\":\"\$server_protocol\",\"method\":\"\$request_method\",\"host\":\"\$host\",\"uri\":\"\$request_uri\",'
    '\"user_agent\":\"\$http_user_agent\",\"bytes_read\":\$request_length,\"duration\":\$request_time,'
    '\"size\":\$bytes_sent,\"status\":\$status}';
  server {
    listen 127.0.0.1:$nport backlog=4096;
    location / { default_type text/plain; return 200 \"Hello, world!\n\"; }
  }
  server {
    listen 127.0.0.1:$nport_log backlog=4096;
    access_log $tmp/nginx/access.log json;
    location / { default_type text/plain; return 200 \"Hello, world!\n\"; }
  }
  server {
    listen 127.0.0.1:$nport_h2c http2 backlog=4096;
    http2_max_concurrent_streams 128;
    location / { default_type text/plain; return 200 \"Hello, world!\n\"; }
  }
  server {
    listen 127.0.0.1:$nport_h2c_log http2 backlog=4096;
    http2_max_concurrent_streams 128;
    access_log $tmp/nginx/access_h2c.log json;
    location / { default_type text/plain; return 200 \"Hello, world!\n\"; }
  }"

for p in "$qport" "$qport_log" "$bport" "$bport_h2c" "$nport" "$nport_log" "$nport_h2c" "$nport_h2c_log"; do
  wait_port "$p"
done

wrk_rps() {  # port connections
  $on_client wrk -t"$threads" -c"$2" -d"$duration" "http://127.0.0.1:$1/" 2>/dev/null | awk '/Requests\/sec/ {print int($2)}'
}

h2_rps() {  # port
  out="$($on_client h2load -n "$requests" -c 100 -m 10 -t "$threads" "http://127.0.0.1:$1/" 2>&1)"
  ok="$(printf '%s\n' "$out" | sed -n 's/.* \([0-9]*\) succeeded.*/\1/p')"
  if [ "$ok" != "$requests" ]; then
    printf '%s\n' "$out" >&2
    echo "$name: not every request succeeded on port $1" >&2
    exit 1
  fi
  printf '%s\n' "$out" | sed -n 's/.*finished in [^,]*, \([0-9.]*\) req\/s.*/\1/p' | awk '{print int($1)}'
}

report() {  # label quarn nginx [bench]
  if [ -n "${4:-}" ]; then
    printf '  %-38s quarn %8s req/s   nginx %8s req/s   ratio %s   share of engine %s\n' \
      "$1" "$2" "$3" "$(ratio "$2" "$3")" "$(ratio "$2" "$4")"
  else
    printf '  %-38s quarn %8s req/s   nginx %8s req/s   ratio %s\n' "$1" "$2" "$3" "$(ratio "$2" "$3")"
  fi
}

echo "http app (quarn run, one static_response route) against nginx, $cores server cores ($cpu_note), loopback"
for conns in 100 1000; do
  wrk_rps "$qport" "$conns" >/dev/null  # warm-up
  wrk_rps "$nport" "$conns" >/dev/null
  q="$(wrk_rps "$qport" "$conns")"
  n="$(wrk_rps "$nport" "$conns")"
  b="$(wrk_rps "$bport" "$conns")"
  report "HTTP/1.1 wrk -c$conns" "$q" "$n" "$b"
done
h2_rps "$qport" >/dev/null
h2_rps "$nport_h2c" >/dev/null
q="$(h2_rps "$qport")"
n="$(h2_rps "$nport_h2c")"
b="$(h2_rps "$bport_h2c")"
report "h2c h2load -c100 -m10" "$q" "$n" "$b"

echo "with an access log to a file in JSON"
for conns in 100 1000; do
  wrk_rps "$qport_log" "$conns" >/dev/null
  wrk_rps "$nport_log" "$conns" >/dev/null
  q="$(wrk_rps "$qport_log" "$conns")"
  n="$(wrk_rps "$nport_log" "$conns")"
  report "HTTP/1.1 wrk -c$conns, access log" "$q" "$n"
done
h2_rps "$qport_log" >/dev/null
q="$(h2_rps "$qport_log")"
n="$(h2_rps "$nport_h2c_log")"
report "h2c h2load -c100 -m10, access log" "$q" "$n"

kill "$quarn_log_pid" "$bench_pid" "$bench_h2c_pid" 2>/dev/null || true
