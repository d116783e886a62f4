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
# nginx serves a file: its "return" runs before the access phase, so auth_basic
# would never be asked.
mkdir -p "$tmp/www"
printf 'Hello, world!' >"$tmp/www/index.html"
# nginx's workers may run as another user.
chmod 755 "$tmp" "$tmp/www"
chmod 644 "$tmp/htpasswd" "$tmp/www/index.html"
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
    location / { auth_basic \"bench\"; auth_basic_user_file $tmp/htpasswd; root $tmp/www; }
  }
  server {
    listen 127.0.0.1:$nport_open backlog=4096;
    location / { root $tmp/www; }
  }"
wait_port "$qport"
wait_port "$qport_open"
wait_port "$nport"
wait_port "$nport_open"

# The right password gets 200 and a wrong one 401 on both: a wrong setup would
# measure 401s, or no check at all.
for p in "$qport" "$nport"; do
  code="$(curl -s -o /dev/null -w '%{http_code}' -H "$auth" "http://127.0.0.1:$p/")"
  [ "$code" = 200 ] || { echo "compare_basic_auth: port $p answered $code" >&2; exit 1; }
  code="$(curl -s -o /dev/null -w '%{http_code}' -u bench:wrong "http://127.0.0.1:$p/")"
  [ "$code" = 401 ] || { echo "compare_basic_auth: port $p answered $code to a wrong password" >&2; exit 1; }
done

wrk_auth() {  # port
  $on_client wrk -t"$threads" -c100 -d"$duration" -H "$auth" "http://127.0.0.1:$1/" 2>/dev/null |
    awk '/Requests\/sec/ {print int($2)}'
}

echo "basic_auth (bcrypt cost 10, one user) vs nginx auth_basic, $cores server cores ($cpu_note), loopback"
# nginx's workers go on hashing for queued requests after a run against auth_basic
# ends, which would slow whatever is measured next: that run comes last.
wrk_auth "$qport_open" >/dev/null
wrk_auth "$qport" >/dev/null
run=1
while [ "$run" -le "$runs" ]; do
  q_open="$(wrk_auth "$qport_open")"
  q_auth="$(wrk_auth "$qport")"
  n_open="$(wrk_auth "$nport_open")"
  n_auth="$(wrk_auth "$nport")"
  printf '  %-34s quarn %8s req/s   nginx %8s req/s   ratio %s\n' "HTTP/1.1 100 conns, no auth" "$q_open" "$n_open" \
    "$(ratio "$q_open" "$n_open")"
  printf '  %-34s quarn %8s req/s   nginx %8s req/s   ratio %s\n' "HTTP/1.1 100 conns, basic auth" "$q_auth" "$n_auth" \
    "$(ratio "$q_auth" "$n_auth")"
  echo "  quarn with basic_auth / quarn without: $(ratio "$q_auth" "$q_open")"
  run=$((run + 1))
  if [ "$run" -le "$runs" ]; then sleep 5; fi
done
