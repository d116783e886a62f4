#!/bin/sh
# The expression matcher's cost: `quarn run` with one route behind a CEL expression of
# five clauses (method, path, host, a placeholder comparison, a header) against the
# same server with one route and no matcher, same run, loopback, HTTP/1.1 keep-alive
# (wrk, 100 connections). Prints requests per second and expression/one-route.
#
#   sh bench/compare_expression.sh [BUILD_DIR]   (env: DURATION=10s THREADS=<client CPUs> RUNS=1)
set -eu
. "$(dirname "$0")/lib.sh"
bench_setup compare_expression "${1:-build}" wrk
quarn_bin="$build/quarn"
[ -x "$quarn_bin" ] || { echo "compare_expression: $quarn_bin not built"; exit 1; }
duration="${DURATION:-10s}"
threads="${THREADS:-$client_cpus}"
runs="${RUNS:-1}"
port="$(free_port)"

# config MATCH: one static_response route, with MATCH as its "match" value (or none).
config() {
  match=""
  [ -n "$1" ] && match="\"match\": $1,"
  cat <<JSON
{
  "admin": {"disabled": true},
  "logging": {"logs": {"default": {"level": "WARN"}}},
  "apps": {"http": {"servers": {"bench": {
    "listen": ["127.0.0.1:$port"],
    "routes": [{$match "handle": [{"handler": "static_response", "status_code": 200, "body": "Hello, world!"}]}]
  }}}}
}
JSON
}

expression='[{"expression": "method(\"GET\") && path(\"/bench/*\") && host(\"127.0.0.1\") && {http.request.uri.query} == \"a=1\" && header({\"User-Agent\": \"wrk*\"})"}]'

rps() {
  $on_client wrk -t"$threads" -c100 -d"$duration" -H "User-Agent: wrk" "http://127.0.0.1:$port/bench/x?a=1" 2>/dev/null |
    awk '/Requests\/sec/ {print int($2)}'
}

serve() {  # MATCH
  stop_servers
  config "$1" >"$tmp/app.json"
  $on_server "$quarn_bin" run --config "$tmp/app.json" >/dev/null 2>"$tmp/quarn.log" &
  quarn_pid=$!
  wait_port "$port"
  status="$(curl -s -o /dev/null -w '%{http_code}' -A wrk "http://127.0.0.1:$port/bench/x?a=1")"
  [ "$status" = 200 ] || { echo "compare_expression: the route did not match ($status)" >&2; exit 1; }
  rps >/dev/null  # warm-up
}

echo "quarn run: one route behind a five-clause CEL expression vs one route, $cores server cores ($cpu_note)"
run=1
while [ "$run" -le "$runs" ]; do
  serve ""
  one="$(rps)"
  serve "$expression"
  expr="$(rps)"
  printf '  HTTP/1.1 100 conns   one route %8s req/s   expression %8s req/s   ratio %s\n' \
    "$one" "$expr" "$(ratio "$expr" "$one")"
  run=$((run + 1))
done
stop_servers
