#!/bin/sh
# Static files: `quarn run` with file_server against nginx (sendfile on, one worker
# per server CPU) and h2o (one thread per server CPU) serving the same folder, same
# run, same CPUs, loopback, HTTP/1.1 keep-alive with wrk, no access logs. Cases:
# requests per second for a 1 KiB and a 100 KiB file (100 connections), throughput
# for a large file (LARGE_MB, 1 GiB by default, LARGE_CONNS connections: one per
# client CPU by default, so that the servers rather than the client bound it), a
# precompressed .gz sidecar of a 100 KiB HTML page, and on-the-fly gzip of that page at the same level
# on every side (nginx gzip_comp_level = h2o's gzip quality = quarn's gzip level,
# GZIP_LEVEL). Each case prints quarn against nginx, against h2o, and its ratio to
# the better of the two (the smaller of the two ratios). Without h2o installed, the
# comparison is with nginx alone.
#
#   sh bench/compare_files.sh [BUILD_DIR]   (env: DURATION=10s THREADS=<client CPUs> RUNS=1 LARGE_MB=1024 LARGE_CONNS=<client CPUs> GZIP_LEVEL=5)
set -eu
. "$(dirname "$0")/lib.sh"
bench_setup compare_files "${1:-build}" wrk nginx gzip
quarn_bin="$build/quarn"
[ -x "$quarn_bin" ] || { echo "compare_files: $quarn_bin not built"; exit 1; }
duration="${DURATION:-10s}"
threads="${THREADS:-$client_cpus}"
runs="${RUNS:-1}"
large_mb="${LARGE_MB:-1024}"
large_conns="${LARGE_CONNS:-$threads}"
level="${GZIP_LEVEL:-5}"

site="$tmp/site"
mkdir -p "$site"
head -c 1024 /dev/urandom | base64 -w 0 | head -c 1024 >"$site/1k.txt"
head -c 102400 /dev/urandom | base64 -w 0 | head -c 102400 >"$site/100k.bin"
dd if=/dev/urandom of="$site/large.bin" bs=1M count="$large_mb" status=none
# An HTML page that compresses as real pages do (repeated markup, varied text).
/usr/bin/python3 - "$site/page.html" <<'PY'
import random, sys
random.seed(7)
words = "static file server benchmark page content quarn nginx compress gzip html body table row cell".split()
out = ["<!doctype html><html><head><title>bench</title></head><body><table>"]
size = 0
while size < 102400:
    row = "<tr><td class=\"c%d\">%s</td><td>%d</td></tr>\n" % (random.randint(0, 9), " ".join(random.choice(words) for _ in range(8)), random.randint(0, 10**6))
    out.append(row)
    size += len(row)
out.append("</table></body></html>\n")
open(sys.argv[1], "w").write("".join(out)[:102400])
PY
cp "$site/page.html" "$site/static.html"
gzip -k -"$level" "$site/static.html"
# nginx's workers and h2o run as another user.
chmod 755 "$tmp"
chmod -R a+rX "$site"

qport="$(free_port)"
qport_gz="$(free_port)"
nport="$(free_port)"
nport_gz="$(free_port)"
have_h2o=1
command -v h2o >/dev/null 2>&1 || { have_h2o=0; echo "compare_files: h2o is not installed (scripts/setup): skipping h2o, comparing with nginx alone"; }
if [ "$have_h2o" = 1 ]; then
  hport="$(free_port)"
  hport_gz="$(free_port)"
fi

cat >"$tmp/quarn.json" <<JSON
{
  "admin": {"disabled": true, "config": {"persist": false}},
  "logging": {"logs": {"default": {"level": "WARN"}}},
  "apps": {"http": {"servers": {
    "files": {"listen": ["127.0.0.1:$qport"], "routes": [{"handle": [
      {"handler": "file_server", "root": "$site",
       "precompressed": {"gzip": {}}, "precompressed_order": ["gzip"]}]}]},
    "gzip": {"listen": ["127.0.0.1:$qport_gz"], "routes": [{"handle": [
      {"handler": "encode", "encodings": {"gzip": {"level": $level}}},
      {"handler": "file_server", "root": "$site"}]}]}
  }}}
}
JSON
$on_server "$quarn_bin" run --config "$tmp/quarn.json" 2>"$tmp/quarn.log" &
quarn_pid=$!

