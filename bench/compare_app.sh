#!/bin/sh
# The HTTP app end to end: `quarn run` with one static_response route against
# nginx `return 200` (one worker per server CPU), same run, loopback. Cases:
# HTTP/1.1 keep-alive (wrk, 100 and 1000 connections) and h2c by prior
# knowledge (h2load 100 x 10), first without, then with a JSON access log
# written to a file by both (quarn: the default JSON encoder, stdout to a file).
# Prints requests per second, quarn/nginx, the server CPU time per request of
# each (nginx's over quarn's: above 1, quarn spends less), and the app's rate as a
# share of quarn-bench-server's (the engine alone) on the same shape.
#
#   sh bench/compare_app.sh [BUILD_DIR]   (env: DURATION=10s REQUESTS=300000 THREADS=<client CPUs> RUNS=1)
set -eu
. "$(dirname "$0")/lib.sh"
bench_setup compare_app "${1:-build}" wrk h2load nginx
quarn_bin="$build/quarn"
[ -x "$quarn_bin" ] || { echo "compare_app: $quarn_bin not built"; exit 1; }
duration="${DURATION:-10s}"
requests="${REQUESTS:-300000}"
threads="${THREADS:-$client_cpus}"
runs="${RUNS:-1}"

qport="$(free_port)"
nport="$(free_port)"
nport_h2c="$(free_port)"
eport="$(free_port)"
body='Hello, world!\n'

# app_config PORT ACCESS_LOG(0|1): a server with one static_response route.
app_config() {
  if [ "$2" = 1 ]; then
    logs='"logs": {},'
    logging='"logging": {"logs": {
      "default": {"level": "WARN", "exclude": ["http.log.access"]},
      "access": {"writer": {"output": "stdout"}, "include": ["http.log.access"]}}},'
  else
    logs=''
    logging='"logging": {"logs": {"default": {"level": "WARN"}}},'
  fi
  cat <<JSON
{
  "admin": {"disabled": true},
  $logging
  "apps": {"http": {"servers": {"bench": {
    "listen": ["127.0.0.1:$1"],
    "protocols": ["h1", "h2c"],
    $logs
    "routes": [{"handle": [{"handler": "static_response", "status_code": 200,
      "headers": {"Content-Type": ["text/plain"]}, "body": "$body"}]}]
  }}}}
}
JSON
}

start_quarn() {  # ACCESS_LOG(0|1)
  app_config "$qport" "$1" >"$tmp/app.json"
  $on_server "$quarn_bin" run --config "$tmp/app.json" >"$tmp/quarn_access.log" 2>"$tmp/quarn.log" &
  quarn_pid=$!
}

nginx_conf() {  # ACCESS_LOG(0|1)
  log=""
  if [ "$1" = 1 ]; then
    # Fields alike to quarn's access entry: time, request line parts, headers, status, size, duration.
    log="  log_format benchjson escape=json '{\"level\":\"info\",\"ts\":\$msec,\"logger\":\"http.log.access\",\"msg\":\"handled request\",\"request\":{\"remote_ip\":\"\$remote_addr\",\"remote_port\":\"\$remote_port\",\"proto\":\"\$server_protocol\",\"method\":\"\$request_method\",\"host\":\"\$host\",\"uri\":\"\$request_uri\",\"headers\":{\"User-Agent\":[\"\$http_user_agent\"],\"Accept\":[\"\$http_accept\"]}},\"bytes_read\":\$request_length,\"duration\":\$request_time,\"size\":\$body_bytes_sent,\"status\":\$status,\"resp_headers\":{\"Server\":[\"nginx\"],\"Content-Type\":[\"\$sent_http_content_type\"]}}';
  access_log $tmp/nginx/logs/access.log benchjson;"
  fi
  start_nginx "  keepalive_timeout 300s;
  keepalive_requests 100000000;
  http2_max_requests 100000000;
$log
  server {
    listen 127.0.0.1:$nport backlog=4096;
    location / { default_type text/plain; return 200 \"$body\"; }
  }
  server {
    listen 127.0.0.1:$nport_h2c http2 backlog=4096;
    http2_max_concurrent_streams 128;
    location / { default_type text/plain; return 200 \"$body\"; }
  }"
}

rps_h1() { wrk_rps "$1" "$2"; }
rps_h2c() { h2load_rps "http://127.0.0.1:$1/"; }
# measure LABEL NGINX_PORT CMD...: quarn ($qport serves HTTP/1.1 and h2c alike)
# against nginx (which needs a port of its own for h2c).
measure() {
  label="$1" np="$2"
  shift 2
  cpu_q_pid="$quarn_pid" cpu_p_pid="$nginx_pid"
  measure_pair "$label" nginx "$qport" "$np" "$@"
  cpu_q_pid="" cpu_p_pid=""
}

h1_100() { rps_h1 "$1" 100; }
h1_1000() { rps_h1 "$1" 1000; }

echo "quarn run (one static_response route) vs nginx return 200, $cores server cores ($cpu_note), loopback"
for access in 0 1; do
  stop_servers
  start_quarn "$access"
  nginx_conf "$access"
  wait_port "$qport"
  wait_port "$nport"
  wait_port "$nport_h2c"
  if [ "$access" = 1 ]; then suffix=", JSON access log"; else suffix=""; fi
  measure "HTTP/1.1 100 conns$suffix" "$nport" h1_100
  [ "$access" = 0 ] && app_h1="$last_q"
  measure "HTTP/1.1 1000 conns$suffix" "$nport" h1_1000
  measure "h2c 100x10$suffix" "$nport_h2c" rps_h2c
  [ "$access" = 0 ] && app_h2c="$last_q"
  if [ "$access" = 1 ]; then
    lines="$(wc -l <"$tmp/quarn_access.log")"
    grep -q '"msg":"handled request"' "$tmp/quarn_access.log" ||
      { echo "compare_app: quarn wrote no access entries" >&2; exit 1; }
    nlines="$(wc -l <"$tmp/nginx/logs/access.log" 2>/dev/null || echo 0)"
    [ "$nlines" -gt 0 ] || { echo "compare_app: nginx wrote no access entries" >&2; exit 1; }
    echo "  (quarn wrote $lines access entries, nginx $nlines)"
  fi
done
stop_servers

# The engine alone on the same shapes: how much of it the app keeps.
$on_server "$server_bin" --addr "127.0.0.1:$eport" 2>"$tmp/engine.log" &
quarn_pid=$!
wait_port "$eport"
rps_h1 "$eport" 100 >/dev/null
e_h1="$(rps_h1 "$eport" 100)"
stop_servers
$on_server "$server_bin" --addr "127.0.0.1:$eport" --h2c 2>"$tmp/engine.log" &
quarn_pid=$!
wait_port "$eport"
rps_h2c "$eport" >/dev/null
e_h2c="$(rps_h2c "$eport")"
printf '  app as a share of the engine alone: HTTP/1.1 100 conns %s (%s of %s), h2c %s (%s of %s)\n' \
  "$(ratio "$app_h1" "$e_h1")" "$app_h1" "$e_h1" "$(ratio "$app_h2c" "$e_h2c")" "$app_h2c" "$e_h2c"
