#!/bin/sh
# Routing cost end to end: `quarn run` with 1,000 host routes (one site per name, the
# request for the last), 1,000 path routes (one prefix each, the request for the last)
# and one path_regexp route, each against the one-route configuration, and against nginx
# with 1,000 server_names / 1,000 prefix locations (one worker per server CPU, loopback,
# HTTP/1.1 keep-alive with wrk). Every configuration of a server is a site of its own in
# one process, measured one after the other, so that the ratios compare moments of the
# same load. Prints requests per second, the share of the one-route rate each keeps, and
# quarn/nginx, and under each the servers' CPU per request.
#
#   sh bench/compare_matchers.sh [BUILD_DIR]   (env: DURATION=10s CONNS=100 THREADS=<client CPUs> ROUTES=1000 RUNS=3)
#
# RUNS repeats the whole set, so that a busy machine shows as runs that disagree rather
# than as one misleading figure; the medians over the runs come last.
set -eu
. "$(dirname "$0")/lib.sh"
bench_setup compare_matchers "${1:-build}" wrk nginx
quarn_bin="$build/quarn"
[ -x "$quarn_bin" ] || { echo "compare_matchers: $quarn_bin not built"; exit 1; }
duration="${DURATION:-10s}"
conns="${CONNS:-100}"
threads="${THREADS:-$client_cpus}"
n="${ROUTES:-1000}"
runs="${RUNS:-3}"
last=$((n - 1))

body='Hello, world!\n'
respond='"handle": [{"handler": "static_response", "headers": {"Content-Type": ["text/plain"]}, "body": "'"$body"'"}]'

# quarn_routes KIND: one (a single route), hosts, paths or regexp.
quarn_routes() {
  case "$1" in
    one) printf "%s" "{$respond}" ;;
    hosts) R="$respond" awk -v n="$n" 'BEGIN { r = ENVIRON["R"]; for (i = 0; i < n; i++)
      printf "%s{\"match\": [{\"host\": [\"site-%d.example\"]}], %s, \"terminal\": true}", (i ? "," : ""), i, r }' ;;
    paths) R="$respond" awk -v n="$n" 'BEGIN { r = ENVIRON["R"]; for (i = 0; i < n; i++)
      printf "%s{\"match\": [{\"path\": [\"/p-%d/*\"]}], %s, \"terminal\": true}", (i ? "," : ""), i, r }' ;;
    regexp) printf "%s" "{\"match\": [{\"path_regexp\": {\"name\": \"p\", \"pattern\": \"^/p-([0-9]+)/\"}}], $respond}" ;;
  esac
}

for kind in one hosts paths regexp; do eval "qport_$kind=\$(free_port)"; done
for kind in one hosts paths; do eval "nport_$kind=\$(free_port)"; done

{
  echo '{"admin": {"disabled": true}, "logging": {"logs": {"default": {"level": "WARN"}}}, "apps": {"http": {"servers": {'
  sep=""
  for kind in one hosts paths regexp; do
    eval "port=\$qport_$kind"
    printf '%s"%s": {"listen": ["127.0.0.1:%s"], "automatic_https": {"disable": true}, "routes": [%s]}\n' \
      "$sep" "$kind" "$port" "$(quarn_routes "$kind")"
    sep=","
  done
  echo '}}}}'
} >"$tmp/quarn.json"
$on_server "$quarn_bin" run --config "$tmp/quarn.json" >/dev/null 2>"$tmp/quarn.log" &
quarn_pid=$!

ret="default_type text/plain; return 200 \"$body\";"
start_nginx "  keepalive_timeout 300s;
  keepalive_requests 100000000;
  server_names_hash_max_size 4096;
  server { listen 127.0.0.1:$nport_one backlog=4096; location / { $ret } }
$(R="$ret" awk -v n="$n" -v p="$nport_hosts" 'BEGIN { r = ENVIRON["R"]; for (i = 0; i < n; i++)
  printf "  server { listen 127.0.0.1:%d%s; server_name site-%d.example; location / { %s } }\n", p, (i ? "" : " backlog=4096"), i, r }')
  server { listen 127.0.0.1:$nport_paths backlog=4096;
$(R="$ret" awk -v n="$n" 'BEGIN { r = ENVIRON["R"]; for (i = 0; i < n; i++) printf "    location /p-%d/ { %s }\n", i, r }')
  }"

# The request each configuration is measured with: host and path.
target() {
  case "$1" in
    hosts) echo "site-$last.example /" ;;
    *) echo "example.com /p-$last/x" ;;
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

# measure SERVER KIND: prints requests per second of quarn (q) or nginx (n) for KIND,
# and the server's CPU microseconds (user + system) per request, which a busy machine
# disturbs far less than the rate: on a loaded host the rates of back-to-back runs of
# one binary can differ by 15%, the CPU per request by a few percent.
measure() {
  eval "port=\$${1}port_$2"
  if [ "$1" = q ]; then cpu_of="$quarn_pid"; else cpu_of="$nginx_pid"; fi
  set -- "$port" $(target "$2")
  t0="$(cpu_ticks "$cpu_of")"
  m0="$(now_ms)"
  v="$(rps "$1" "$2" "$3")"
  t1="$(cpu_ticks "$cpu_of")"
  m1="$(now_ms)"
  echo "$v $(cpu_per_request $((t1 - t0)) $((m1 - m0)) "$v")"
}

