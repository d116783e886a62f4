#!/bin/sh
# What observability costs on the request road: the one-route site with a JSON access
# log written through the rolling file writer against the same site without logs and
# against nginx with a JSON access_log to a file; and the site with HTTP metrics on
# against metrics off. The log file rolls at 1 GiB (a run writes a few), keeping one
# uncompressed backup: compressing a rolled gigabyte takes a CPU for tens of seconds in
# the server's process, which would be charged to whichever pair runs then (nginx
# compresses nothing either), and the backups would fill the disk. HTTP/1.1 keep-alive (wrk, 100 connections), same run, loopback.
# Each pair also prints the server CPU time per request of both sides (the second
# side's over the first's: 0.90 means the first costs 10% more CPU per request).
#
#   sh bench/compare_observability.sh [BUILD_DIR]   (env: DURATION=10s THREADS=<client CPUs> RUNS=3)
set -eu
. "$(dirname "$0")/lib.sh"
bench_setup compare_observability "${1:-build}" wrk nginx
quarn_bin="$build/quarn"
[ -x "$quarn_bin" ] || { echo "compare_observability: $quarn_bin not built"; exit 1; }
duration="${DURATION:-10s}"
threads="${THREADS:-$client_cpus}"
runs="${RUNS:-3}"
body='Hello, world!\n'

# site_config PORT MODE: MODE plain (no logs), log (JSON access log to a rolling file)
# or metrics (request metrics on, no logs).
site_config() {
  logs='' metrics='' logging='"logging": {"logs": {"default": {"level": "WARN"}}},'
  case "$2" in
    log)
      logs='"logs": {},'
      logging='"logging": {"logs": {
        "default": {"level": "WARN", "exclude": ["http.log.access"]},
        "access": {"writer": {"output": "file", "filename": "'"$tmp/access-$1.log"'", "roll_size_mb": 1024,
                              "roll_compression": "none", "roll_keep": 1},
                   "encoder": {"format": "json"}, "include": ["http.log.access"]}}},' ;;
    metrics) metrics='"metrics": {},' ;;
  esac
  cat <<JSON
{
  "admin": {"disabled": true},
  $logging
  "apps": {"http": {$metrics "servers": {"bench": {
    "listen": ["127.0.0.1:$1"],
    $logs
    "routes": [{"handle": [{"handler": "static_response", "status_code": 200,
      "headers": {"Content-Type": ["text/plain"]}, "body": "$body"}]}]
  }}}}
}
JSON
}

pids=""
start_site() {  # PORT MODE; sets site_pid
  site_config "$1" "$2" >"$tmp/site-$1.json"
  $on_server "$quarn_bin" run --config "$tmp/site-$1.json" >"$tmp/quarn-$1.out" 2>&1 &
  site_pid=$!
  pids="$pids $site_pid"
}
stop_sites() { for p in $pids; do kill "$p" 2>/dev/null || true; done; }
trap 'stop_sites; cleanup' EXIT INT TERM
wrk_rps_conns() { wrk_rps "$1" 100; }

plain="$(free_port)" logged="$(free_port)" measured="$(free_port)" nport="$(free_port)"
start_site "$plain" plain
plain_pid="$site_pid"
start_site "$logged" log
logged_pid="$site_pid"
start_site "$measured" metrics
measured_pid="$site_pid"
start_nginx "  keepalive_timeout 300s;
  keepalive_requests 100000000;
  log_format benchjson escape=json '{\"level\":\"info\",\"ts\":\$msec,\"logger\":\"http.log.access\",\"msg\":\"handled request\",\"request\":{\"remote_ip\":\"\$remote_addr\",\"remote_port\":\"\$remote_port\",\"proto\":\"\$server_protocol\",\"method\":\"\$request_method\",\"host\":\"\$host\",\"uri\":\"\$request_uri\",\"headers\":{\"User-Agent\":[\"\$http_user_agent\"]}},\"bytes_read\":\$request_length,\"duration\":\$request_time,\"size\":\$body_bytes_sent,\"status\":\$status}';
  access_log $tmp/nginx/logs/access.log benchjson;
  server {
    listen 127.0.0.1:$nport backlog=4096;
    location / { default_type text/plain; return 200 \"$body\"; }
  }"
for port in "$plain" "$logged" "$measured" "$nport"; do wait_port "$port"; done

echo "observability ($cpu_note, wrk 100 connections, $duration)"
cpu_q_pid="$logged_pid" cpu_p_pid="$plain_pid"
measure_pair "JSON rolling log vs no log" nolog "$logged" "$plain" wrk_rps_conns
cpu_q_pid="$logged_pid" cpu_p_pid="$nginx_pid"
measure_pair "JSON rolling log vs nginx JSON log" nginx "$logged" "$nport" wrk_rps_conns
[ -s "$tmp/nginx/logs/access.log" ] || { echo "compare_observability: nginx wrote no access entries" >&2; exit 1; }
cpu_q_pid="$measured_pid" cpu_p_pid="$plain_pid"
measure_pair "metrics on vs off" off "$measured" "$plain" wrk_rps_conns
stop_sites
