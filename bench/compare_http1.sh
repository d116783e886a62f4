#!/bin/sh
# HTTP/1.1 keep-alive: quarn-bench-server against nginx configured alike (one
# worker per core, keep-alive, a fixed 200 "Hello, world!\n"), same run, loopback.
# Prints requests per second at 100 and 1000 connections, the ratio, and the
# memory that 10,000 idle keep-alive connections cost each server.
#
#   sh bench/compare_http1.sh [BUILD_DIR]     (env: DURATION=10s THREADS=<client CPUs> IDLE_CONNS=10000 RUNS=1 SPLIT_CPUS=1)
#
# wrk and the servers run on separate CPUs (see bench/lib.sh).
#
# On a shared machine the figures swing with the other load: RUNS=N measures
# each case N times (alternating which server goes first) and adds the median
# ratio.
set -eu
. "$(dirname "$0")/lib.sh"
bench_setup compare_http1 "${1:-build}" wrk nginx
duration="${DURATION:-10s}"
threads="${THREADS:-$client_cpus}"
idle_conns="${IDLE_CONNS:-10000}"
runs="${RUNS:-1}"

qport="$(free_port)"
nport="$(free_port)"

$on_server "$server_bin" --addr "127.0.0.1:$qport" 2>"$tmp/quarn.log" &
quarn_pid=$!

start_nginx "  keepalive_timeout 300s;
  keepalive_requests 100000000;
  server {
    listen 127.0.0.1:$nport backlog=4096;
    location / { default_type text/plain; return 200 \"Hello, world!\n\"; }
  }"

wait_port "$qport"
wait_port "$nport"

conns_rps() { wrk_rps "$1" "$conns"; }

echo "HTTP/1.1 keep-alive, wrk -t$threads -d$duration, $cores server cores ($cpu_note), loopback"
for conns in 100 1000; do
  measure_pair "$conns connections" nginx "$qport" "$nport" conns_rps
done

qmem="$(idle_cost "$qport" "$quarn_pid" http1)"
nmem="$(idle_cost "$nport" "$nginx_pid" http1)"
printf '  %d idle keep-alive connections: quarn +%d KiB   nginx +%d KiB   ratio %s\n' \
  "$idle_conns" "$qmem" "$nmem" "$(ratio "$qmem" "$nmem")"
