#!/usr/bin/env bash
# NNTP by whole skylark sessions against a private INN on loopback: articles
# posted (new, follow-up, cancel) read back from INN and compared with the
# files and the composed header lines; refusals by a group that takes no
# posts and a moderated one; the newsgroup list compared with INN's active
# file; articles fetched by number and by Message-ID compared byte for byte
# with what INN holds; the login port with a good and a bad password.
set -euo pipefail
build=$1
src=$2
here=$src/tests/integration/nntp
. "$here/inn.sh"

[ -x "$INN_BIN/innd" ] || { echo "inn2 is not installed"; exit 1; }
if [ "$(id -u)" -ne 0 ]; then echo "INN runs as the news user: needs root"; exit 77; fi
for f in skylark libsidecar32.so; do
  [ -e "$build/$f" ] || { echo "missing $build/$f: build skylark and sidecar32 first"; exit 1; }
done

run=$(mktemp -d /tmp/nntp-inn-XXXXXX)
chmod 755 "$run"
sk_on_exit inn_stop "$run"
[ -n "${NNTP_KEEP:-}" ] && sk_on_exit inn_stop
sk_xdg "$run"
export TZ=UTC

inn=$run/inn
inst=$run/inst
art=$inst/articles
mkdir -p "$inst/net" "$inst/spool" "$art"
cp "$build/skylark" "$build/libsidecar32.so" "$inst/"

fail_details() {
  echo "--- INN log"; tail -20 "$inn/log/news.notice" "$inn/log/news.err" 2>/dev/null || true
}

inn_start "$inn"

# settings PORT [extra lines]
settings() {
  local port=$1 extra=${2:-}
  cat >"$inst/HOLLIBAR.INI" <<INI
[Main]
Message Path=$inst/
Stop Import=YES
[service net]
$extra
Auto Terminate Time=1
Smtp Rx Enabled=NO
Pop3 Enabled=NO
Nntp Server=127.0.0.1
Nntp Socket=$port
Spool Path=$inst/spool/
Organization=Skylark Test Lab
Timezone=+0000
Socket Logging=NNTPPOST NNTPGROUPS NNTPGETMSG
Socket Log File=$inst/net/socket.log
Socket Timeout=30
INI
  chmod 600 "$inst/HOLLIBAR.INI"
}

# script LINES...: the reply script.
script() {
  { printf 'Sub Script()\r\n'; printf '%s\r\n' "$@"; printf 'End Sub\r\n'; } >"$inst/net/REPLY.EBS"
}

