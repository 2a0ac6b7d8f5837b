#!/usr/bin/env bash
# The diagnostics recipient's key as a packager handles it: a pair made once
# and never overwritten, its public half printed again from the private
# file, and a bundle's Info.json carrying exactly the public key it is given,
# whose file must hold a 32-byte key.
#   recipient_key_test.sh <halvo-dev-bundle>
set -euo pipefail
tool=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

public=$("$tool" make-key --output "$work/recipient.key")
[ "$(stat -c %a "$work/recipient.key")" = 600 ] || fail "the private key file is not 0600"
[ "$(printf %s "$public" | base64 -d | wc -c)" = 32 ] || fail "make-key printed $public"
before=$(cat "$work/recipient.key")
if "$tool" make-key --output "$work/recipient.key" >/dev/null 2>"$work/err"; then
  fail "make-key overwrote an existing key"
fi
grep -q "never overwritten" "$work/err" || fail "make-key said: $(cat "$work/err")"
[ "$before" = "$(cat "$work/recipient.key")" ] || fail "the refused make-key changed the key"
[ "$("$tool" public-key --key "$work/recipient.key")" = "$public" ] || fail "public-key disagrees with make-key"

info() { "$tool" info --identifier com.example.app --version 1.2.3 --build-version 7 --output "$work/Info.json" "$@"; }
printf '  %s\n' "$public" >"$work/recipient.pub"
info --public-key "$work/recipient.pub"
python3 - "$work/Info.json" "$public" <<'PY'
import json, sys
info = json.load(open(sys.argv[1]))
assert info["HalvoVpnDiagnosticPublicKey"] == sys.argv[2], info
PY

# One key source, and a public key file that holds a key.
if info --public-key "$work/recipient.pub" --key "$work/recipient.key" 2>/dev/null; then
  fail "info took both --key and --public-key"
fi
head -c 31 /dev/urandom | base64 >"$work/short.pub"
if info --public-key "$work/short.pub" 2>"$work/err"; then
  fail "info took a 31-byte public key"
fi
grep -q "32-byte" "$work/err" || fail "info said: $(cat "$work/err")"
echo "the recipient key is made once, read back and carried as given"
