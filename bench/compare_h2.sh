#!/bin/sh
# HTTP/2 over TLS: quarn-bench-server against nginx with the same certificate
# (one worker per core, a fixed 200 "Hello, world!\n"), same run, loopback.
# h2load with 100 connections x 10 concurrent streams each; prints both
# requests-per-second figures and the ratio. Then the memory that 10,000 idle
# HTTP/2 sessions (h2c, one request answered on each) cost each server.
#
#   sh bench/compare_h2.sh [BUILD_DIR]     (env: REQUESTS=200000 THREADS=<client CPUs> IDLE_CONNS=10000)
set -eu
. "$(dirname "$0")/lib.sh"
bench_setup compare_h2 "${1:-build}" h2load nginx openssl
requests="${REQUESTS:-200000}"
threads="${THREADS:-$client_cpus}"
idle_conns="${IDLE_CONNS:-10000}"

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 \
  -keyout "$tmp/key.pem" -out "$tmp/cert.pem" -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost,IP:127.0.0.1 >/dev/null 2>&1

qport="$(free_port)"
nport="$(free_port)"
qport_h2c="$(free_port)"
nport_h2c="$(free_port)"

$on_server "$server_bin" --addr "127.0.0.1:$qport" --tls-cert "$tmp/cert.pem" --tls-key "$tmp/key.pem" 2>"$tmp/quarn.log" &
quarn_pid=$!
$on_server "$server_bin" --addr "127.0.0.1:$qport_h2c" --h2c 2>"$tmp/quarn_h2c.log" &
quarn_h2c_pid=$!

start_nginx "  keepalive_timeout 300s;
  keepalive_requests 100000000;
  http2_max_requests 100000000;
  server {
    listen 127.0.0.1:$nport ssl http2 backlog=4096;
    ssl_certificate $tmp/cert.pem;
    ssl_certificate_key $tmp/key.pem;
    ssl_protocols TLSv1.2 TLSv1.3;
    http2_max_concurrent_streams 128;
    location / { default_type text/plain; return 200 \"Hello, world!\n\"; }
  }
  server {
    listen 127.0.0.1:$nport_h2c http2 backlog=4096;
    http2_max_concurrent_streams 128;
    location / { default_type text/plain; return 200 \"Hello, world!\n\"; }
  }"

wait_port "$qport"
wait_port "$nport"
wait_port "$qport_h2c"
wait_port "$nport_h2c"

rps() { h2load_rps "https://127.0.0.1:$1/"; }

rps "$qport" >/dev/null  # warm-up
rps "$nport" >/dev/null
q="$(rps "$qport")"
n="$(rps "$nport")"
ratio="$(awk -v q="$q" -v n="$n" 'BEGIN { printf "%.2f", (n > 0 ? q / n : 0) }')"
printf 'HTTP/2 over TLS, h2load 100 connections x 10 streams, %s requests, %s server cores (%s)\n' "$requests" "$cores" "$cpu_note"
printf '  quarn  %12s req/s\n' "$q"
printf '  nginx  %12s req/s\n' "$n"
printf '  ratio  %12s x nginx\n' "$ratio"

qmem="$(idle_cost "$qport_h2c" "$quarn_h2c_pid" h2c)"
nmem="$(idle_cost "$nport_h2c" "$nginx_pid" h2c)"
printf '  %d idle HTTP/2 sessions (h2c): quarn +%d KiB   nginx +%d KiB   ratio %s\n' \
  "$idle_conns" "$qmem" "$nmem" "$(ratio "$qmem" "$nmem")"
kill "$quarn_h2c_pid" 2>/dev/null || true
