#!/bin/sh
# Reverse proxying: `quarn run` with one reverse_proxy route against nginx
# proxy_pass (an upstream keepalive pool) and, when installed, HAProxy (http-reuse),
# all three in front of the same upstream (an nginx serving `return 200` and a
# static 100 KiB file), same run, loopback.
#
# CPUs: the upstream is an nginx process of its own (its own master, workers and
# files), never the nginx that proxies, and it has CPUs of its own, so that no
# proxy shares a process or a CPU with it (one nginx doing both would often serve
# its own upstream request in the same event-loop pass, a co-location the other
# proxies cannot have). The servers' share of the CPUs (lib.sh) goes to the three
# proxies, each in turn on the same CPUs with one worker per CPU; the rest is
# split 3:2 between the client and the upstream. On 15 CPUs: client on 0-5,
# upstream on 6-9, proxies on 10-14. After each case the upstream's use of its
# CPUs is printed, to show it was not the bottleneck. Cases: a small response and a 100 KiB
# response (wrk, 100 connections), a 1 MiB POST upload (wrk, 32 connections),
# h2c in front (h2load 100 x 10) and HTTP/2 over TLS in front (h2load 100 x 10,
# ALPN h2, the same self-signed ECDSA P-256 certificate on all three; quarn loads
# it through its tls app and a server with TLS connection policies, and the case
# is skipped, saying why, when this build refuses that configuration). Prints
# requests per second and quarn's ratio to each peer.
#
#   sh bench/compare_proxy.sh [BUILD_DIR]   (env: DURATION=10s REQUESTS=200000 THREADS=<client CPUs> RUNS=1)
set -eu
. "$(dirname "$0")/lib.sh"
bench_setup compare_proxy "${1:-build}" wrk h2load nginx openssl
quarn_bin="$build/quarn"
[ -x "$quarn_bin" ] || { echo "compare_proxy: $quarn_bin not built"; exit 1; }
duration="${DURATION:-10s}"
requests="${REQUESTS:-200000}"
# Part of the client's CPUs go to the upstream (see the header).
up_cores="$cores"
on_upstream="$on_server"
if [ -n "$on_server" ] && [ "$client_cpus" -ge 3 ]; then
  up_cores=$((client_cpus * 2 / 5))
  client_cpus=$((client_cpus - up_cores))
  up_list="$(echo "$client_list" | tr , '\n' | tail -n "$up_cores" | paste -sd, -)"
  client_list="$(echo "$client_list" | tr , '\n' | head -n "$client_cpus" | paste -sd, -)"
  on_client="taskset -c $client_list"
  cpu_note="client on CPUs $client_list, upstream on CPUs $up_list, proxies on CPUs $server_list"
else
  up_list="$(/usr/bin/python3 -c 'import os; print(",".join(map(str, sorted(os.sched_getaffinity(0)))))')"
fi
threads="${THREADS:-$client_cpus}"
runs="${RUNS:-1}"
have_haproxy=0
command -v haproxy >/dev/null 2>&1 && have_haproxy=1

up_port="$(free_port)"
qport="$(free_port)"
nport="$(free_port)"
nport_h2c="$(free_port)"
hport="$(free_port)"
hport_h2c="$(free_port)"
qport_tls="$(free_port)"
nport_tls="$(free_port)"
hport_tls="$(free_port)"
mkdir -p "$tmp/www"
head -c 102400 /dev/urandom >"$tmp/www/100k.bin"
# The upstream's workers run as another user (nobody, when started as root): the
# file must be readable by all, else every "100 KiB" request is a small 403.
chmod 755 "$tmp" "$tmp/www"
chmod 644 "$tmp/www/100k.bin"
head -c 1048576 /dev/urandom >"$tmp/upload.bin"
cat >"$tmp/post.lua" <<LUA
local f = io.open("$tmp/upload.bin", "rb")
wrk.method = "POST"
wrk.body = f:read("*a")
f:close()
wrk.headers["Content-Type"] = "application/octet-stream"
LUA
# One certificate for the three TLS fronts (HAProxy takes it and its key in one file).
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
  -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 \
  -keyout "$tmp/key.pem" -out "$tmp/cert.pem" 2>/dev/null
cat "$tmp/cert.pem" "$tmp/key.pem" >"$tmp/haproxy.pem"

# The upstream, in a process of its own.
start_upstream_nginx "$up_list" "  keepalive_timeout 300s;
  keepalive_requests 100000000;
  client_max_body_size 16m;
  client_body_buffer_size 2m;
  server {
    listen 127.0.0.1:$up_port backlog=4096;
    location / { default_type text/plain; return 200 'Hello, world!\n'; }
    location /100k.bin { root $tmp/www; }
    location /upload { client_body_in_single_buffer on; return 200 'stored\n'; }
  }"

