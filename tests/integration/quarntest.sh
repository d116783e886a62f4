# What the shell integration tests share (sourced).

# require_peers PROGRAM...: ends the script with a skip (77, CTest's SKIP_RETURN_CODE)
# when an outside program it starts is missing. CMake labels scripts that call it "peer".
require_peers() {
  local p
  for p in "$@"; do
    if ! command -v "$p" >/dev/null 2>&1; then
      echo "skip: missing $p"
      exit 77
    fi
  done
}
