# Shared by the compare_*.sh benchmarks (sourced, not run): paths, tool checks,
# a temporary directory, free ports, waiting for a server, and stopping the
# servers on exit.

# The client tool and the servers run on separate CPUs, so that the figures
# compare the servers rather than how the scheduler mixes them with the load
# generator. The server gets server_eighths of every 8 CPUs (at least one) and
# the client the rest, enough for the server under test to be the bottleneck:
# on loopback the client spends about as much CPU per request as the server
# (3 of 8 for the server), and for a full TLS handshake about three times as
# much (1 of 8). The server runs one worker per CPU of its share (nginx's
# worker_processes, quarn's event loops, which follow the affinity).
# SPLIT_CPUS=0: everything shares every CPU (one worker per CPU).
server_eighths=3
split_cpus() {
  cpus="$(/usr/bin/python3 -c 'import os; print(" ".join(map(str, sorted(os.sched_getaffinity(0)))))')"
  n="$(echo $cpus | wc -w)"
  on_client=""
  on_server=""
  cores="$n"
  client_cpus="$n"
  if [ "${SPLIT_CPUS:-1}" != 0 ] && [ "$n" -ge 2 ] && command -v taskset >/dev/null 2>&1; then
    cores=$((n * server_eighths / 8))
    [ "$cores" -ge 1 ] || cores=1
    client_cpus=$((n - cores))
    client_list="$(echo $cpus | tr ' ' '\n' | head -n "$client_cpus" | paste -sd, -)"
    server_list="$(echo $cpus | tr ' ' '\n' | tail -n "$cores" | paste -sd, -)"
    on_client="taskset -c $client_list"
    on_server="taskset -c $server_list"
    cpu_note="client on CPUs $client_list, servers on CPUs $server_list"
  else
    cpu_note="client and servers share $n CPUs"
  fi
}