# cpu_ratio A B: B over A (above 1: A needs less CPU per request).
cpu_ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a + 0 > 0 && b + 0 > 0) printf "%.2f", b / a; else print "n/a" }'; }

for kind in one hosts paths regexp; do
  eval "port=\$qport_$kind"
  wait_port "$port"
  check "$port" $(target "$kind")
  measure q "$kind" >/dev/null
done
for kind in one hosts paths; do
  eval "port=\$nport_$kind"
  wait_port "$port"
  check "$port" $(target "$kind")
  measure n "$kind" >/dev/null
done

echo "routing: quarn run vs nginx, $n routes, the request for the last one, $cores server cores ($cpu_note), loopback, wrk $conns conns $duration"
echo "  (cpu: server CPU microseconds per request; nginx/quarn above 1: quarn needs less CPU per request)"
# Each configuration's share of the one-route rate is taken against a one-route run
# right beside it (which of the two goes first alternates between runs), so that the
# host's load drifting over the whole set does not show as a routing cost.
shares_hosts="" shares_paths="" shares_regexp="" vs_hosts="" vs_paths="" vs_one=""
# pair SERVER KIND: measures one route and KIND back to back; sets one_v one_c v c.
pair() {
  if [ $((run_no % 2)) -eq 1 ]; then
    set -- $(measure "$1" one) $(measure "$1" "$2"); one_v="$1" one_c="$2" v="$3" c="$4"
  else
    set -- $(measure "$1" "$2") $(measure "$1" one); v="$1" c="$2" one_v="$3" one_c="$4"
  fi
}
run_no=1
while [ "$run_no" -le "$runs" ]; do
  [ "$runs" -gt 1 ] && echo " run $run_no"
  set -- $(measure q one); one_q="$1" one_qc="$2"
  set -- $(measure n one); one_n="$1" one_nc="$2"
  printf '  %-26s quarn %8s req/s   nginx %8s req/s   quarn/nginx %s\n' "one route" "$one_q" "$one_n" "$(ratio "$one_q" "$one_n")"
  printf '  %-26s cpu   quarn %s us   nginx %s us   nginx/quarn %s\n' "" "$one_qc" "$one_nc" "$(cpu_ratio "$one_qc" "$one_nc")"
  vs_one="$vs_one $(ratio "$one_q" "$one_n")"
  for kind in hosts paths regexp; do
    pair q "$kind"; q="$v" qc="$c" oq="$one_v" oqc="$one_c"
    share="$(ratio "$q" "$oq")"
    eval "shares_$kind=\"\$shares_$kind $share\""
    case "$kind" in
      hosts) label="$n host routes" ;;
      paths) label="$n path routes" ;;
      regexp) label="one path_regexp" ;;
    esac
    if [ "$kind" = regexp ]; then
      printf '  %-26s quarn %8s req/s   (%s of one route at %s)\n' "$label" "$q" "$share" "$oq"
      printf '  %-26s cpu   quarn %s us   (one route over this %s)\n' "" "$qc" "$(cpu_ratio "$qc" "$oqc")"
    else
      pair n "$kind"; ng="$v" nc="$c" on="$one_v" onc="$one_c"
      eval "vs_$kind=\"\$vs_$kind $(ratio "$q" "$ng")\""
      printf '  %-26s quarn %8s req/s   nginx %8s req/s   quarn/nginx %s   (quarn %s, nginx %s of one route beside it)\n' \
        "$label" "$q" "$ng" "$(ratio "$q" "$ng")" "$share" "$(ratio "$ng" "$on")"
      printf '  %-26s cpu   quarn %s us   nginx %s us   nginx/quarn %s   (one route over this: quarn %s, nginx %s)\n' \
        "" "$qc" "$nc" "$(cpu_ratio "$qc" "$nc")" "$(cpu_ratio "$qc" "$oqc")" "$(cpu_ratio "$nc" "$onc")"
    fi
  done
  run_no=$((run_no + 1))
done
if [ "$runs" -gt 1 ]; then
  echo " medians over $runs runs"
  printf '  %-26s quarn/nginx %s\n' "one route" "$(median_of $vs_one)"
  printf '  %-26s quarn/nginx %s   quarn %s of one route\n' "$n host routes" "$(median_of $vs_hosts)" "$(median_of $shares_hosts)"
  printf '  %-26s quarn/nginx %s   quarn %s of one route\n' "$n path routes" "$(median_of $vs_paths)" "$(median_of $shares_paths)"
  printf '  %-26s quarn %s of one route\n' "one path_regexp" "$(median_of $shares_regexp)"
fi
stop_servers
