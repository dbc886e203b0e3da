#!/usr/bin/env bash
# OAuth2 against a scripted provider on loopback, over HTTPS with a test
# authority made on the spot: skylark --oauth-login's device-code sign-in
# (pending, slow down, success, declined, expired, an unknown application)
# and its sign-in through a browser (granted, declined),
# the refresh of a stored grant with and without a rotated refresh token, an
# expired grant, a 4 KB token, providers that cannot prove their name; and
# kill -9 at random moments of refreshes, after which the grant on disk must
# still be whole and hold the last refresh token the client was given (or
# the one it sent), and the next refresh must work with it.
set -euo pipefail
build=$1
src=$2
here=$src/tests/integration/oauth
. "$src/tests/integration/lib.sh"
. "$src/tests/integration/pop3tls/tls.sh"

command -v python3 >/dev/null || { echo "python3 is missing"; exit 1; }
command -v openssl >/dev/null || { echo "the openssl command is missing"; exit 1; }
live=$build/tests/oauth_provider_live_test
[ -x "$live" ] || { echo "$live is not built"; exit 1; }

run=$(mktemp -d /tmp/oauth-provider-XXXXXX)
sk_on_exit "" "$run"
[ -n "${OAUTH_KEEP:-}" ] && sk_on_exit ""
# The provider is on loopback: no proxy of the machine's may stand between.
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY
export no_proxy=localhost,127.0.0.1

fail() {
  echo "FAIL: $*"
  echo "--- provider log"; tail -20 "$run/provider.log" 2>/dev/null || true
  echo "--- output"; cat "$run/out.txt" 2>/dev/null || true
  exit 1
}

pki=$run/pki
tls_make_pki "$pki" || fail "could not make the test certificates"
: >"$run/provider.log"
echo '{}' >"$run/script.json"
sk_bg provider python3 "$here/provider.py" "$pki/server.pem" "$pki/server.key" "$run/script.json" \
  "$run/provider.log" "$run/port" 2>"$run/provider.err"
for _ in $(seq 100); do [ -s "$run/port" ] && break; sleep 0.1; done
[ -s "$run/port" ] || fail "the provider did not start: $(cat "$run/provider.err")"
port=$(cat "$run/port")
url=https://localhost:$port

inst=$run/inst
mkdir -p "$inst"
ini=$inst/HOLLIBAR.INI
cat >"$ini" <<INI
[service net]
OAuth Device URL=$url/device
OAuth Token URL=$url/token
OAuth Client Id=skylark-test
OAuth Scope=offline_access mail
TLS CA File=$pki/ca.pem
INI
# The client secret in the stored password form ("sekrit" scrambled with
# the default key): the provider wants it plain.
printf '%s\n' 'OAuth Client Secret=$A@=E>L' >>"$ini"
cat >>"$ini" <<INI
[service gmail]
OAuth Auth URL=$url/authorize
OAuth Token URL=$url/token
OAuth Client Id=skylark-test
OAuth Scope=https://mail.google.com/
TLS CA File=$pki/ca.pem
INI

script() { printf '%s\n' "$1" >"$run/script.json"; }
grant_of() { printf '%s/oauth/net,%s.grant' "$inst" "$1"; }
# login ACCOUNT STATUS: skylark --oauth-login ends with STATUS.
login() {
  local status=0
  timeout 120 "$build/skylark" --oauth-login net "$1" "/ini=$ini" </dev/null >"$run/out.txt" 2>&1 || status=$?
  [ "$status" = "$2" ] || fail "--oauth-login $1 ended with $status, not $2"
  # Neither token ever reaches the terminal.
  ! grep -q -e 'rt-' -e 'at-' "$run/out.txt" || fail "a token was printed"
}
out_has() { grep -qF -- "$1" "$run/out.txt" || fail "the output lacks: $1"; }
polls() { grep -c '"grant_type": "urn:ietf:params:oauth:grant-type:device_code"' "$run/provider.log" || true; }

