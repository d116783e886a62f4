#!/bin/sh
# Routing cost end to end: `quarn run` with 1,000 host routes (one site per name, the
# request for the last), 1,000 path routes (one prefix each, the request for the last)
# and one path_regexp route, each against the one-route configuration in the same run,
# and against nginx with 1,000 server_names / 1,000 prefix locations (one worker per
# server CPU, loopback, HTTP/1.1 keep-alive with wrk). Prints requests per second, the
# share of the one-route rate each keeps, and quarn/nginx.
#
#   sh bench/compare_matchers.sh [BUILD_DIR]   (env: DURATION=10s CONNS=100 THREADS=<client CPUs> ROUTES=1000 RUNS=1)
#
# RUNS repeats the whole set (one route first each time), so that a busy machine shows
# as runs that disagree rather than as one misleading figure.
set -eu
. "$(dirname "$0")/lib.sh"
bench_setup compare_matchers "${1:-build}" wrk nginx
quarn_bin="$build/quarn"
[ -x "$quarn_bin" ] || { echo "compare_matchers: $quarn_bin not built"; exit 1; }
duration="${DURATION:-10s}"
conns="${CONNS:-100}"
threads="${THREADS:-$client_cpus}"
n="${ROUTES:-1000}"
runs="${RUNS:-1}"
last=$((n - 1))

qport="$(free_port)"
nport="$(free_port)"
body='Hello, world!\n'
respond='"handle": [{"handler": "static_response", "headers": {"Content-Type": ["text/plain"]}, "body": "'"$body"'"}]'

# quarn_config PORT KIND: one (a single route), hosts, paths or regexp.
quarn_config() {
  case "$2" in
    one) routes="{$respond}" ;;
    hosts) routes="$(R="$respond" awk -v n="$n" 'BEGIN { r = ENVIRON["R"]; for (i = 0; i < n; i++)
      printf "%s{\"match\": [{\"host\": [\"site-%d.example\"]}], %s, \"terminal\": true}", (i ? "," : ""), i, r }')" ;;
    paths) routes="$(R="$respond" awk -v n="$n" 'BEGIN { r = ENVIRON["R"]; for (i = 0; i < n; i++)
      printf "%s{\"match\": [{\"path\": [\"/p-%d/*\"]}], %s, \"terminal\": true}", (i ? "," : ""), i, r }')" ;;
    regexp) routes="{\"match\": [{\"path_regexp\": {\"name\": \"p\", \"pattern\": \"^/p-([0-9]+)/\"}}], $respond}" ;;
  esac
  cat <<JSON
{
  "admin": {"disabled": true},
  "logging": {"logs": {"default": {"level": "WARN"}}},
  "apps": {"http": {"servers": {"bench": {"listen": ["127.0.0.1:$1"], "automatic_https": {"disable": true},
    "routes": [$routes]}}}}
}
JSON
}

nginx_config() {  # KIND: one, hosts or paths
  keep="  keepalive_timeout 300s;
  keepalive_requests 100000000;"
  ret="default_type text/plain; return 200 \"$body\";"
  case "$1" in
    one) start_nginx "$keep
  server { listen 127.0.0.1:$nport backlog=4096; location / { $ret } }" ;;
    hosts) start_nginx "$keep
  server_names_hash_max_size 4096;
$(R="$ret" awk -v n="$n" -v p="$nport" 'BEGIN { r = ENVIRON["R"]; for (i = 0; i < n; i++)
  printf "  server { listen 127.0.0.1:%d%s; server_name site-%d.example; location / { %s } }\n", p, (i ? "" : " backlog=4096"), i, r }')" ;;
    paths) start_nginx "$keep
  server { listen 127.0.0.1:$nport backlog=4096;
$(R="$ret" awk -v n="$n" 'BEGIN { r = ENVIRON["R"]; for (i = 0; i < n; i++) printf "    location /p-%d/ { %s }\n", i, r }')
  }" ;;
  esac
}

rps() {  # port host path
  $on_client wrk -t"$threads" -c"$conns" -d"$duration" -H "Host: $2" "http://127.0.0.1:$1$3" 2>/dev/null |
    awk '/Requests\/sec/ {print int($2)}'
}

# check PORT HOST PATH: the server answers the benchmark's request with the body.
check() {
  got="$(curl -s --max-time 5 -H "Host: $2" "http://127.0.0.1:$1$3")"
  [ "$got" = "$(printf "$body")" ] || { echo "compare_matchers: unexpected answer on port $1 for $2$3: $got" >&2; exit 1; }
}

# run KIND HOST PATH NGINX_KIND(or -): sets q and ng, requests per second (ng 0 without
# nginx). Not in a command substitution: the servers would hold its pipe open.
run() {
  stop_servers
  quarn_config "$qport" "$1" >"$tmp/quarn.json"
  $on_server "$quarn_bin" run --config "$tmp/quarn.json" >/dev/null 2>"$tmp/quarn.log" &
  quarn_pid=$!
  if [ "$4" != - ]; then nginx_config "$4"; fi
  wait_port "$qport"
  check "$qport" "$2" "$3"
  rps "$qport" "$2" "$3" >/dev/null
  q="$(rps "$qport" "$2" "$3")"
  ng=0
  if [ "$4" != - ]; then
    wait_port "$nport"
    check "$nport" "$2" "$3"
    rps "$nport" "$2" "$3" >/dev/null
    ng="$(rps "$nport" "$2" "$3")"
  fi
}

echo "routing: quarn run vs nginx, $n routes, the request for the last one, $cores server cores ($cpu_note), loopback, wrk $conns conns $duration"
run_no=1
while [ "$run_no" -le "$runs" ]; do
  [ "$runs" -gt 1 ] && echo " run $run_no"
  run one example.com "/p-$last/x" one
  one_q="$q"
  one_n="$ng"
  printf '  %-26s quarn %8s req/s   nginx %8s req/s   quarn/nginx %s\n' "one route" "$one_q" "$one_n" "$(ratio "$one_q" "$one_n")"
  for kind in hosts paths regexp; do
    case "$kind" in
      hosts) run hosts "site-$last.example" / hosts; label="$n host routes" ;;
      paths) run paths example.com "/p-$last/x" paths; label="$n path routes" ;;
      regexp) run regexp example.com "/p-$last/x" -; label="one path_regexp" ;;
    esac
    if [ "$kind" = regexp ]; then
      printf '  %-26s quarn %8s req/s   (%s of one route)\n' "$label" "$q" "$(ratio "$q" "$one_q")"
    else
      printf '  %-26s quarn %8s req/s   nginx %8s req/s   quarn/nginx %s   (quarn %s, nginx %s of one route)\n' \
        "$label" "$q" "$ng" "$(ratio "$q" "$ng")" "$(ratio "$q" "$one_q")" "$(ratio "$ng" "$one_n")"
    fi
  done
  run_no=$((run_no + 1))
done
stop_servers
