#!/bin/sh
# New TLS connections per second: quarn-bench-server against nginx configured alike
# (one worker per core, the same ECDSA P-256 certificate, ALPN http/1.1, neither
# session tickets nor a session cache), same run, loopback. Every request comes on a
# new connection ("Connection: close": wrk reconnects). wrk and h2load both try to
# resume their last session when they reconnect, so resumption is off on both
# servers: each connection costs a full handshake, which a client offering its
# session again checks first. Prints connections per second for TLS 1.3 and TLS 1.2,
# the server CPU time each connection took, and the ratio.
#
# Each figure is the median of ROUNDS short runs that alternate between the servers,
# so that load from elsewhere on the machine hits both alike.
#
#   sh bench/compare_tls.sh [BUILD_DIR]     (env: DURATION=5s ROUNDS=5 THREADS=<client CPUs> CONNS=64)
set -eu
. "$(dirname "$0")/lib.sh"
server_eighths=1  # a full handshake costs the client about three times what it costs the server
bench_setup compare_tls "${1:-build}" wrk nginx openssl
duration="${DURATION:-5s}"
rounds="${ROUNDS:-5}"
threads="${THREADS:-$client_cpus}"
conns="${CONNS:-64}"

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
  -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 \
  -keyout "$tmp/key.pem" -out "$tmp/cert.pem" 2>/dev/null

start_servers() {  # TLS version: 1.2 or 1.3
  qport="$(free_port)"
  nport="$(free_port)"
  $on_server "$server_bin" --addr "127.0.0.1:$qport" --tls-cert "$tmp/cert.pem" --tls-key "$tmp/key.pem" \
    --tls-version "$1" --alpn http/1.1 --no-tls-tickets 2>"$tmp/quarn.log" &
  quarn_pid=$!
  start_nginx "  ssl_certificate $tmp/cert.pem;
  ssl_certificate_key $tmp/key.pem;
  ssl_protocols TLSv$1;
  ssl_session_cache off;
  ssl_session_tickets off;
  server {
    listen 127.0.0.1:$nport ssl backlog=4096;
    location / { default_type text/plain; return 200 \"Hello, world!\n\"; }
  }"
  wait_port "$qport"
  wait_port "$nport"
}

# port -> "<TLS version> <how many of 3 reconnections with the first session resumed it>"
resumed() {
  /usr/bin/python3 - "$1" <<'PY'
import socket, ssl, sys
ctx = ssl.create_default_context()
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
def get(port, session=None):
    with socket.create_connection(("127.0.0.1", port), 5) as raw:
        with ctx.wrap_socket(raw, server_hostname="localhost", session=session) as s:
            s.sendall(b"GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
            while s.recv(4096):  # TLS 1.3 tickets come after the handshake
                pass
            return s.session, s.session_reused, s.version()
port = int(sys.argv[1])
session, _, version = get(port)
print(version.replace("TLSv", ""), sum(get(port, session)[1] for _ in range(3)))
PY
}

# CPU time (clock ticks) of a process tree: nginx's master and workers, quarn's one process.
cpu_tree() {
  total=0
  for p in "$1" $(pgrep -P "$1" 2>/dev/null || true); do
    t="$(awk '{print $14 + $15}' "/proc/$p/stat" 2>/dev/null || echo 0)"
    total=$((total + ${t:-0}))
  done
  echo "$total"
}

# port pid -> "connections/s CPU-microseconds-per-connection": the rate is bound by
# the client's own handshakes as much as by the server, the CPU cost is the server's.
cps() {
  before="$(cpu_tree "$2")"
  out="$($on_client wrk -t"$threads" -c"$conns" -d"$duration" -H 'Connection: close' "https://127.0.0.1:$1/" 2>/dev/null || true)"
  after="$(cpu_tree "$2")"
  echo "$out" | awk -v ticks=$((after - before)) -v hz="$(getconf CLK_TCK)" '
    /requests in/ { n = $1 }
    /Requests\/sec/ { r = int($2) }
    END { printf "%d %d\n", r, (n > 0 ? ticks * 1e6 / hz / n : 0) }'
}

median() { sort -n | awk '{ v[NR] = $1 } END { if (NR == 0) print 0; else print v[int((NR + 1) / 2)] }'; }

echo "New TLS connections (full handshake, one request each), ECDSA P-256, wrk -t$threads -c$conns, median of $rounds x $duration, $cores server cores ($cpu_note), loopback"
for version in 1.3 1.2; do
  start_servers "$version"
  # Neither server may resume a session that a client offers again.
  qcheck="$(resumed "$qport")"
  ncheck="$(resumed "$nport")"
  if [ "$qcheck" != "$version 0" ] || [ "$ncheck" != "$version 0" ]; then
    echo "compare_tls: TLS $version check (version, resumed of 3): quarn '$qcheck', nginx '$ncheck'; not measuring" >&2
    stop_servers
    continue
  fi
  # Warm both up, then alternate which goes first.
  $on_client wrk -t"$threads" -c"$conns" -d2s -H 'Connection: close' "https://127.0.0.1:$qport/" >/dev/null 2>&1 || true
  $on_client wrk -t"$threads" -c"$conns" -d2s -H 'Connection: close' "https://127.0.0.1:$nport/" >/dev/null 2>&1 || true
  : >"$tmp/quarn.runs"
  : >"$tmp/nginx.runs"
  i=0
  while [ $i -lt "$rounds" ]; do
    if [ $((i % 2)) -eq 0 ]; then
      cps "$qport" "$quarn_pid" >>"$tmp/quarn.runs"
      cps "$nport" "$nginx_pid" >>"$tmp/nginx.runs"
    else
      cps "$nport" "$nginx_pid" >>"$tmp/nginx.runs"
      cps "$qport" "$quarn_pid" >>"$tmp/quarn.runs"
    fi
    i=$((i + 1))
  done
  q="$(cut -d' ' -f1 "$tmp/quarn.runs" | median)"
  qcpu="$(cut -d' ' -f2 "$tmp/quarn.runs" | median)"
  n="$(cut -d' ' -f1 "$tmp/nginx.runs" | median)"
  ncpu="$(cut -d' ' -f2 "$tmp/nginx.runs" | median)"
  printf '  TLS %s: quarn %6s conn/s (%4s us CPU each)   nginx %6s conn/s (%4s us CPU each)   ratio %s\n' \
    "$version" "$q" "$qcpu" "$n" "$ncpu" "$(ratio "$q" "$n")"
  stop_servers
done