start_nginx "  sendfile on;
  tcp_nopush on;
  keepalive_timeout 300s;
  keepalive_requests 100000000;
  etag on;
  server {
    listen 127.0.0.1:$nport backlog=4096;
    root $site;
    gzip_static on;
  }
  server {
    listen 127.0.0.1:$nport_gz backlog=4096;
    root $site;
    gzip on;
    gzip_comp_level $level;
    gzip_min_length 512;
    gzip_types text/html;
  }"

# h2o's names: file.send-compressed serves the .gz sidecar, compress with a
# mapping gives gzip's quality (zlib's level), compress-minimum-size is nginx's
# gzip_min_length.
if [ "$have_h2o" = 1 ]; then
  start_h2o "  \"127.0.0.1:$hport\":
    listen:
      host: 127.0.0.1
      port: $hport
    paths:
      /:
        file.dir: $site
        file.send-compressed: ON
  \"127.0.0.1:$hport_gz\":
    listen:
      host: 127.0.0.1
      port: $hport_gz
    paths:
      /:
        file.dir: $site
        compress:
          gzip: $level
        compress-minimum-size: 512"
fi

wait_port "$qport"
wait_port "$qport_gz"
wait_port "$nport"
wait_port "$nport_gz"
if [ "$have_h2o" = 1 ]; then
  wait_port "$hport"
  wait_port "$hport_gz"
fi

# The client must get what was asked for: a quick check of each case on both servers.
check() {  # port path header want_encoding
  enc="$(curl -s -o /dev/null -D - -H "$3" "http://127.0.0.1:$1$2" | tr -d '\r' | awk -F': ' 'tolower($1)=="content-encoding" {print $2}')"
  [ "$enc" = "$4" ] || {
    server=quarn log="$tmp/quarn.log"
    case "$1" in "$nport" | "$nport_gz") server=nginx log="$tmp/nginx/logs/error.log" ;; "${hport:-}" | "${hport_gz:-}") server=h2o log="$tmp/h2o/error.log" ;; esac
    echo "compare_files: $server: $2 on port $1 came with Content-Encoding '$enc', want '$4'" >&2
    curl -s -o /dev/null -D - -H "$3" "http://127.0.0.1:$1$2" >&2
    cat "$log" >&2
    exit 1
  }
}
for p in "$qport" "$nport" ${hport:-}; do check "$p" /static.html "Accept-Encoding: gzip" gzip; check "$p" /1k.txt "Accept-Encoding: identity" ""; done
for p in "$qport_gz" "$nport_gz" ${hport_gz:-}; do check "$p" /page.html "Accept-Encoding: gzip" gzip; done

# A server that went away mid-run makes empty figures: say so, with its log.
alive() {
  kill -0 "$quarn_pid" 2>/dev/null || { echo "compare_files: quarn exited:" >&2; tail -20 "$tmp/quarn.log" >&2; exit 1; }
  kill -0 "$nginx_pid" 2>/dev/null || { echo "compare_files: nginx exited:" >&2; tail -20 "$tmp/nginx/logs/error.log" "$tmp/nginx/stderr" >&2; exit 1; }
  [ -z "$h2o_pid" ] || kill -0 "$h2o_pid" 2>/dev/null || { echo "compare_files: h2o exited:" >&2; tail -20 "$tmp/h2o/error.log" "$tmp/h2o/stderr" >&2; exit 1; }
}

rps_path() { $on_client wrk -t"$threads" -c100 -d"$duration" -H "$hdr" "http://127.0.0.1:$1$path" 2>/dev/null | awk '/Requests\/sec/ {print int($2)}'; }
# Throughput in MB/s (wrk's Transfer/sec, converted). With one wrk thread per
# connection the client's receiving bounds this figure, and what that costs the
# client depends on how the server sends (zero-copy pages or copied buffers): the
# client's CPU time and the megabytes it read are added up per port in
# $tmp/client.PORT, for client_cpu_per_gb.
mbs_path() {
  out="$($on_client $client_time wrk -t"$conns" -c"$conns" -d"$duration" "http://127.0.0.1:$1$path" 2>"$tmp/client.time")"
  mbs="$(printf '%s\n' "$out" | awk '/Transfer\/sec/ { v = $2; u = substr(v, length(v) - 1); n = v + 0;
      if (u == "GB") n *= 1024; else if (u == "KB") n /= 1024; else if (u != "MB") n /= 1048576; print int(n) }')"
  if [ -n "$client_time" ]; then
    cpu="$(tail -1 "$tmp/client.time" | tr _ " ")"
    mb="$(printf '%s\n' "$out" | awk '/ read$/ { v = $(NF - 1); u = substr(v, length(v) - 1); n = v + 0;
      if (u == "GB") n *= 1024; else if (u == "KB") n /= 1024; else if (u != "MB") n /= 1048576; print n }')"
    echo "$cpu ${mb:-0}" >>"$tmp/client.$1"
  fi
  echo "$mbs"
}
# client_cpu_per_gb PORT: the client's CPU seconds per GiB read from PORT so far.
client_cpu_per_gb() {
  [ -s "$tmp/client.$1" ] || { echo "n/a"; return; }
  awk '{ cpu += $1 + $2; mb += $3 } END { if (mb > 0) printf "%.2f", cpu * 1024 / mb; else print "n/a" }' "$tmp/client.$1"
}
client_time=""
[ -x /usr/bin/time ] && client_time="/usr/bin/time -f %U_%S"

