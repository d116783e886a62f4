#!/bin/bash
# The configuration commands of the built binary (validate, fmt, adapt, environ,
# completion, manpage) and the /load and /adapt administration routes over curl.
set -u
. "$(dirname "${BASH_SOURCE[0]}")/quarntest.sh"
require_peers curl

bin="${QUARN_BIN:-build/quarn}"
tmp="$(mktemp -d)"
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null
    wait "$server_pid" 2>/dev/null
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT

passed=0
failed=0
fail() {
  echo "FAIL: $*" >&2
  failed=$((failed + 1))
}
ok() { passed=$((passed + 1)); }

# run NAME ARGS...: runs the binary in $tmp, keeping stdout, stderr and the exit code.
run() {
  local name="$1"
  shift
  (cd "$tmp" && "$bin" "$@" >"$tmp/$name.out" 2>"$tmp/$name.err" </dev/null)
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

# --- validate: a good document, an unknown member, an unknown app, an "@id" member
echo '{"admin":{"disabled":true}}' >"$tmp/good.json"
echo '{"admin":{"disabled":true},"bogus":1}' >"$tmp/unknown_member.json"
echo '{"apps":{"no_such_app_module":{}}}' >"$tmp/unknown_app.json"
echo '{"admin":{"disabled":true,"@id":"adm"}}' >"$tmp/with_id.json"
run validate_good validate --config good.json
expect_rc validate_good 0
expect_out_contains validate_good "Valid configuration"
run validate_with_id validate --config with_id.json
expect_rc validate_with_id 0
run validate_member validate --config unknown_member.json
expect_rc validate_member 1
expect_err_contains validate_member 'decoding config: json: unknown field \"bogus\"'
run validate_app validate --config unknown_app.json
expect_rc validate_app 1
if grep -q "Valid configuration" "$tmp/validate_app.out"; then fail "validate of an unknown app says valid"; else ok; fi
run validate_none validate
expect_rc validate_none 1
expect_err_contains validate_none "input file required when there is no Quarnfile in current directory (use --config flag)"

# --- fmt: formatted and unformatted files, --diff, --overwrite, stdin, bad arguments
printf 'a.example {\n\trespond "hi"\n}\n' >"$tmp/formatted.qf"
printf 'a.example {\nrespond "hi"\n}\n' >"$tmp/unformatted.qf"
run fmt_ok fmt formatted.qf
expect_rc fmt_ok 0
if cmp -s "$tmp/fmt_ok.out" "$tmp/formatted.qf"; then ok; else fail "fmt of a formatted file changed it: $(out fmt_ok)"; fi
run fmt_bad fmt unformatted.qf
expect_rc fmt_bad 1
if cmp -s "$tmp/fmt_bad.out" "$tmp/formatted.qf"; then ok; else fail "fmt printed: $(out fmt_bad)"; fi
expect_err_contains fmt_bad "unformatted.qf:2: Quarnfile input is not formatted"
run fmt_diff fmt --diff unformatted.qf
expect_rc fmt_diff 1
printf '  a.example {\n- respond "hi"\n+ \trespond "hi"\n  }\n  \n' >"$tmp/want_diff"
if cmp -s "$tmp/fmt_diff.out" "$tmp/want_diff"; then ok; else fail "fmt --diff printed: $(out fmt_diff)"; fi
run fmt_diff_ok fmt --diff formatted.qf
expect_rc fmt_diff_ok 0
if grep -q '^[-+]' "$tmp/fmt_diff_ok.out"; then fail "diff of a formatted file shows changes"; else ok; fi
cp "$tmp/unformatted.qf" "$tmp/rewrite.qf"
run fmt_overwrite fmt --overwrite rewrite.qf
expect_rc fmt_overwrite 0
if cmp -s "$tmp/rewrite.qf" "$tmp/formatted.qf"; then ok; else fail "fmt --overwrite wrote: $(cat "$tmp/rewrite.qf")"; fi
run fmt_after fmt rewrite.qf
expect_rc fmt_after 0
(cd "$tmp" && "$bin" fmt - <unformatted.qf >"$tmp/fmt_stdin.out" 2>"$tmp/fmt_stdin.err"; echo $? >"$tmp/fmt_stdin.rc")
expect_rc fmt_stdin 0
if cmp -s "$tmp/fmt_stdin.out" "$tmp/formatted.qf"; then ok; else fail "fmt - printed: $(out fmt_stdin)"; fi
run fmt_two fmt --config x.qf y.qf
expect_rc fmt_two 1
expect_err_contains fmt_two "fmt does not support multiple files x.qf y.qf"
run fmt_missing fmt missing.qf
expect_rc fmt_missing 1
expect_err_contains fmt_missing "reading input file:"

# --- adapt: the input file is required; the Quarnfile adapter is not in this build
run adapt_none adapt
expect_rc adapt_none 1
expect_err_contains adapt_none "input file required when there is no Quarnfile in current directory"
run adapt_empty adapt --config good.json --adapter ""
expect_rc adapt_empty 1
expect_err_contains adapt_empty "adapter name is required"
run adapt_unknown adapt --config good.json --adapter nosuch
expect_rc adapt_unknown 1
expect_err_contains adapt_unknown "unrecognized config adapter: nosuch"

# --- environ: the process environment and variables from --envfile
printf 'FROM_ENVFILE=loaded value\n' >"$tmp/vars.env"
(cd "$tmp" && QUARN_TEST_MARK=present "$bin" environ --envfile vars.env >"$tmp/environ.out" 2>"$tmp/environ.err"; echo $? >"$tmp/environ.rc")
expect_rc environ 0
expect_out_contains environ "QUARN_TEST_MARK=present"
expect_out_contains environ "FROM_ENVFILE=loaded value"
run environ_missing environ --envfile nope.env
expect_rc environ_missing 1

# --- completion: every shell's script; bash (and zsh, fish when present) accept theirs
for sh in bash zsh fish powershell; do
  run "completion_$sh" completion "$sh"
  expect_rc "completion_$sh" 0
  expect_out_contains "completion_$sh" "validate"
done
if bash -n "$tmp/completion_bash.out"; then ok; else fail "bash -n refuses the bash completion script"; fi
if command -v zsh >/dev/null; then
  if zsh -n "$tmp/completion_zsh.out"; then ok; else fail "zsh -n refuses the zsh completion script"; fi
fi
if command -v fish >/dev/null; then
  if fish -n "$tmp/completion_fish.out"; then ok; else fail "fish -n refuses the fish completion script"; fi
fi
# The bash script completes sub-commands, flags and the completion command's shells.
complete_words() {  # WORDS... ; completes the last word
  bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); __quarn_complete; echo "${COMPREPLY[*]}"' \
    _ "$tmp/completion_bash.out" "$@"
}
[ "$(complete_words quarn valid)" = "validate" ] && ok || fail "bash completion of 'valid': $(complete_words quarn valid)"
[ "$(complete_words quarn fmt --ove)" = "--overwrite" ] && ok || fail "bash completion of 'fmt --ove': $(complete_words quarn fmt --ove)"
[ "$(complete_words quarn completion '')" = "bash zsh fish powershell" ] && ok || fail "bash completion of shells: $(complete_words quarn completion '')"
run completion_bad completion tcsh
expect_rc completion_bad 1
run completion_none completion
expect_rc completion_none 1

