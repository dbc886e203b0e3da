#!/usr/bin/env bash
# Attachments through a whole skylark session into a private postfix on
# loopback: the reply script asks for one file MIME encoded and uuencoded,
# each split into sections, to two recipients. What postfix delivered to
# each recipient is put back together by tools nobody here wrote (python3's
# email package after the message/partial reassembly; uudecode for the
# uuencoded sections joined in order) and must be the file, byte for byte.
set -euo pipefail
build=$1
src=$2
here=$src/tests/integration/smtp
. "$here/postfix.sh"
. "$here/skylark.sh"

command -v postfix >/dev/null || { echo "postfix is not installed (scripts/install-deps.sh installs it)"; exit 1; }
command -v uudecode >/dev/null || { echo "uudecode is not installed (sharutils)"; exit 1; }

run=$(mktemp -d /tmp/encode-postfix-XXXXXX)
chmod 755 "$run"
cleanup() { postfix_stop; }
sk_on_exit cleanup "$run"
sk_xdg "$run"

inst=$run/inst
pf=$run/postfix
smtp_install "$inst" "$build"

SK_LOG_LINES=60
fail_details() {
  echo "--- postfix log"; tail -20 "$pf/maillog" 2>/dev/null || true
}

postfix_start "$pf" 127.0.0.1
box=$(postfix_box "$pf")

smtp_settings "$inst" "Default User=joe
Email Address=joe.bloggs@lab.test
Smtp Client Socket=$POSTFIX_PORT
Smtp Send Route=GATEWAY
Smtp Mail Gateway=127.0.0.1
Next Message Id=1
Max Mime Size=50
Max UUEncode Size=40"
: >"$inst/joe.usr"
printf '[service net]\r\nEmail Address=joe.bloggs@lab.test\r\n' >"$inst/joe.ini"

# 200 KB and a few bytes of everything: 3593 full lines of 57 bytes at 656
# a section (MIME, 50 KB), 4551 of 45 at 650 a section (uuencode, 40 KB).
# The 14 bytes left make a uuencoded line that begins with a period, which
# the section file must carry doubled for the server to undouble.
head -c 204809 /dev/urandom >"$run/photo.dat"
cp "$run/photo.dat" "$inst/photo.dat"
printf 'Sub Script()\r\nAttachFile "m1","%s","ann@one.test;bob@two.test","joe.bloggs@lab.test","MIME"\r\nAttachFile "u1","%s","ann@one.test;bob@two.test","joe.bloggs@lab.test","uuencode"\r\nEnd Sub\r\n' \
  "$inst/photo.dat" "$inst/photo.dat" >"$inst/net/REPLY.EBS"

# Sections: MIME 3593 / 656 = 5 rest 313 (a section of its own): 6;
# uuencode 4551 / 650 = 7 rest 1 (joins the last section): 7.
mime=6 uu=7
status=0
timeout 120 "$inst/skylark" net /sched /user=joe </dev/null >"$run/out.txt" 2>&1 || status=$?
[ "$status" = 0 ] || fail "skylark ended with $status: $(cat "$run/out.txt")"
want=$(((mime + uu) * 2))
postfix_wait "$pf" "$want" 30 || fail "expected $want deliveries, postfix has $(postfix_delivered "$pf")"
sleep 0.3
[ "$(postfix_delivered "$pf")" = "$want" ] || fail "expected $want deliveries, postfix has $(postfix_delivered "$pf")"

# decode BOX RECIPIENT KIND NAME OUT: the sections delivered to RECIPIENT,
# in order of their section numbers, put back together.
decode() {
  python3 - "$@" <<'PY'
import email, glob, os, re, subprocess, sys
box, rcpt, kind, name, out = sys.argv[1:]
subject = re.compile(re.escape(name) + (r', MIME encoded' if kind == 'mime' else r', uuencoded') +
                     r' section (\d+) of (\d+)$')
found = []
for path in glob.glob(os.path.join(box, '*', '*')):
    raw = open(path, 'rb').read()
    msg = email.message_from_bytes(raw)
    if msg['Delivered-To'] != rcpt:
        continue
    m = subject.match(msg['Subject'] or '')
    if m:
        found.append((int(m.group(1)), int(m.group(2)), raw, msg))
found.sort(key=lambda f: f[0])
assert found and [f[0] for f in found] == list(range(1, found[0][1] + 1)), [f[:2] for f in found]
bodies = [f[2].split(b'\n\n', 1)[1] for f in found]
if kind == 'mime':
    msgs = [f[3] for f in found]
    if len(found) > 1:
        assert all(m.get_content_type() == 'message/partial' for m in msgs)
        assert len({m.get_param('id') for m in msgs}) == 1, 'one partial id'
        assert [int(m.get_param('number')) for m in msgs] == [f[0] for f in found]
        whole = email.message_from_bytes(b''.join(bodies))
    else:
        whole = msgs[0]
    parts = [p for p in whole.walk() if p.get_filename() == name]
    assert len(parts) == 1, 'one attachment'
    open(out, 'wb').write(parts[0].get_payload(decode=True))
else:
    # A later section's caption comes off before the join, and so does the
    # empty line the end of the data left after each section's last line.
    bodies = [b.rstrip(b'\n') + b'\n' for b in bodies]
    joined = bodies[0] + b''.join(b.split(b'\n\n', 1)[1] for b in bodies[1:])
    open(out + '.uu', 'wb').write(joined)
    subprocess.run(['uudecode', '-o', out, out + '.uu'], check=True)
print(len(found))
PY
}

for rcpt in ann@one.test bob@two.test; do
  n=$(decode "$box" "$rcpt" mime photo.dat "$run/mime.out") || fail "MIME sections to $rcpt did not decode"
  [ "$n" = $mime ] || fail "$rcpt got $n MIME sections, not $mime"
  cmp -s "$run/mime.out" "$run/photo.dat" || fail "MIME sections to $rcpt decode to something else"
  n=$(decode "$box" "$rcpt" uu photo.dat "$run/uu.out") || fail "uuencoded sections to $rcpt did not decode"
  [ "$n" = $uu ] || fail "$rcpt got $n uuencoded sections, not $uu"
  cmp -s "$run/uu.out" "$run/photo.dat" || fail "uuencoded sections to $rcpt decode to something else"
done
# Each action's tag goes with its last section only.
tr -d '\r' <"$inst/net/success.log" | grep -qx m1 || fail "success log: $(cat "$inst/net/success.log")"
tr -d '\r' <"$inst/net/success.log" | grep -qx u1 || fail "success log: $(cat "$inst/net/success.log")"
cmp -s "$inst/photo.dat" "$run/photo.dat" || fail "the source was changed"
echo "encode_postfix: OK"
