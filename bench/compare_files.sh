#!/bin/sh
# Static files: `quarn run` with file_server against nginx serving the same folder
# (sendfile on, one worker per server CPU), same run, loopback, HTTP/1.1 keep-alive
# with wrk. Cases: requests per second for a 1 KiB and a 100 KiB file (100
# connections), throughput for a large file (LARGE_MB, 1 GiB by default, 4
# connections), a precompressed .gz sidecar of a 100 KiB HTML page, and on-the-fly
# gzip of that page at the same level on both sides (nginx gzip_comp_level = quarn's
# gzip level, GZIP_LEVEL).
#
#   sh bench/compare_files.sh [BUILD_DIR]   (env: DURATION=10s THREADS=<client CPUs> RUNS=1 LARGE_MB=1024 GZIP_LEVEL=5)
set -eu
. "$(dirname "$0")/lib.sh"
bench_setup compare_files "${1:-build}" wrk nginx gzip
quarn_bin="$build/quarn"
[ -x "$quarn_bin" ] || { echo "compare_files: $quarn_bin not built"; exit 1; }
duration="${DURATION:-10s}"
threads="${THREADS:-$client_cpus}"
runs="${RUNS:-1}"
large_mb="${LARGE_MB:-1024}"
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
# nginx's workers run as another user.
chmod 755 "$tmp"
chmod -R a+rX "$site"

qport="$(free_port)"
qport_gz="$(free_port)"
nport="$(free_port)"
nport_gz="$(free_port)"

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

wait_port "$qport"
wait_port "$qport_gz"
wait_port "$nport"
wait_port "$nport_gz"

# The client must get what was asked for: a quick check of each case on both servers.
check() {  # port path header want_encoding
  enc="$(curl -s -o /dev/null -D - -H "$3" "http://127.0.0.1:$1$2" | tr -d '\r' | awk -F': ' 'tolower($1)=="content-encoding" {print $2}')"
  [ "$enc" = "$4" ] || { echo "compare_files: $2 on port $1 came with Content-Encoding '$enc', want '$4'" >&2; curl -s -o /dev/null -D - -H "$3" "http://127.0.0.1:$1$2" >&2; cat "$tmp/quarn.log" >&2; exit 1; }
}
for p in "$qport" "$nport"; do check "$p" /static.html "Accept-Encoding: gzip" gzip; check "$p" /1k.txt "Accept-Encoding: identity" ""; done
for p in "$qport_gz" "$nport_gz"; do check "$p" /page.html "Accept-Encoding: gzip" gzip; done

# A server that went away mid-run makes empty figures: say so, with its log.
alive() {
  kill -0 "$quarn_pid" 2>/dev/null || { echo "compare_files: quarn exited:" >&2; tail -20 "$tmp/quarn.log" >&2; exit 1; }
}

rps_path() { $on_client wrk -t"$threads" -c100 -d"$duration" -H "$hdr" "http://127.0.0.1:$1$path" 2>/dev/null | awk '/Requests\/sec/ {print int($2)}'; }
# Throughput in MB/s (wrk's Transfer/sec, converted).
mbs_path() {
  $on_client wrk -t"$conns" -c"$conns" -d"$duration" "http://127.0.0.1:$1$path" 2>/dev/null |
    awk '/Transfer\/sec/ { v = $2; u = substr(v, length(v) - 1); n = v + 0;
      if (u == "GB") n *= 1024; else if (u == "KB") n /= 1024; else if (u != "MB") n /= 1048576; print int(n) }'
}

echo "Static files, HTTP/1.1 keep-alive, wrk -t$threads -d$duration, $cores server cores ($cpu_note), loopback"
# Server CPU per request as well: on a busy machine the request rates follow the
# share of their CPUs the servers get, the CPU each spends per request does not
# (for the large file: per MB).
cpu_q_pid="$quarn_pid" cpu_p_pid="$nginx_pid"
hdr="Accept-Encoding: identity"
path=/1k.txt
measure_pair "1 KiB file (100 conns)" nginx "$qport" "$nport" rps_path
alive
path=/100k.bin
measure_pair "100 KiB file (100 conns)" nginx "$qport" "$nport" rps_path
alive
hdr="Accept-Encoding: gzip"
path=/static.html
measure_pair "100 KiB .gz sidecar (100 conns)" nginx "$qport" "$nport" rps_path
alive
path=/page.html
measure_pair "100 KiB HTML, gzip -$level on the fly" nginx "$qport_gz" "$nport_gz" rps_path
alive
echo "  (large file: MB/s rather than req/s)"
conns=4
path=/large.bin
measure_pair "$large_mb MiB file (4 conns), MB/s" nginx "$qport" "$nport" mbs_path
alive
