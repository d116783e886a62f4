#!/bin/bash
# The command line of the built binary: help without a command, version,
# build-info, list-modules and its flags, and usage errors.
set -u

bin="${QUARN_BIN:-build/quarn}"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

passed=0
failed=0
fail() {
  echo "FAIL: $*" >&2
  failed=$((failed + 1))
}
ok() { passed=$((passed + 1)); }

# run NAME ARGS...: runs the binary, keeping stdout, stderr and the exit code.
run() {
  local name="$1"
  shift
  "$bin" "$@" >"$tmp/$name.out" 2>"$tmp/$name.err"
  echo $? >"$tmp/$name.rc"
}
rc() { cat "$tmp/$1.rc"; }
out() { cat "$tmp/$1.out"; }
err() { cat "$tmp/$1.err"; }

expect_rc() {  # NAME CODE
  if [ "$(rc "$1")" = "$2" ]; then ok; else fail "$1: exit code $(rc "$1"), want $2; stderr: $(err "$1")"; fi
}
expect_out_contains() {  # NAME TEXT
  if grep -qF -- "$2" "$tmp/$1.out"; then ok; else fail "$1: stdout lacks '$2': $(out "$1")"; fi
}
expect_err_contains() {  # NAME TEXT
  if grep -qF -- "$2" "$tmp/$1.err"; then ok; else fail "$1: stderr lacks '$2': $(err "$1")"; fi
}
expect_empty() {  # NAME STREAM
  if [ ! -s "$tmp/$1.$2" ]; then ok; else fail "$1: $2 not empty: $(cat "$tmp/$1.$2")"; fi
}

# --- no command: the root's help, ending with the documentation lines, exit 0
run root
expect_rc root 0
expect_out_contains root "Usage:"
expect_out_contains root "Available Commands:"
for c in version list-modules build-info; do
  if grep -qE "^  $c +[A-Z]" "$tmp/root.out"; then ok; else fail "root help does not list $c"; fi
done
if [ "$(tail -n 2 "$tmp/root.out" | head -n 1)" = "Full documentation is available at:" ]; then ok; else
  fail "root help does not end with the documentation lines: $(tail -n 3 "$tmp/root.out")"
fi
expect_empty root err

# --- version and --version print the same single line
run version version
expect_rc version 0
if [ "$(wc -l <"$tmp/version.out")" = 1 ] && [ -n "$(out version)" ]; then ok; else
  fail "version: want one non-empty line, got: $(out version)"
fi
run dashversion --version
expect_rc dashversion 0
if [ "$(out dashversion)" = "$(out version)" ]; then ok; else
  fail "--version '$(out dashversion)' differs from version '$(out version)'"
fi
version="$(out version)"

# --- build-info: keyword lines; the OpenSSL it reports is the one installed
run buildinfo build-info
expect_rc buildinfo 0
expect_out_contains buildinfo "$(printf 'mod\tquarn\t')"
expect_out_contains buildinfo "$(printf 'build\tos=linux')"
bad_lines="$(grep -vE $'^(compiler|path|mod|dep|=>|build)\t' "$tmp/buildinfo.out" | grep -v '^$')"
if [ -z "$bad_lines" ]; then ok; else fail "build-info has lines without a keyword: $bad_lines"; fi
if command -v openssl >/dev/null; then
  want_ssl="$(openssl version | awk '{print $2}')"
  expect_out_contains buildinfo "$(printf 'dep\topenssl\t%s' "$want_ssl")"
fi

# --- list-modules: the count line matches the module lines
run list list-modules
expect_rc list 0
count_line="$(grep -E '^  Standard modules: [0-9]+$' "$tmp/list.out")"
if [ -n "$count_line" ]; then ok; else fail "list-modules lacks the count line: $(out list)"; fi
n="${count_line##*: }"
module_lines="$(sed -n '/^$/q;p' "$tmp/list.out")"
listed=0
[ -n "$module_lines" ] && listed="$(printf '%s\n' "$module_lines" | wc -l)"
if [ "$listed" = "$n" ]; then ok; else fail "list-modules counts $n but lists $listed"; fi

# --versions and --packages add the providing component to every module line
run versions list-modules --versions --packages
expect_rc versions 0
simple_version="$(grep -P '^mod\t' "$tmp/buildinfo.out" | cut -f3)"
while read -r id; do
  [ -z "$id" ] && continue
  if grep -qxF "$id $simple_version quarn" "$tmp/versions.out"; then ok; else
    fail "--versions --packages: no line '$id $simple_version quarn'"
  fi
done <<<"$module_lines"

# Every module of this build is standard: skipping them leaves nothing.
for form in --skip-standard -s; do
  run skip list-modules "$form"
  expect_rc skip 0
  expect_empty skip out
done

# --json: a list of the same modules, all standard; with skipping, "[]"
run json list-modules --json
expect_rc json 0
if /usr/bin/python3 - "$tmp/json.out" "$n" "$simple_version" <<'EOF'; then ok; else fail "list-modules --json: $(out json)"; fi
import json, sys
mods = json.load(open(sys.argv[1]))
assert isinstance(mods, list) and len(mods) == int(sys.argv[2]), mods
for m in mods:
    assert m["module_type"] == "standard", m
    assert m["version"] == sys.argv[3] and m["package_url"] == "quarn", m
    assert list(m) == ["module_name", "module_type", "version", "package_url"], m
EOF
run jsonskip list-modules --json --skip-standard
expect_rc jsonskip 0
if [ "$(out jsonskip)" = "[]" ]; then ok; else fail "--json --skip-standard: $(out jsonskip)"; fi

# --- help for one command shows its flags
run help list-modules --help
expect_rc help 0
for f in "--packages" "--versions" "-s, --skip-standard" "--json"; do expect_out_contains help "$f"; done
run helpcmd help list-modules
if diff -q "$tmp/help.out" "$tmp/helpcmd.out" >/dev/null; then ok; else fail "'help list-modules' differs from '--help'"; fi

# --- usage errors: exit code 1 with a clear message and no usage text
run unknown bogus
expect_rc unknown 1
expect_err_contains unknown 'unknown command "bogus" for "quarn"'
expect_empty unknown out
if grep -q "Usage:" "$tmp/unknown.err"; then fail "usage text after an unknown command"; else ok; fi

for args in "list-modules --bogus" "version --bogus" "--bogus"; do
  # shellcheck disable=SC2086
  run badflag $args
  expect_rc badflag 1
  expect_err_contains badflag "unknown flag: --bogus"
  expect_empty badflag out
done

run badshort list-modules -x
expect_rc badshort 1
expect_err_contains badshort "unknown shorthand flag: 'x' in -x"

run badbool list-modules --json=maybe
expect_rc badbool 1
expect_err_contains badbool 'invalid argument "maybe" for "--json" flag'

echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
