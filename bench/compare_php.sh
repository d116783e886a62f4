#!/bin/sh
# PHP over FastCGI: `quarn run` with a reverse_proxy route on the fastcgi transport
# against nginx's fastcgi_pass, both in front of the same php-fpm pool (TCP on
# loopback, a static pool of workers), same run. Cases: hello.php (a 13-byte body),
# hello.php through a Quarnfile site's `php_fastcgi` (its file matchers and rewrite
# included) against nginx without and with the usual try_files checks, and a 64 KiB
# body from PHP (wrk, 64 connections). Prints requests per
# second, quarn's ratio to nginx and each proxy's CPU time per request.
#
#   sh bench/compare_php.sh [BUILD_DIR]   (env: DURATION=10s THREADS=<client CPUs> RUNS=1 FPM_WORKERS=<2 x server CPUs>)
set -eu
. "$(dirname "$0")/lib.sh"
bench_setup compare_php "${1:-build}" wrk nginx
fpm_pid=""
site_pid=""
trap 'kill ${site_pid:-} ${fpm_pid:-} 2>/dev/null || true; cleanup' EXIT INT TERM
quarn_bin="$build/quarn"
[ -x "$quarn_bin" ] || { echo "compare_php: $quarn_bin not built"; exit 1; }
fpm=""
for p in /usr/sbin/php-fpm8.2 /usr/sbin/php-fpm; do [ -x "$p" ] && fpm="$p" && break; done
[ -n "$fpm" ] || { echo "compare_php: php-fpm is not installed (scripts/setup)"; exit 1; }
duration="${DURATION:-10s}"
threads="${THREADS:-$client_cpus}"
runs="${RUNS:-1}"
workers="${FPM_WORKERS:-$((cores * 2))}"

fpm_port="$(free_port)"
qport="$(free_port)"
fport="$(free_port)"
nport="$(free_port)"
nfport="$(free_port)"
mkdir -p "$tmp/www"
printf '<?php echo "Hello, world!\\n";\n' >"$tmp/www/hello.php"
printf '<?php echo str_repeat("x", 65536);\n' >"$tmp/www/big.php"
# nginx's workers (nobody when started as root) look for the scripts themselves.
chmod 755 "$tmp" "$tmp/www"
chmod 644 "$tmp/www/hello.php" "$tmp/www/big.php"

user=""
[ "$(id -u)" = 0 ] && user="user = root
group = root"
cat >"$tmp/fpm.conf" <<CONF
[global]
error_log = $tmp/fpm.log
pid = $tmp/fpm.pid
daemonize = no
[bench]
listen = 127.0.0.1:$fpm_port
listen.backlog = 4096
$user
pm = static
pm.max_children = $workers
pm.max_requests = 0
CONF
# php-fpm shares the server CPUs with the proxy under test, as it would in production.
$on_server "$fpm" -F -n -R -y "$tmp/fpm.conf" -p "$tmp" >/dev/null 2>&1 &
fpm_pid=$!

start_nginx "  keepalive_timeout 300s;
  keepalive_requests 100000000;
  upstream php { server 127.0.0.1:$fpm_port; }
  server {
    listen 127.0.0.1:$nport backlog=4096;
    root $tmp/www;
    location ~ \\.php(/|\$) {
      fastcgi_split_path_info ^(.+?\\.php)(/.*)\$;
      fastcgi_pass php;
      include /etc/nginx/fastcgi_params;
      fastcgi_param SCRIPT_FILENAME \$document_root\$fastcgi_script_name;
      fastcgi_param PATH_INFO \$fastcgi_path_info;
    }
  }
  # The same site with the file checks nginx users write for PHP (what php_fastcgi
  # does too): a script must exist, other paths fall back to index.php.
  server {
    listen 127.0.0.1:$nfport backlog=4096;
    root $tmp/www;
    index index.php;
    location / {
      try_files \$uri \$uri/ /index.php?\$query_string;
    }
    location ~ \\.php(/|\$) {
      fastcgi_split_path_info ^(.+?\\.php)(/.*)\$;
      set \$path_info \$fastcgi_path_info;
      try_files \$fastcgi_script_name =404;
      fastcgi_pass php;
      include /etc/nginx/fastcgi_params;
      fastcgi_param SCRIPT_FILENAME \$document_root\$fastcgi_script_name;
      fastcgi_param PATH_INFO \$path_info;
    }
  }"

cat >"$tmp/php.json" <<JSON
{
  "admin": {"disabled": true},
  "logging": {"logs": {"default": {"level": "WARN"}}},
  "apps": {"http": {"servers": {"bench": {
    "listen": ["127.0.0.1:$qport"],
    "routes": [{"match": [{"path": ["*.php"]}], "handle": [{"handler": "reverse_proxy",
      "upstreams": [{"dial": "127.0.0.1:$fpm_port"}],
      "transport": {"protocol": "fastcgi", "root": "$tmp/www", "split_path": [".php"]}}]}]
  }}}}
}
JSON
$on_server "$quarn_bin" run --config "$tmp/php.json" >/dev/null 2>"$tmp/quarn.log" &
quarn_pid=$!

# The same site as users write it.
cat >"$tmp/Quarnfile" <<QF
{
	admin off
	log {
		level WARN
	}
}
http://:$fport {
	bind 127.0.0.1
	root * $tmp/www
	php_fastcgi 127.0.0.1:$fpm_port
}
QF
$on_server "$quarn_bin" run --config "$tmp/Quarnfile" --adapter quarnfile >/dev/null 2>"$tmp/quarn_site.log" &
site_pid=$!

wait_port "$fpm_port"
wait_port "$qport"
wait_port "$fport"
wait_port "$nport"
wait_port "$nfport"
for p in "$qport" "$fport" "$nport" "$nfport"; do
  curl -sf "http://127.0.0.1:$p/hello.php" | grep -q Hello || { echo "compare_php: server on $p does not reach php-fpm"; exit 1; }
done

echo "compare_php: $cpu_note; php-fpm: $workers static workers"
# The proxies' own CPU per request (php-fpm's is not counted on either side).
cpu_q_pid="$quarn_pid"
cpu_p_pid="$nginx_pid"
hello() { wrk_rps "$1" 64 /hello.php; }
big() { wrk_rps "$1" 64 /big.php; }
measure_pair "hello.php" nginx "$qport" "$nport" hello
cpu_q_pid="$site_pid"
measure_pair "hello.php (php_fastcgi)" nginx "$fport" "$nport" hello
measure_pair "hello.php (php_fastcgi, try_files)" nginx "$fport" "$nfport" hello
cpu_q_pid="$quarn_pid"
measure_pair "64 KiB from PHP" nginx "$qport" "$nport" big
kill "$site_pid" "$fpm_pid" 2>/dev/null || true
