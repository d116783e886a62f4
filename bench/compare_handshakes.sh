#!/bin/sh
# New TLS handshakes per second with certificates chosen from the certificate
# manager's cache (1 and 10,000 certificates, random SNI) against one fixed
# certificate, on loopback, in one process.
#
#   sh bench/compare_handshakes.sh [BUILD_DIR]   (env: CERTS=10000 DURATION=3 ROUNDS=3 CLIENTS=4)
set -eu
build="${1:-build}"
bin="$build/bench/quarn-handshake-bench"
if [ ! -x "$bin" ]; then
  echo "compare_handshakes: $bin not built; skipping"
  exit 0
fi
"$bin" --certs "${CERTS:-10000}" --seconds "${DURATION:-3}" --rounds "${ROUNDS:-3}" --clients "${CLIENTS:-4}"