# bench_setup NAME BUILD_DIR TOOL... : sets name, build, src, server_bin, tmp,
# cores (the server's CPUs), client_cpus, on_client/on_server (command
# prefixes), cpu_note.
bench_setup() {
  name="$1"
  build="${2:-build}"
  shift 2
  src="$(cd "$(dirname "$0")/.." && pwd)"
  case "$build" in /*) ;; *) build="$src/$build" ;; esac
  server_bin="$build/bench/quarn-bench-server"
  split_cpus
  for tool in "$@"; do
    command -v "$tool" >/dev/null 2>&1 || { echo "$name: $tool is not installed (scripts/setup)"; exit 1; }
  done
  [ -x "$server_bin" ] || { echo "$name: $server_bin not built"; exit 1; }
  tmp="$(mktemp -d)"
  quarn_pid=""
  nginx_pid=""
  upstream_nginx_pid=""
  h2o_pid=""
  trap cleanup EXIT INT TERM
}

stop_servers() {
  [ -n "$quarn_pid" ] && kill "$quarn_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  [ -n "${upstream_nginx_pid:-}" ] && kill "$upstream_nginx_pid" 2>/dev/null || true
  [ -n "${h2o_pid:-}" ] && kill "$h2o_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  quarn_pid=""
  nginx_pid=""
  upstream_nginx_pid=""
  h2o_pid=""
}

cleanup() {
  stop_servers
  rm -rf "$tmp"
}

free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

wait_port() {
  i=0
  while ! /usr/bin/python3 -c "import socket,sys; socket.create_connection(('127.0.0.1',$1),0.2)" 2>/dev/null; do
    i=$((i + 1))
    [ $i -gt 100 ] && { echo "$name: server on port $1 did not start"; exit 1; }
    sleep 0.05
  done
}

# start_nginx DIRECTIVES: starts nginx configured like every benchmark's (one
# worker per server CPU, access log off, its files in $tmp/nginx) with
# DIRECTIVES added to its http block; sets nginx_pid.
start_nginx() {
  nginx_instance "$tmp/nginx" "$on_server" "$cores" "$1"
  nginx_pid=$!
}

# start_upstream_nginx CPU_LIST DIRECTIVES: a second nginx, configured the same
# way but with its own master, workers (one per CPU of CPU_LIST, pinned there)
# and files ($tmp/nginx_up), for benchmarks whose upstream must not share a
# process or CPUs with the servers under test; sets upstream_nginx_pid.
start_upstream_nginx() {
  nginx_instance "$tmp/nginx_up" "taskset -c $1" "$(echo "$1" | tr , '\n' | wc -l)" "$2"
  upstream_nginx_pid=$!
}

# nginx_instance DIR PREFIX WORKERS DIRECTIVES: starts it in the background.
nginx_instance() {
  rm -rf "$1"
  mkdir -p "$1/logs"
  # "access_log off" cancels every access_log of its level: only without one of
  # the caller's.
  case "$4" in
    *access_log*) nginx_access_off="" ;;
    *) nginx_access_off="access_log off;" ;;
  esac
  cat >"$1/nginx.conf" <<CONF
worker_processes $3;
error_log $1/logs/error.log error;
pid $1/nginx.pid;
events { worker_connections 20000; multi_accept on; }
http {
  $nginx_access_off
  client_body_temp_path $1/body;
  proxy_temp_path $1/proxy;
  fastcgi_temp_path $1/fastcgi;
  uwsgi_temp_path $1/uwsgi;
  scgi_temp_path $1/scgi;
$4
}
CONF
  $2 nginx -p "$1" -c "$1/nginx.conf" -g 'daemon off;' 2>"$1/stderr" &
}

# start_h2o HOSTS: starts h2o configured like nginx above (one worker thread per
# server CPU, no access log since none is configured, its files in $tmp/h2o) with
# HOSTS, the YAML of its "hosts" mapping (each with its own listen), added at the
# end; sets h2o_pid. Started as root, h2o handles requests as nobody, so the
# files it serves must be readable by all.
start_h2o() {
  rm -rf "$tmp/h2o"
  mkdir -p "$tmp/h2o"
  cat >"$tmp/h2o/h2o.conf" <<CONF
num-threads: $cores
max-connections: 20000
error-log: $tmp/h2o/error.log
hosts:
$1
CONF
  $on_server h2o -c "$tmp/h2o/h2o.conf" 2>"$tmp/h2o/stderr" &
  h2o_pid=$!
}

ratio() {  # a b -> a / b with two decimals
  awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'
}

# Resident memory of a process tree (kB): nginx's master and workers, quarn's one process.
rss_tree() {
  total=0
  for p in "$1" $(pgrep -P "$1" 2>/dev/null || true); do
    kb="$(awk '/^VmRSS:/ {print $2}' "/proc/$p/status" 2>/dev/null || echo 0)"
    total=$((total + ${kb:-0}))
  done
  echo "$total"
}

idle_cost() {  # port pid mode -> kB added by $idle_conns idle connections (mode http1 or h2c)
  before="$(rss_tree "$2")"
  /usr/bin/python3 "$src/bench/tools/idle_conns.py" "$1" "$idle_conns" "$tmp/ready.$1" "$3" &
  client=$!
  i=0
  while [ ! -e "$tmp/ready.$1" ]; do
    i=$((i + 1))
    if [ $i -gt 1200 ] || ! kill -0 "$client" 2>/dev/null; then echo "$name: idle client failed" >&2; break; fi
    sleep 0.1
  done
  sleep 2
  after="$(rss_tree "$2")"
  kill "$client" 2>/dev/null || true
  wait "$client" 2>/dev/null || true
  echo $((after - before))
}


# Requests per second of wrk (HTTP/1.1 keep-alive) on 127.0.0.1:PORT with CONNS
# connections for $duration with $threads threads.
wrk_rps() {  # port conns [path]
  $on_client wrk -t"$threads" -c"$2" -d"$duration" "http://127.0.0.1:$1${3:-/}" 2>/dev/null |
    awk '/Requests\/sec/ {print int($2)}'
}

# Requests per second of h2load, 100 connections x 10 streams, $requests requests;
# fails the run unless every request succeeded.
h2load_rps() {  # url
  out="$($on_client h2load -n "$requests" -c 100 -m 10 -t "$threads" "$1" 2>&1)"
  ok="$(printf '%s\n' "$out" | sed -n 's/.* \([0-9]*\) succeeded.*/\1/p')"
  if [ "$ok" != "$requests" ]; then
    printf '%s\n' "$out" >&2
    echo "$name: not every request to $1 succeeded" >&2
    exit 1
  fi
  printf '%s\n' "$out" | sed -n 's/.*finished in [^,]*, \([0-9.]*\) req\/s.*/\1/p' | awk '{print int($1)}'
}