echo "Static files, HTTP/1.1 keep-alive, wrk -t$threads -d$duration, $cores server cores ($cpu_note), loopback"
# Server CPU per request as well: on a busy machine the request rates follow the
# share of their CPUs the servers get, the CPU each spends per request does not
# (for the large file: per MB).
#
# measure_case LABEL QUARN_PORT NGINX_PORT H2O_PORT CMD: quarn against nginx, then
# against h2o (each pair in turn, so that both ratios compare figures taken side by
# side), then quarn's ratio to the better peer: the smaller of the two median ratios,
# and for the CPU the smaller of the two peer/quarn CPU medians.
measure_case() {
  case_label="$1" case_q="$2" case_n="$3" case_h="$4"
  shift 4
  cpu_q_pid="$quarn_pid" cpu_p_pid="$nginx_pid"
  measure_pair "$case_label" nginx "$case_q" "$case_n" "$@"
  alive
  vs_nginx="$(median_of $ratios)" cpu_nginx="$(median_of $cpu_ratios)"
  if [ "$have_h2o" != 1 ]; then
    printf '  %-34s quarn/better (nginx, no h2o) %s   CPU per request better/quarn %s\n' "$case_label" "$vs_nginx" "$cpu_nginx"
    return
  fi
  cpu_p_pid="$h2o_pid"
  measure_pair "$case_label" h2o "$case_q" "$case_h" "$@"
  alive
  vs_h2o="$(median_of $ratios)" cpu_h2o="$(median_of $cpu_ratios)"
  better="$(awk -v n="$vs_nginx" -v h="$vs_h2o" 'BEGIN { print (h + 0 < n + 0) ? "h2o" : "nginx" }')"
  if [ "$better" = h2o ]; then vs_better="$vs_h2o"; else vs_better="$vs_nginx"; fi
  cpu_better="$(awk -v n="$cpu_nginx" -v h="$cpu_h2o" 'BEGIN { if (n == "n/a") print h; else if (h == "n/a") print n; else print (h + 0 < n + 0) ? h : n }')"
  printf '  %-34s quarn/nginx %s   quarn/h2o %s   quarn/better (%s) %s   CPU per request better/quarn %s\n' \
    "$case_label" "$vs_nginx" "$vs_h2o" "$better" "$vs_better" "$cpu_better"
}

hdr="Accept-Encoding: identity"
path=/1k.txt
measure_case "1 KiB file (100 conns)" "$qport" "$nport" "${hport:-}" rps_path
path=/100k.bin
measure_case "100 KiB file (100 conns)" "$qport" "$nport" "${hport:-}" rps_path
hdr="Accept-Encoding: gzip"
path=/static.html
measure_case "100 KiB .gz sidecar (100 conns)" "$qport" "$nport" "${hport:-}" rps_path
path=/page.html
measure_case "100 KiB HTML, gzip -$level on the fly" "$qport_gz" "$nport_gz" "${hport_gz:-}" rps_path
echo "  (large file: MB/s rather than req/s)"
# With few connections (one wrk thread each, reading 8 KiB at a time) the client's
# receiving bounds the figure, and it then measures the client's cost of reading
# zero-copy pages against copied buffers rather than the servers: one connection
# per client CPU keeps the servers the bottleneck.
conns="$large_conns"
path=/large.bin
measure_case "$large_mb MiB file ($conns conns), MB/s" "$qport" "$nport" "${hport:-}" mbs_path
if [ -n "$client_time" ]; then
  printf '  %-34s client CPU s per GiB read: quarn %s   nginx %s' "" "$(client_cpu_per_gb "$qport")" "$(client_cpu_per_gb "$nport")"
  [ "$have_h2o" = 1 ] && printf '   h2o %s' "$(client_cpu_per_gb "$hport")"
  echo
fi