# --- the device-code sign-in
script '{"device_polls": ["pending", "slow_down", "pending", "granted"], "interval": 1, "client_secret": "sekrit"}'
login alice@example.com 0
out_has "To sign in alice@example.com, open https://localhost:$port/verify"
out_has "and enter the code WDJB-"
out_has "signed in; the grant is in $(grant_of alice@example.com)"
[ "$(polls)" = 4 ] || fail "$(polls) polls, not 4"
! grep -q '"early": true' "$run/provider.log" || fail "a poll came sooner than the interval allowed"
g=$(grant_of alice@example.com)
[ "$(stat -c %a "$g")" = 600 ] || fail "the grant is mode $(stat -c %a "$g")"
[ "$(stat -c %a "$inst/oauth")" = 700 ] || fail "the grant folder is mode $(stat -c %a "$inst/oauth")"
issued=$(python3 -c 'import json,sys
print([json.loads(l)["issued"] for l in open(sys.argv[1]) if json.loads(l).get("answer") == "granted"][-1])' "$run/provider.log")
python3 -c 'import json,sys; g=json.load(open(sys.argv[1])); sys.exit(g["refresh_token"] != sys.argv[2])' "$g" "$issued" ||
  fail "the grant does not hold the refresh token the provider gave"

# The ways a sign-in ends without a grant.
for case in 'declined|{"device_polls": ["pending", "denied"]}|the sign-in was declined at the provider' \
  'expired|{"device_polls": ["expired"]}|the code expired before the sign-in was done: run skylark --oauth-login again' \
  'short-lived|{"device_polls": ["pending", "pending", "pending", "pending"], "expires_in": 3}|the code expired before the sign-in was done' \
  'unknown application|{"client_id": "another-app"}|the provider refused the sign-in: invalid_client'; do
  IFS='|' read -r what json want <<<"$case"
  script "$json"
  login bob@example.com 2
  out_has "$want"
  [ ! -e "$(grant_of bob@example.com)" ] || fail "$what: a grant was stored"
done

# --- the sign-in through a browser: a "browser" follows the printed
# address to the provider, which sends it back to skylark's listener.
# browser_login STATUS
browser_login() {
  local status=0
  : >"$run/out.txt"
  timeout 60 "$build/skylark" --oauth-login gmail ann@gmail.com "/ini=$ini" </dev/null >"$run/out.txt" 2>&1 &
  local pid=$!
  for _ in $(seq 100); do grep -q '^https://' "$run/out.txt" && break; sleep 0.1; done
  python3 - "$(grep -m1 '^https://' "$run/out.txt")" "$pki/ca.pem" <<'PY' || true
import ssl, sys, urllib.request
ctx = ssl.create_default_context(cafile=sys.argv[2])
urllib.request.urlopen(sys.argv[1], context=ctx, timeout=20).read()
PY
  wait "$pid" || status=$?
  [ "$status" = "$1" ] || fail "the browser sign-in ended with $status, not $1"
  ! grep -q -e 'rt-' -e 'at-' -e 'code-' "$run/out.txt" || fail "a token or code was printed"
}
script '{"browser": "granted"}'
browser_login 0
out_has "To sign in ann@gmail.com, open this address in a browser on this machine:"
out_has "signed in; the grant is in $inst/oauth/gmail,ann@gmail.com.grant"
[ "$(stat -c %a "$inst/oauth/gmail,ann@gmail.com.grant")" = 600 ] || fail "the browser grant is not owner-only"
grep -q '"answer": "granted"' <(tail -1 "$run/provider.log") || fail "the code was not exchanged with its verifier"
rm "$inst/oauth/gmail,ann@gmail.com.grant"
script '{"browser": "denied"}'
browser_login 2
out_has "the sign-in was declined at the provider"
[ ! -e "$inst/oauth/gmail,ann@gmail.com.grant" ] || fail "a declined browser sign-in stored a grant"

# Settings that cannot sign in at all.
sed 's/^OAuth Client Id=.*//' "$ini" >"$run/noclient.ini"
status=0
"$build/skylark" --oauth-login net bob@example.com "/ini=$run/noclient.ini" >"$run/out.txt" 2>&1 || status=$?
[ "$status" = 1 ] || fail "without a client id --oauth-login ended with $status"
out_has "skylark: service net: OAuth Client Id is not set"
status=0
"$build/skylark" --oauth-login net "/ini=$ini" >"$run/out.txt" 2>&1 || status=$?
[ "$status" = 1 ] || fail "--oauth-login without an account ended with $status"
out_has "Usage: skylark --oauth-login SERVICE ACCOUNT [/ini=FILE]"
status=0
"$build/skylark" --oauth-login net a@b "/ini=$run/missing.ini" >"$run/out.txt" 2>&1 || status=$?
[ "$status" = 1 ] || fail "--oauth-login with a missing settings file ended with $status"
out_has "skylark: cannot read the settings file $run/missing.ini"
"$build/skylark" --help >"$run/out.txt"
out_has "skylark --oauth-login SERVICE ACCOUNT [/ini=FILE]"

# --- refresh: rotation, an expired grant, a 4 KB token, TLS refusals
mkdir -p "$run/grants"
export OAUTH_URL=$url OAUTH_CA=$pki/ca.pem OAUTH_OTHER_CA=$pki/other-ca.pem OAUTH_SCRIPT=$run/script.json \
  OAUTH_LOG=$run/provider.log OAUTH_DIR=$run/grants
"$live" --gtest_filter='-*RefreshLoop' >"$run/out.txt" 2>&1 || fail "the refresh tests failed"

# --- kill -9 during refreshes
# The provider answers after a random pause of up to 50 ms, so the kills
# land before, during and after the provider's answer and the save.
# Tokens that live 30 s are never taken from the cache (a minute's margin):
# every round refreshes.
script '{"rotate": true, "delay": 0.05, "token_life": 30}'
kg=$run/grants/oauth/net,alice@example.com.grant
# The signed-in grant without its cached access token.
python3 -c 'import json,sys; json.dump({"refresh_token": json.load(open(sys.argv[1]))["refresh_token"]}, open(sys.argv[2], "w"))' \
  "$g" "$kg"
for i in $(seq 12); do
  seen=$(wc -l <"$run/provider.log")
  before=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["refresh_token"])' "$kg")
  OAUTH_LOOP=100000 sk_bg looper "$live" --gtest_filter='*RefreshLoop' >"$run/loop.txt" 2>&1
  sleep "0.$((RANDOM % 9 + 1))$((RANDOM % 10))"
  kill -9 "$looper" 2>/dev/null || true
  sk_stop "$looper"
  grep -q 'Failure' "$run/loop.txt" && fail "kill $i: a refresh failed: $(grep -A3 Failure "$run/loop.txt")"
  # A request the kill cut short is still answered (and logged) by the
  # provider after its pause.
  sleep 0.1
  # Whole, and the newest refresh token the client could have: the one the
  # last request sent, or the one it got back; with no request in this
  # round, the one it had.
  python3 - "$kg" "$run/provider.log" "$seen" "$before" <<'PY' || fail "kill $i: the grant on disk is lost or stale"
import json, sys
grant = json.load(open(sys.argv[1]))
lines = open(sys.argv[2]).read().splitlines()[int(sys.argv[3]):]
asks = [json.loads(l) for l in lines if '"refresh_token"' in l]
want = (asks[-1]["form"]["refresh_token"], asks[-1]["issued"]) if asks else (sys.argv[4],)
ok = grant["refresh_token"] in want and all(a["answer"] == "refreshed" for a in asks)
print("kill: %d refreshes, grant %s, allowed %s" % (len(asks), grant["refresh_token"], "/".join(want)))
sys.exit(0 if ok else 1)
PY
  [ "$(stat -c %a "$kg")" = 600 ] || fail "kill $i: the grant is mode $(stat -c %a "$kg")"
done
# The refresh goes on with what is there.
OAUTH_LOOP=3 "$live" --gtest_filter='*RefreshLoop' >"$run/out.txt" 2>&1 || fail "no refresh after the kills"
# and a temporary file a kill left (it holds a refresh token) is gone.
left=$(find "$run/grants/oauth" -name '*.grant.new*')
[ -z "$left" ] || fail "temporary grant files were left: $left"
echo "oauth provider: all passed"
