#!/bin/sh
# basic_auth under load: `quarn run` with one bcrypt account (cost 10) against the same
# site without authentication, and against nginx auth_basic with the same hash in an
# htpasswd file (nginx checks the hash on every request; quarn's directive caches the
# result of a check under an HMAC of the credentials). wrk, 100 keep-alive connections,
# one user. Prints requests per second and the ratios.
#
#   sh bench/compare_basic_auth.sh [BUILD_DIR]   (env: DURATION=10s THREADS=<client CPUs> RUNS=1)
set -eu
. "$(dirname "$0")/lib.sh"
bench_setup compare_basic_auth "${1:-build}" wrk nginx htpasswd
quarn_bin="$build/quarn"
[ -x "$quarn_bin" ] || { echo "compare_basic_auth: $quarn_bin not built"; exit 1; }
duration="${DURATION:-10s}"
threads="${THREADS:-$client_cpus}"
runs="${RUNS:-1}"

qport="$(free_port)"
qport_open="$(free_port)"
nport="$(free_port)"
nport_open="$(free_port)"
hash="$(htpasswd -nbB -C 10 bench bench-secret | cut -d: -f2)"
printf 'bench:%s\n' "$hash" >"$tmp/htpasswd"
auth="Authorization: Basic $(printf 'bench:bench-secret' | base64)"

cat >"$tmp/Quarnfile" <<QF
{
	admin off
}

http://127.0.0.1:$qport {
	basic_auth {
		bench $hash
	}
	respond "Hello, world!"
}

http://127.0.0.1:$qport_open {
	respond "Hello, world!"
}
QF
$on_server "$quarn_bin" run --config "$tmp/Quarnfile" >/dev/null 2>"$tmp/quarn.log" &
quarn_pid=$!
start_nginx "  keepalive_timeout 300s;
  keepalive_requests 100000000;
  server {
    listen 127.0.0.1:$nport backlog=4096;
    location / { auth_basic \"bench\"; auth_basic_user_file $tmp/htpasswd; default_type text/plain; return 200 \"Hello, world!\"; }
  }
  server {
    listen 127.0.0.1:$nport_open backlog=4096;
    location / { default_type text/plain; return 200 \"Hello, world!\"; }
  }"
wait_port "$qport"
wait_port "$qport_open"
wait_port "$nport"
wait_port "$nport_open"

# Every request must be answered 200: a wrong setup would measure 401s.
for p in "$qport" "$nport"; do
  code="$(curl -s -o /dev/null -w '%{http_code}' -H "$auth" "http://127.0.0.1:$p/")"
  [ "$code" = 200 ] || { echo "compare_basic_auth: port $p answered $code" >&2; exit 1; }
done

wrk_auth() {  # port
  $on_client wrk -t"$threads" -c100 -d"$duration" -H "$auth" "http://127.0.0.1:$1/" 2>/dev/null |
    awk '/Requests\/sec/ {print int($2)}'
}

echo "basic_auth (bcrypt cost 10, one user) vs nginx auth_basic, $cores server cores ($cpu_note), loopback"
measure_pair "HTTP/1.1 100 conns, no auth" nginx "$qport_open" "$nport_open" wrk_auth
open_q="$last_q"
measure_pair "HTTP/1.1 100 conns, basic auth" nginx "$qport" "$nport" wrk_auth
auth_q="$last_q"
echo "  quarn with basic_auth / quarn without: $(ratio "$auth_q" "$open_q")"