# session [STATUS]: one session, which must end with STATUS (default 0: every
# action carried out; 2: an action failed); the to-do list, the spool and
# the success log start empty.
SK_SESSION_ARGS=(/sched /user=newsreader)
before_session() { rm -f "$inst/import.dat" "$inst"/spool/* "$inst/net/success.log"; }

records() { perl "$src/tests/integration/pop3/todo.pl" "$inst/import.dat"; }
log_has() { tr -d '\r' <"$inst/net/net.log" | grep -q -- "$1"; }
success() { tr -d '\r' <"$inst/net/success.log" 2>/dev/null | sort | tr '\n' ' '; }
setting() { sed -n "s/^$1=//p" "$inst/HOLLIBAR.INI" | tr -d '\r'; }
# The stored article of a group and number (tradspool: one file each).
spooled() { printf '%s/spool/articles/%s/%s' "$inn" "$(printf '%s' "$1" | tr . /)" "$2"; }
wait_spooled() {
  local i
  for i in $(seq 50); do [ -s "$(spooled "$1" "$2")" ] && return 0; sleep 0.1; done
  fail "article $2 of $1 never showed in INN"
}
header_of() { tr -d '\r' <"$1" | sed -n '/^$/q;p' | sed -n "s/^$2: //p" | head -1; }

# Article files as the reader writes them: CR LF, leading dots doubled, no
# final line end. One is larger than a send piece, with 8-bit bytes.
long_line=$(printf 'x%.0s' $(seq 3000))
printf 'From: A N Other <ano@lab.test>\r\n\r\nFirst line\r\n..a line that begins with a dot\r\ncaf\351 cr\350me\r\n%s\r\nlast line, no line end' \
  "$long_line" >"$art/new.txt"
printf 'From: someone@lab.test (Some One)\r\nReferences: <x@lab.test>\r\n\r\nA follow-up.\r\n' >"$art/reply.txt"
printf 'From: ano@lab.test\r\n\r\nNot here.' >"$art/closed.txt"
printf 'From: ano@lab.test\r\n\r\nNeeds a moderator.' >"$art/moderated.txt"
cp "$art/new.txt" "$run/new.txt"
cp "$art/reply.txt" "$run/reply.txt"

echo "== posting: a new article, a follow-up, refusals; then the newsgroup list"
settings "$INN_PORT" "Next Message Id=41"
script \
  "Say \"p1\",\"local.test\",\"\",0,\"First post\",\"$art/new.txt\"" \
  "Comment \"p2\",\"local.other\",\"\",\"\",0,\"Re: First post\",\"$art/reply.txt\"" \
  "Say \"p3\",\"local.closed\",\"\",0,\"Closed\",\"$art/closed.txt\"" \
  "Say \"p4\",\"local.moderated\",\"\",0,\"Moderated\",\"$art/moderated.txt\"" \
  "Say \"p5\",\"local.test\",\"\",0,\"Missing\",\"$art/missing.txt\"" \
  "RefreshNewsgroups \"l1\",\"$inst/groups.lst\""
# The post to the closed group fails, and so does the one whose file is
# missing.
session 2
# INN takes the moderated group's article and mails it to the moderator.
[ "$(success)" = "l1 p1 p2 p4 " ] || fail "success log: $(success)"
[ ! -e "$art/new.txt" ] && [ ! -e "$art/reply.txt" ] && [ ! -e "$art/moderated.txt" ] || fail "posted files not deleted"
[ -e "$art/closed.txt" ] || fail "refused file deleted"
log_has '^Post reply 240 .*(mailed to moderator)' || fail "no Post reply line for the moderated group"
log_has '^ERR Posting failed, 441 ' || fail "no Posting failed line"
[ "$(setting 'Next Message Id')" = 45 ] || fail "Next Message Id: $(setting 'Next Message Id')"
wait_spooled local.test 1
wait_spooled local.other 1

# check_post GROUP NUMBER FILE SUBJECT NEWSGROUPS ID_NUMBER: INN's article
# carries the composed lines in order and the file after them unchanged.
check_post() {
  local stored
  stored=$(spooled "$1" "$2")
  perl "$here/checkpost.pl" "$stored" "$3" "$4" "$5" "$6" "$(hostname | cut -d" " -f1 | cut -c1-63)" "Skylark Test Lab" "$inst/net/socket.log" ||
    fail "posted article $1/$2 differs"
}
check_post local.test 1 "$run/new.txt" "First post" local.test 41
check_post local.other 1 "$run/reply.txt" "Re: First post" local.other 42
[ "$(header_of "$(spooled local.test 1)" From)" = "A N Other <ano@lab.test>" ] || fail "From of the new article"

# The list: INN's active file as it stood, CR LF line ends.
sed 's/$/\r/' "$inn/db/active" | cmp - "$inst/groups.lst" || fail "the list differs from INN's active file"
[ "$(setting 'Newsgroups File')" = "$inst/groups.lst" ] || fail "Newsgroups File: $(setting 'Newsgroups File')"
setting 'Newsgroups updated' | grep -Eq '^[0-9]{6} [0-9]{6}$' || fail "Newsgroups updated: $(setting 'Newsgroups updated')"
[ ! -e "$inst/allgroup.tmp" ] || fail "allgroup.tmp left behind"
grep -q '^asystskt.cpp:[0-9]* - Send' "$inst/net/socket.log" || fail "nothing in the socket log"

echo "== an old article with its own Date and From, posted straight to INN"
perl "$here/rawpost.pl" "$INN_PORT" <<'ART' || fail "raw post"
From: A N Other <old@lab.test>
Newsgroups: local.test
Subject: From the archive
Date: Wed, 7 Aug 1996 14:05:09 +0100
Message-ID: <archive.1996@lab.test>

.A line that begins with a dot.
..and one with two.
.
ART
wait_spooled local.test 2
new_id=$(header_of "$(spooled local.test 1)" Message-Id)
[ -n "$new_id" ] || new_id=$(header_of "$(spooled local.test 1)" Message-ID)
[ -n "$new_id" ] || fail "no Message-ID in the posted article"

echo "== articles by number and by Message-ID, one missing, one group unknown"
settings "$INN_PORT"
script \
  "GetMessage \"g1\",\"local.test\",\"2\",\"12\",\"0\"" \
  "GetMessage \"g2\",\"local.other\",\"1\",\"13\",\"10\"" \
  "GetMessage \"g3\",\"local.test\",\"$new_id\",\"14\",\"0\"" \
  "GetMessage \"g4\",\"local.test\",\"<nowhere@lab.test>\",\"15\",\"0\"" \
  "GetMessage \"g5\",\"no.such.group\",\"1\",\"16\",\"0\"" \
  "GetMessage \"g6\",\"local.test\",\"99\",\"17\",\"0\""
session
mapfile -t recs < <(records)
[ ${#recs[@]} = 1 ] || fail "records: ${recs[*]:-none}"
IFS=$'\t' read -r pad r_src r_user r_type <<<"${recs[0]}"
[ "$r_src" = NET ] && [ "$r_user" = newsreader ] && [ "$r_type" = 132104 ] || fail "record: ${recs[0]}"
[ "$(stat -c %a "$pad")" = 600 ] || fail "$pad is not owner-only"
# The expected scratchpad, from INN's own copies of the articles: the order
# is that of the request list (a group's requests together).
perl "$here/expectpad.pl" \
  "local/test" 12 0 "$(spooled local.test 2)" \
  "local/test" 14 0 "$(spooled local.test 1)" \
  "local/other" 13 10 "$(spooled local.other 1)" >"$run/want.pad"
cmp "$run/want.pad" "$pad" || {
  diff <(od -c "$run/want.pad") <(od -c "$pad") | head -20
  fail "the article scratchpad differs"
}
head -2 "$pad" | tail -1 | grep -q '^local/test #12, from A_N_Other, [0-9]* chars, Aug 07 14:05 96 *$' ||
  fail "summary line: $(head -2 "$pad" | tail -1)"
[ "$(success)" = "g1 g2 g3 g4 g5 g6 " ] || fail "success log: $(success)"
log_has '^ERR Can.t get <nowhere@lab.test> from local.test, article not available' || fail "no line for the missing article"
log_has '^ERR Can.t get 1 from no.such.group, group not available' || fail "no line for the unknown group"

echo "== cancel: the article goes, and the session goes on behind it"
settings "$INN_PORT"
script \
  "CancelArticle \"c1\",\"local.test\",\"A N Other <ano@lab.test>\",\"ano@lab.test\",\"$new_id\"" \
  "GetMessage \"g7\",\"local.test\",\"2\",\"18\",\"0\""
session
[ "$(success)" = "c1 g7 " ] || fail "success log: $(success)"
mapfile -t recs < <(records)
[ ${#recs[@]} = 1 ] || fail "records after the cancel: ${recs[*]:-none}"
! log_has 'Cancel request failed' || fail "a stray reply after the cancel"
for _ in $(seq 50); do
  INNCONF=$inn/etc/inn.conf "$INN_BIN/sm" -q "$(INNCONF=$inn/etc/inn.conf "$INN_BIN/grephistory" "$new_id" 2>/dev/null || echo none)" \
    >/dev/null 2>&1 || break
  sleep 0.1
done
! INNCONF=$inn/etc/inn.conf "$INN_BIN/sm" -q "$(INNCONF=$inn/etc/inn.conf "$INN_BIN/grephistory" "$new_id" 2>/dev/null || echo none)" \
  >/dev/null 2>&1 || fail "the cancelled article is still there"

echo "== the login port: a good password, MODE READER"
printf 'From: ano@lab.test\r\n\r\nPosted after a login.' >"$art/auth.txt"
settings "$INN_AUTH_PORT" "Nntp Authinfo=YES
Nntp Authinfo User=$inn_user
Nntp Authinfo Pass=$inn_password
Send ModeReader=YES"
script "Say \"a1\",\"local.other\",\"\",0,\"Logged in\",\"$art/auth.txt\""
session
[ "$(success)" = "a1 " ] || fail "success log after login: $(success)"
wait_spooled local.other 2

echo "== the login port: a bad password"
printf 'From: ano@lab.test\r\n\r\nNever posted.' >"$art/auth.txt"
settings "$INN_AUTH_PORT" "Nntp Authinfo=YES
Nntp Authinfo User=$inn_user
Nntp Authinfo Pass=wrong"
script "Say \"a2\",\"local.other\",\"\",0,\"Bad login\",\"$art/auth.txt\""
session 2
# INN refuses with 481, which is no 5xx: the POST is refused instead.
log_has "^ERR Can.t post, local.other" || fail "no Can't post line after a bad login"
[ -z "$(success)" ] || fail "success log after a bad login: $(success)"
[ -e "$art/auth.txt" ] || fail "file deleted after a bad login"
echo "nntp against INN: ok"
