#!/usr/bin/env bash
# The demo that the README's first command runs, on this build and in a
# scratch folder of its own: a whole session without a terminal against the
# demo's POP3 peer, both accounts collected, ingest32 filing each scratchpad
# for its user and emptying the to-do list.
set -euo pipefail
build=$1
src=$2
. "$src/tests/integration/lib.sh"

for f in skylark libsidecar32.so ingest32 demopeer; do
  [ -e "$build/$f" ] || { echo "missing $build/$f: build skylark, sidecar32, ingest32 and demopeer first"; exit 1; }
done

work=$(mktemp -d /tmp/pop3-demo-XXXXXX)
sk_on_exit '' "$work"
run=$work/run

SK_EVENT_LOG=
fail_details() {
  cat "$work/out.txt" 2>/dev/null | tail -40 || true
}

# Given /sched already: it must reach skylark once, not twice.
# In a session of its own: whatever the demo leaves behind is stopped with it.
SKYLARK_DEMO_BUILD=$build SKYLARK_DEMO_PREBUILT=1 SKYLARK_DEMO_RUN=$run \
  sk_bg demo timeout 120 bash "$src/tools/demo/run-demo.sh" /sched </dev/null >"$work/out.txt" 2>&1
wait "$demo" || fail "the demo ended with status $?"
sk_stop "$demo"

grep -q '^== exit status 0$' "$work/out.txt" || fail "skylark's exit status"
grep -q '^Command-Line: net /sched$' "$work/out.txt" || fail "command line: $(grep '^Command-Line' "$work/out.txt")"
grep -q 'empty: everything was imported' "$work/out.txt" || fail "the to-do list was not emptied"
grep -q '^3 messages collected (pop3clnt #' "$work/out.txt" || fail "the demo account's three messages"
grep -q '^1 message collected (pop3clnt #' "$work/out.txt" || fail "fred's message"

# ingest32 filed one scratchpad per user; each holds that user's mail.
demo=$(find "$run/imported/demo" -name 'pop3*.dat' -type f)
fred=$(find "$run/imported/fred" -name 'pop3*.dat' -type f)
[ "$(printf '%s\n' "$demo" | grep -c .)" = 1 ] || fail "demo's scratchpads: $demo"
[ "$(printf '%s\n' "$fred" | grep -c .)" = 1 ] || fail "fred's scratchpads: $fred"
[ "$(grep -c '^Memo #[0-9]* ([0-9]*) *$' "$demo")" = 3 ] || fail "memo records for demo"
[ "$(grep -c '^Memo #[0-9]* ([0-9]*) *$' "$fred")" = 1 ] || fail "memo records for fred"
grep -q '^Memo #4 (' "$fred" || fail "memo numbers do not run on into fred's account"
grep -q 'Subject: For Fred' "$fred" || fail "fred's message is not his"
# The lone dot line of the first message came doubled and stays so.
grep -qx '\.\.' "$demo" || fail "doubled dot line"
[ -z "$(find "$run/spool" -type f)" ] || fail "left in the spool: $(ls "$run/spool")"
echo "pop3 demo: ok"
