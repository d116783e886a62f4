#!/usr/bin/env bash
# storage export | storage import round-trips every key; the archive is private; a
# crafted archive cannot write outside the storage root.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/quarntest.sh"
require_peers tar python3
BIN=${QUARN_BIN:?QUARN_BIN not set}
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
export HOME="$T/home" XDG_DATA_HOME="$T/data" XDG_CONFIG_HOME="$T/config"
mkdir -p "$HOME"
fail() { echo "FAIL: $*" >&2; exit 1; }

# Source: the default file storage in the data directory.
SRC="$XDG_DATA_HOME/quarn"
mkdir -p "$SRC/certificates/acme/example.com" "$SRC/acme/accounts"
printf 'CERT\n' >"$SRC/certificates/acme/example.com/example.com.crt"
printf 'KEY with spaces\n\x00binary\xff' >"$SRC/certificates/acme/example.com/example.com.key"
: >"$SRC/acme/accounts/empty.json"
head -c 200000 /dev/urandom >"$SRC/big.bin"
echo '{}' >"$T/src.json"
DST="$T/dst"
mkdir -p "$DST"
printf '{"storage":{"module":"file_system","root":"%s"}}' "$DST" >"$T/dst.json"

# 1. Export to a file: mode 0600 even with a permissive umask and a pre-existing file.
touch "$T/out.tar"; chmod 0644 "$T/out.tar"
(umask 000; "$BIN" storage export --config "$T/src.json" --output "$T/out.tar") || fail "export exited $?"
mode=$(stat -c %a "$T/out.tar")
[ "$mode" = 600 ] || fail "archive mode $mode, want 600"
tar -tf "$T/out.tar" | sort >"$T/list"
[ "$(wc -l <"$T/list")" -ge 4 ] || fail "archive lists $(cat "$T/list")"

# 2. Pipe into an import of another configuration.
out=$("$BIN" storage export --config "$T/src.json" --output - |
      "$BIN" storage import --config "$T/dst.json" --input -) || fail "pipeline failed"
[ "$out" = "Successfully imported storage" ] || fail "import printed: $out"
for f in certificates/acme/example.com/example.com.crt certificates/acme/example.com/example.com.key \
         acme/accounts/empty.json big.bin; do
  [ -f "$DST/$f" ] || fail "missing $f after import"
  cmp -s "$SRC/$f" "$DST/$f" || fail "content differs for $f"
done

# 3. Crafted archives are refused (exit 3) and write nothing outside the root.
python3 - "$T" <<'PY'
import io, sys, tarfile
t = sys.argv[1]
def mk(name, build):
    with tarfile.open(f"{t}/{name}.tar", "w", format=tarfile.USTAR_FORMAT) as tf:
        build(tf)
def reg(tf, name, data=b"x"):
    ti = tarfile.TarInfo(name); ti.size = len(data); ti.mode = 0o600
    tf.addfile(ti, io.BytesIO(data))
mk("dotdot", lambda tf: reg(tf, "../escaped"))
mk("deepdotdot", lambda tf: reg(tf, "a/../../escaped"))
mk("absolute", lambda tf: reg(tf, f"{t}/escaped"))
def sym(tf):
    ti = tarfile.TarInfo("link"); ti.type = tarfile.SYMTYPE; ti.linkname = f"{t}/escaped"
    tf.addfile(ti)
    reg(tf, "link", b"through the link")
mk("symlink", sym)
def hard(tf):
    ti = tarfile.TarInfo("hard"); ti.type = tarfile.LNKTYPE; ti.linkname = "../escaped"
    tf.addfile(ti)
mk("hardlink", hard)
def dev(tf):
    ti = tarfile.TarInfo("dev"); ti.type = tarfile.CHRTYPE; ti.devmajor = 1; ti.devminor = 3
    tf.addfile(ti)
mk("device", dev)
with open(f"{t}/corrupt.tar", "wb") as f:
    f.write(b"this is not a tar archive" * 40)
PY
for c in dotdot deepdotdot absolute symlink hardlink device corrupt; do
  FRESH="$T/fresh-$c"; mkdir -p "$FRESH"
  printf '{"storage":{"module":"file_system","root":"%s"}}' "$FRESH" >"$T/fresh.json"
  set +e
  "$BIN" storage import --config "$T/fresh.json" --input "$T/$c.tar" >"$T/o" 2>"$T/e"
  rc=$?
  set -e
  [ "$rc" = 3 ] || fail "$c: exit $rc, want 3: $(cat "$T/e")"
  grep -q "reading archive" "$T/e" || fail "$c: error text: $(cat "$T/e")"
  [ ! -e "$T/escaped" ] && [ ! -e "$T/fresh-escaped" ] || fail "$c: wrote outside the root"
  [ -z "$(find "$FRESH" -type l)" ] || fail "$c: created a link"
  [ -z "$(find "$FRESH" -type c -o -type b)" ] || fail "$c: created a device"
done

# 4. Missing flags and an empty configuration end with exit code 1.
: >"$T/empty.json"
for args in "--output $T/x.tar" "--config $T/src.json" "--config $T/empty.json --output $T/x.tar"; do
  set +e; "$BIN" storage export $args >/dev/null 2>&1; rc=$?; set -e
  [ "$rc" = 1 ] || fail "export $args: exit $rc, want 1"
done
echo PASS
