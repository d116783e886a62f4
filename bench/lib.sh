# Shared by the compare_*.sh benchmarks (sourced, not run): paths, tool checks,
# a temporary directory, free ports, waiting for a server, and stopping the
# servers on exit.

# bench_setup NAME BUILD_DIR TOOL... : sets name, build, src, server_bin, cores, tmp.
bench_setup() {
  name="$1"
  build="${2:-build}"
  shift 2
  src="$(cd "$(dirname "$0")/.." && pwd)"
  case "$build" in /*) ;; *) build="$src/$build" ;; esac
  server_bin="$build/bench/quarn-bench-server"
  cores="$(nproc)"
  for tool in "$@"; do
    command -v "$tool" >/dev/null 2>&1 || { echo "$name: $tool is not installed (scripts/setup)"; exit 1; }
  done
  [ -x "$server_bin" ] || { echo "$name: $server_bin not built"; exit 1; }
  tmp="$(mktemp -d)"
  quarn_pid=""
  nginx_pid=""
  trap cleanup EXIT INT TERM
}

stop_servers() {
  [ -n "$quarn_pid" ] && kill "$quarn_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  quarn_pid=""
  nginx_pid=""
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
