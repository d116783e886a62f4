#!/bin/sh
# Middleware cost end to end: `quarn run` with a site of three header operations (set,
# add, delete of a response field) and a rewrite in front of its response, against the
# one-route site, and nginx with three add_header/proxy_hide_header directives and a
# rewrite against its one-location site (one worker per server CPU, loopback, HTTP/1.1
# keep-alive with wrk). Both sites of a server run in one process and are measured back
# to back, so that the ratios compare moments of the same load. Prints requests per
# second, the share of the one-route rate each keeps, and quarn/nginx.
#
#   sh bench/compare_middleware.sh [BUILD_DIR]   (env: DURATION=10s CONNS=100 THREADS=<client CPUs> RUNS=1)
#
# RUNS repeats the measurements, so that a busy machine shows as runs that disagree.
set -eu
. "$(dirname "$0")/lib.sh"
bench_setup compare_middleware "${1:-build}" wrk nginx curl
quarn_bin="$build/quarn"
[ -x "$quarn_bin" ] || { echo "compare_middleware: $quarn_bin not built"; exit 1; }
duration="${DURATION:-10s}"
conns="${CONNS:-100}"
threads="${THREADS:-$client_cpus}"
runs="${RUNS:-1}"

qport_one="$(free_port)"
qport_mw="$(free_port)"
nport_one="$(free_port)"
nport_mw="$(free_port)"
body='Hello, world!\n'
respond='{"handler": "static_response", "headers": {"Content-Type": ["text/plain"]}, "body": "'"$body"'"}'
ops='{"handler": "headers", "response": {"set": {"X-Frame-Options": ["DENY"]},
  "add": {"X-Content-Type-Options": ["nosniff"]}, "delete": ["X-Powered-By"]}},
  {"handler": "rewrite", "uri": "/index.html"}'

cat >"$tmp/quarn.json" <<JSON
{
  "admin": {"disabled": true},
  "logging": {"logs": {"default": {"level": "WARN"}}},
  "apps": {"http": {"servers": {
    "one": {"listen": ["127.0.0.1:$qport_one"], "automatic_https": {"disable": true},
      "routes": [{"handle": [$respond]}]},
    "mw": {"listen": ["127.0.0.1:$qport_mw"], "automatic_https": {"disable": true},
      "routes": [{"handle": [$ops, $respond]}]}}}}
}
JSON
$on_server "$quarn_bin" run --config "$tmp/quarn.json" >/dev/null 2>"$tmp/quarn.log" &
quarn_pid=$!
ret="default_type text/plain; return 200 \"$body\";"
start_nginx "  keepalive_timeout 300s;
  keepalive_requests 100000000;
  server { listen 127.0.0.1:$nport_one backlog=4096; location / { $ret } }
  server { listen 127.0.0.1:$nport_mw backlog=4096;
    add_header X-Frame-Options DENY always;
    add_header X-Content-Type-Options nosniff always;
    proxy_hide_header X-Powered-By;
    rewrite ^ /index.html;
    location = /index.html { $ret }
  }"

rps() {  # port path
  $on_client wrk -t"$threads" -c"$conns" -d"$duration" "http://127.0.0.1:$1$2" 2>/dev/null |
    awk '/Requests\/sec/ {print int($2)}'
}

check() {  # PORT KIND
  got="$(curl -s --max-time 5 "http://127.0.0.1:$1/some/page")"
  [ "$got" = "$(printf "$body")" ] || { echo "compare_middleware: unexpected answer on port $1: $got" >&2; exit 1; }
  if [ "$2" = mw ]; then
    curl -s -D - -o /dev/null --max-time 5 "http://127.0.0.1:$1/some/page" | grep -qi '^X-Frame-Options: DENY' ||
      { echo "compare_middleware: no header operation on port $1" >&2; exit 1; }
  fi
}

for p in "$qport_one" "$qport_mw" "$nport_one" "$nport_mw"; do wait_port "$p"; done
check "$qport_one" one
check "$qport_mw" mw
check "$nport_one" one
check "$nport_mw" mw
for p in "$qport_one" "$qport_mw" "$nport_one" "$nport_mw"; do rps "$p" /some/page >/dev/null; done

echo "middleware: quarn run vs nginx, 3 header operations and a rewrite, $cores server cores ($cpu_note), loopback, wrk $conns conns $duration"
run_no=1
while [ "$run_no" -le "$runs" ]; do
  [ "$runs" -gt 1 ] && echo " run $run_no"
  one_q="$(rps "$qport_one" /some/page)"
  q="$(rps "$qport_mw" /some/page)"
  one_n="$(rps "$nport_one" /some/page)"
  ng="$(rps "$nport_mw" /some/page)"
  printf '  %-34s quarn %8s req/s   nginx %8s req/s   quarn/nginx %s\n' "one route" "$one_q" "$one_n" "$(ratio "$one_q" "$one_n")"
  printf '  %-34s quarn %8s req/s   nginx %8s req/s   quarn/nginx %s   (quarn %s, nginx %s of one route)\n' \
    "3 header ops + rewrite" "$q" "$ng" "$(ratio "$q" "$ng")" "$(ratio "$q" "$one_q")" "$(ratio "$ng" "$one_n")"
  run_no=$((run_no + 1))
done
stop_servers
