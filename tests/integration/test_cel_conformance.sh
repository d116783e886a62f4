#!/bin/bash
# Runs the public CEL conformance tests (npm's @bufbuild/cel-spec, installed by
# scripts/setup into the test-tools folder) through the unit-test binary's runner.
set -eu
tools="${QUARN_TEST_TOOLS:-/opt/quarn-test-tools}"
pkg="$tools/node_modules/@bufbuild/cel-spec"
if ! command -v node >/dev/null 2>&1 || [ ! -d "$pkg" ]; then
  echo "SKIP: the CEL conformance data is not installed ($pkg; run scripts/setup)"
  exit 77
fi
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
node "$(dirname "$0")/cel_conformance_dump.js" "$pkg" "$out/tests.json"
CEL_CONFORMANCE_JSON="$out/tests.json" "$QUARN_BUILD_DIR/tests/quarn_unit_tests" \
  --gtest_filter='CelConformance.*' --gtest_brief=1