# CPU time (user + system, clock ticks) a process and its child processes (nginx's
# workers) have used so far.
cpu_ticks() {  # pid
  ticks=0
  for cpu_pid in "$1" $(pgrep -P "$1" 2>/dev/null || true); do
    # Fields after the command name, which is in parentheses: utime is the 12th, stime the 13th.
    used="$(sed 's/.*) //' "/proc/$cpu_pid/stat" 2>/dev/null | awk '{print $12 + $13}')"
    ticks=$((ticks + ${used:-0}))
  done
  echo "$ticks"
}

now_ms() { date +%s%3N; }

# Microseconds of server CPU per request: ticks used over a run of ms milliseconds at rps.
cpu_per_request() {  # ticks ms rps
  awk -v t="$1" -v ms="$2" -v r="$3" -v hz="$(getconf CLK_TCK)" \
    'BEGIN { n = r * ms / 1000; if (n > 0) printf "%.1f", t * 1e6 / hz / n; else print "n/a" }'
}

median_of() {  # values...
  echo "$@" | tr ' ' '\n' | grep -v '^n/a$' | sort -n |
    awk '{ v[NR] = $1 } END { if (NR == 0) print "n/a"; else print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# measure_pair LABEL PEER QUARN_TARGET PEER_TARGET CMD...: warms both up, then runs
# "CMD TARGET" against quarn and the peer $runs times, alternating which goes
# first; prints each pair and ratio (and the median ratio over several runs).
# Leaves quarn's last figure in $last_q.
#
# With cpu_q_pid and cpu_p_pid set (the two servers' processes), also prints the
# server CPU time each spent per request, and the peer's over quarn's (above 1:
# quarn needs less CPU per request). On a machine that other work keeps busy, the
# servers get unequal shares of their CPUs and the request rates say more about the
# scheduler than about the servers; the CPU per request does not depend on the share.
measure_pair() {
  label="$1" peer="$2" qt="$3" pt="$4"
  shift 4
  "$@" "$qt" >/dev/null
  "$@" "$pt" >/dev/null
  ratios=""
  cpu_ratios=""
  run=1
  while [ "$run" -le "$runs" ]; do
    for side in 1 2; do
      if [ $(((run + side) % 2)) -eq 0 ]; then which=q; else which=p; fi
      if [ "$which" = q ]; then target="$qt" cpu_of="${cpu_q_pid:-}"; else target="$pt" cpu_of="${cpu_p_pid:-}"; fi
      if [ -n "$cpu_of" ]; then t0="$(cpu_ticks "$cpu_of")"; m0="$(now_ms)"; fi
      v="$("$@" "$target")"
      c="n/a"
      if [ -n "$cpu_of" ]; then
        t1="$(cpu_ticks "$cpu_of")"
        m1="$(now_ms)"
        c="$(cpu_per_request $((t1 - t0)) $((m1 - m0)) "$v")"
      fi
      if [ "$which" = q ]; then q="$v" qc="$c"; else p="$v" pc="$c"; fi
    done
    r="$(ratio "$q" "$p")"
    ratios="$ratios $r"
    printf '  %-34s quarn %8s req/s   %-6s %8s req/s   ratio %s\n' "$label" "$q" "$peer" "$p" "$r"
    if [ -n "${cpu_q_pid:-}" ] && [ -n "${cpu_p_pid:-}" ]; then
      cr="$(awk -v a="$pc" -v b="$qc" 'BEGIN { if (a + 0 > 0 && b + 0 > 0) printf "%.2f", a / b; else print "n/a" }')"
      cpu_ratios="$cpu_ratios $cr"
      printf '  %-34s   CPU per request: quarn %s us   %-6s %s us   %s/quarn %s\n' "" "$qc" "$peer" "$pc" "$peer" "$cr"
    fi
    run=$((run + 1))
  done
  if [ "$runs" -gt 1 ]; then
    printf '  %-34s median ratio %s over %d runs\n' "$label" "$(median_of $ratios)" "$runs"
    if [ -n "$cpu_ratios" ]; then
      printf '  %-34s median %s/quarn CPU per request %s\n' "$label" "$peer" "$(median_of $cpu_ratios)"
    fi
  fi
  last_q="$q"
}