# --- manpage: one page per command that man renders; no directory is exit code 3
run manpage_nodir manpage
expect_rc manpage_nodir 3
expect_err_contains manpage_nodir "designated output directory and specified section are required"
run manpage manpage -o "$tmp/man/pages"
expect_rc manpage 0
for page in quarn.8 quarn-run.8 quarn-fmt.8 quarn-validate.8 quarn-completion.8 quarn-manpage.8; do
  if [ -s "$tmp/man/pages/$page" ]; then ok; else fail "manpage did not write $page"; fi
done
if [ -e "$tmp/man/pages/quarn-help.8" ]; then fail "manpage wrote a page for help"; else ok; fi
if command -v man >/dev/null; then
  for page in "$tmp"/man/pages/*.8; do
    rendered="$(MANWIDTH=80 man -l "$page" 2>"$tmp/man.err")"
    if [ -n "$rendered" ] && [ ! -s "$tmp/man.err" ] && grep -q "NAME" <<<"$rendered"; then ok; else
      fail "man -l $page: $(cat "$tmp/man.err")"
    fi
  done
  if MANWIDTH=80 man -l "$tmp/man/pages/quarn-fmt.8" 2>/dev/null | grep -q -- "--overwrite"; then ok; else
    fail "the fmt page does not show --overwrite"
  fi
else
  echo "note: man is not installed; rendering not checked" >&2
fi

# --- /load and /adapt on a running instance
# The endpoint listens on a port of the system's choosing, which it logs.
echo '{"admin":{"listen":"127.0.0.1:0"}}' >"$tmp/running.json"
(cd "$tmp" && exec "$bin" run --config running.json >"$tmp/server.out" 2>"$tmp/server.err") &
server_pid=$!
admin=""
for _ in $(seq 1 400); do
  admin="$(grep -o '"msg":"admin endpoint started".*"bound_address":"[^"]*"' "$tmp/server.err" 2>/dev/null |
    sed 's/.*"bound_address":"\([^"]*\)"/\1/' | head -n 1)"
  [ -n "$admin" ] && break
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.05
done
if [ -z "$admin" ]; then
  fail "the admin endpoint did not start: $(cat "$tmp/server.err")"
  admin="127.0.0.1:1"
fi

# request NAME METHOD PATH CONTENT_TYPE BODY_FILE: the status into NAME.code, the body into NAME.body
request() {
  local name="$1" method="$2" path="$3" ctype="$4" body="$5"
  local args=(-s -o "$tmp/$name.body" -w '%{http_code}' -X "$method" --max-time 20)
  [ -n "$ctype" ] && args+=(-H "Content-Type: $ctype")
  [ -n "$body" ] && args+=(--data-binary "@$body")
  curl "${args[@]}" "http://$admin$path" >"$tmp/$name.code"
}
expect_status() {  # NAME CODE
  if [ "$(cat "$tmp/$1.code")" = "$2" ]; then ok; else
    fail "$1: status $(cat "$tmp/$1.code"), want $2; body: $(cat "$tmp/$1.body" 2>/dev/null)"
  fi
}
expect_body_contains() {  # NAME TEXT
  if grep -qF -- "$2" "$tmp/$1.body"; then ok; else fail "$1: body lacks '$2': $(cat "$tmp/$1.body")"; fi
}

printf 'site.example {\n\trespond "hi"\n}\n' >"$tmp/site.qf"
printf '{ "admin" : { "listen" : "%s" }, "apps": {} }' "$admin" >"$tmp/spaced.json"
request adapt_unknown_adapter POST /adapt "text/nosuchadapter" "$tmp/site.qf"
expect_status adapt_unknown_adapter 400
expect_body_contains adapt_unknown_adapter "unrecognized config adapter 'nosuchadapter'"
request load_unknown_adapter POST /load "text/nosuchadapter" "$tmp/site.qf"
expect_status load_unknown_adapter 400
expect_body_contains load_unknown_adapter "unrecognized config adapter 'nosuchadapter'"
request adapt_malformed POST /adapt "quarnfile" "$tmp/site.qf"
expect_status adapt_malformed 400
expect_body_contains adapt_malformed "malformed Content-Type"
request adapt_json POST /adapt "application/json; charset=utf-8" "$tmp/spaced.json"
expect_status adapt_json 200
expect_body_contains adapt_json "{\"result\":{\"admin\":{\"listen\":\"$admin\"},\"apps\":{}}}"
if grep -q '"warnings"' "$tmp/adapt_json.body"; then fail "adapt of JSON gives warnings"; else ok; fi
request adapt_get GET /adapt "" ""
expect_status adapt_get 405
request load_get GET /load "" ""
expect_status load_get 405
request load_json POST /load "application/json" "$tmp/spaced.json"
expect_status load_json 200
if [ ! -s "$tmp/load_json.body" ]; then ok; else fail "load without warnings answered: $(cat "$tmp/load_json.body")"; fi
request config_after GET /config/apps "" ""
expect_status config_after 200
expect_body_contains config_after "{}"
# A body above the limit is refused, not buffered without end.
head -c $((100 * 1024 * 1024 + 4096)) /dev/zero >"$tmp/huge.bin"
request load_huge POST /load "" "$tmp/huge.bin"
expect_status load_huge 400
expect_body_contains load_huge "reading request body"
request adapt_huge POST /adapt "" "$tmp/huge.bin"
expect_status adapt_huge 400
rm -f "$tmp/huge.bin"
if kill -0 "$server_pid" 2>/dev/null; then ok; else fail "the server ended during the admin requests: $(tail -5 "$tmp/server.err")"; fi

echo "passed: $passed, failed: $failed"
[ "$failed" = 0 ]