# The nginx proxy.
start_nginx "  keepalive_timeout 300s;
  keepalive_requests 100000000;
  http2_max_requests 100000000;
  client_max_body_size 16m;
  client_body_buffer_size 2m;
  upstream backend { server 127.0.0.1:$up_port; keepalive 256; keepalive_requests 100000000; }
  server {
    listen 127.0.0.1:$nport backlog=4096;
    location / { proxy_pass http://backend; proxy_http_version 1.1; proxy_set_header Connection ''; proxy_buffering on; }
  }
  server {
    listen 127.0.0.1:$nport_h2c http2 backlog=4096;
    http2_max_concurrent_streams 128;
    location / { proxy_pass http://backend; proxy_http_version 1.1; proxy_set_header Connection ''; }
  }
  server {
    listen 127.0.0.1:$nport_tls ssl http2 backlog=4096;
    ssl_certificate $tmp/cert.pem;
    ssl_certificate_key $tmp/key.pem;
    http2_max_concurrent_streams 128;
    location / { proxy_pass http://backend; proxy_http_version 1.1; proxy_set_header Connection ''; }
  }"

# nginx's "keepalive 256" keeps up to 256 idle upstream connections in each of
# its $cores workers; quarn's limit is one for the whole transport: the same
# number of idle connections in all (HAProxy's http-reuse keeps them without
# a limit).
idle_per_host=$((256 * cores))
cat >"$tmp/proxy.json" <<JSON
{
  "admin": {"disabled": true},
  "logging": {"logs": {"default": {"level": "WARN"}}},
  "apps": {"http": {"servers": {"bench": {
    "listen": ["127.0.0.1:$qport"],
    "protocols": ["h1", "h2c"],
    "routes": [{"handle": [{"handler": "reverse_proxy",
      "upstreams": [{"dial": "127.0.0.1:$up_port"}],
      "transport": {"protocol": "http", "keep_alive": {"max_idle_conns_per_host": $idle_per_host}}}]}]
  }}}}
}
JSON
$on_server "$quarn_bin" run --config "$tmp/proxy.json" >/dev/null 2>"$tmp/quarn.log" &
quarn_pid=$!

# The same route behind TLS (HTTP/2 by ALPN), in a process of its own, when
# this build takes the configuration; otherwise the reason is printed.
cat >"$tmp/proxy_tls.json" <<JSON
{
  "admin": {"disabled": true},
  "logging": {"logs": {"default": {"level": "WARN"}}},
  "apps": {
    "tls": {"certificates": {"load_files": [{"certificate": "$tmp/cert.pem", "key": "$tmp/key.pem"}]}},
    "http": {"servers": {"bench_tls": {
      "listen": ["127.0.0.1:$qport_tls"],
      "tls_connection_policies": [{}],
      "automatic_https": {"disable": true},
      "routes": [{"handle": [{"handler": "reverse_proxy",
        "upstreams": [{"dial": "127.0.0.1:$up_port"}],
        "transport": {"protocol": "http", "keep_alive": {"max_idle_conns_per_host": $idle_per_host}}}]}]
    }}}
  }
}
JSON
quarn_tls_pid=""
tls_skip=""
if ! "$quarn_bin" validate --config "$tmp/proxy_tls.json" >"$tmp/validate_tls.log" 2>&1; then
  tls_skip="$(grep -o '"msg":"[^"]*"' "$tmp/validate_tls.log" | tail -1 | sed 's/"msg":"//; s/"$//')"
  [ -n "$tls_skip" ] || tls_skip="quarn validate refused the configuration"
else
  $on_server "$quarn_bin" run --config "$tmp/proxy_tls.json" >/dev/null 2>"$tmp/quarn_tls.log" &
  quarn_tls_pid=$!
fi
# Stopped with the others, also when the run ends early.
trap '[ -n "$quarn_tls_pid" ] && kill "$quarn_tls_pid" 2>/dev/null; cleanup' EXIT INT TERM

haproxy_pid=""
if [ "$have_haproxy" = 1 ]; then
  cat >"$tmp/haproxy.cfg" <<CFG
global
  nbthread $cores
  maxconn 8000
defaults
  mode http
  timeout connect 5s
  timeout client 60s
  timeout server 60s
  http-reuse always
frontend h1
  bind 127.0.0.1:$hport
  default_backend up
frontend h2c
  bind 127.0.0.1:$hport_h2c proto h2
  default_backend up
frontend h2tls
  bind 127.0.0.1:$hport_tls ssl crt $tmp/haproxy.pem alpn h2,http/1.1
  default_backend up
backend up
  server s1 127.0.0.1:$up_port
CFG
  $on_server haproxy -f "$tmp/haproxy.cfg" -db 2>"$tmp/haproxy.log" &
  haproxy_pid=$!
fi

wait_port "$up_port"
wait_port "$qport"
wait_port "$nport"
wait_port "$nport_h2c"
wait_port "$nport_tls"
[ -n "$quarn_tls_pid" ] && wait_port "$qport_tls"
[ "$have_haproxy" = 1 ] && { wait_port "$hport"; wait_port "$hport_h2c"; wait_port "$hport_tls"; }

small() { wrk_rps "$1" 100 /; }
big() { wrk_rps "$1" 100 /100k.bin; }
upload() {
  $on_client wrk -t"$threads" -c32 -d"$duration" -s "$tmp/post.lua" "http://127.0.0.1:$1/upload" 2>/dev/null |
    awk '/Requests\/sec/ {print int($2)}'
}
h2c() { h2load_rps "http://127.0.0.1:$1/"; }
# $1 is "quarn" or a peer's port: quarn's TLS front has a port of its own.
h2tls() {
  if [ "$1" = quarn ]; then p="$qport_tls"; else p="$1"; fi
  h2load_rps "https://127.0.0.1:$p/"
}

# The upstream works for all three: check once that each proxy reaches it.
check_ports="$qport $nport"
[ "$have_haproxy" = 1 ] && check_ports="$check_ports $hport"
for p in $check_ports; do
  curl -sf "http://127.0.0.1:$p/" | grep -q Hello || { echo "compare_proxy: proxy on $p does not reach the upstream"; exit 1; }
  got="$(curl -sf -o /dev/null -w '%{size_download}' "http://127.0.0.1:$p/100k.bin" || echo failed)"
  [ "$got" = 102400 ] || { echo "compare_proxy: proxy on $p gives $got bytes for /100k.bin, not 102400"; exit 1; }
done

# measure_pair with each proxy's own CPU per request, then how busy the
# upstream's CPUs were over the case (near 100%: the upstream, not the proxy,
# set the rate).
proxy_pair() {  # label peer quarn_target peer_target peer_pid quarn_pid cmd
  pl="$1" pp="$2" pq="$3" pt="$4"
  cpu_p_pid="$5" cpu_q_pid="$6"
  shift 6
  ut0="$(cpu_ticks "$upstream_nginx_pid")"
  um0="$(now_ms)"
  measure_pair "$pl" "$pp" "$pq" "$pt" "$@"
  ut1="$(cpu_ticks "$upstream_nginx_pid")"
  um1="$(now_ms)"
  printf '  %-34s   upstream busy %s%% of its %d CPUs\n' "" \
    "$(awk -v t=$((ut1 - ut0)) -v ms=$((um1 - um0)) -v n="$up_cores" -v hz="$(getconf CLK_TCK)" \
      'BEGIN { printf "%.0f", 100 * t / hz / (ms / 1000) / n }')" "$up_cores"
}

echo "reverse proxy in front of nginx return 200 / static 100 KiB, $cores server cores ($cpu_note), loopback"
proxy_pair "small response, 100 conns" nginx "$qport" "$nport" "$nginx_pid" "$quarn_pid" small
proxy_pair "100 KiB response, 100 conns" nginx "$qport" "$nport" "$nginx_pid" "$quarn_pid" big
proxy_pair "1 MiB POST, 32 conns" nginx "$qport" "$nport" "$nginx_pid" "$quarn_pid" upload
proxy_pair "h2c front 100x10" nginx "$qport" "$nport_h2c" "$nginx_pid" "$quarn_pid" h2c
if [ -z "$tls_skip" ]; then
  proxy_pair "h2 over TLS front 100x10" nginx quarn "$nport_tls" "$nginx_pid" "$quarn_tls_pid" h2tls
else
  echo "  h2 over TLS front 100x10: skipped, quarn refuses the TLS configuration ($tls_skip)"
fi
if [ "$have_haproxy" = 1 ]; then
  proxy_pair "small response, 100 conns" haproxy "$qport" "$hport" "$haproxy_pid" "$quarn_pid" small
  proxy_pair "100 KiB response, 100 conns" haproxy "$qport" "$hport" "$haproxy_pid" "$quarn_pid" big
  proxy_pair "1 MiB POST, 32 conns" haproxy "$qport" "$hport" "$haproxy_pid" "$quarn_pid" upload
  proxy_pair "h2c front 100x10" haproxy "$qport" "$hport_h2c" "$haproxy_pid" "$quarn_pid" h2c
  if [ -z "$tls_skip" ]; then
    proxy_pair "h2 over TLS front 100x10" haproxy quarn "$hport_tls" "$haproxy_pid" "$quarn_tls_pid" h2tls
  fi
else
  echo "  (haproxy not installed: scripts/setup adds it)"
fi
[ -n "$haproxy_pid" ] && kill "$haproxy_pid" 2>/dev/null || true
[ -n "$quarn_tls_pid" ] && kill "$quarn_tls_pid" 2>/dev/null || true
