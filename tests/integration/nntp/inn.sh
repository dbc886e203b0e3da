# Sourced by the NNTP test, demo and benchmark scripts: a private INN on
# 127.0.0.1 from a copy of the installed configuration with every path in
# one scratch folder. innd serves readers on one free port without a login;
# a standalone nnrpd serves a second port that requires AUTHINFO.
#
#   inn_start DIR            starts both; sets INN_PORT, INN_AUTH_PORT
#   inn_stop                 stops both by their process ids
#   INN_GROUPS               the groups made at start (name and flag):
#                            y posting, m moderated, n no posting
#   inn_article DIR ID       prints the article INN holds for a
#                            Message-ID, in wire form
#   inn_wait_article DIR ID  waits (bounded) until INN holds it
#   inn_user/inn_password    the login of the AUTHINFO port

. "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"

INN_BIN=/usr/lib/news/bin
INN_GROUPS=${INN_GROUPS:-"local.test y
local.other y
local.moderated m
local.closed n"}
inn_user=reader
inn_password='open sesame'

inn_free_port() { sk_free_port; }

inn_listening() {
  perl -MIO::Socket::INET -e 'exit(IO::Socket::INET->new(PeerAddr => "127.0.0.1", PeerPort => $ARGV[0]) ? 0 : 1)' "$1"
}

# The configuration: the installed files, every path moved into DIR.
inn_configure() {
  local dir=$1 port=$2
  mkdir -p "$dir/etc" "$dir/db" "$dir/log" "$dir/run" "$dir/http" \
    "$dir/spool/articles" "$dir/spool/overview" "$dir/spool/incoming/tmp" "$dir/spool/outgoing" \
    "$dir/spool/archive"
  cp -r /etc/news/. "$dir/etc/"
  sed -i -e '/^path[a-z]*:/d' -e '/^port:/d' -e '/^bindaddress/d' -e '/^#bindaddress/d' \
    -e '/^artcutoff:/d' -e '/^docancels:/d' -e '/^mta:/d' -e '/^domain:/d' -e '/^pathhost:/d' \
    -e '/^nnrpdloadlimit:/d' "$dir/etc/inn.conf"
  # A busy test machine is no reason to turn readers away ("400 load at").
  cat >>"$dir/etc/inn.conf" <<CONF
nnrpdloadlimit: 0
domain:         lab.test
pathhost:       news.lab.test
port:           $port
bindaddress:    127.0.0.1
artcutoff:      0
docancels:      auth
mta:            "$dir/etc/mta.sh %s"
patharchive:    $dir/spool/archive
patharticles:   $dir/spool/articles
pathbin:        $INN_BIN
pathcontrol:    $INN_BIN/control
pathdb:         $dir/db
pathetc:        $dir/etc
pathfilter:     /etc/news/filter
pathhttp:       $dir/http
pathincoming:   $dir/spool/incoming
pathlog:        $dir/log
pathnews:       /usr/lib/news
pathoutgoing:   $dir/spool/outgoing
pathoverview:   $dir/spool/overview
pathrun:        $dir/run
pathspool:      $dir/spool
pathtmp:        $dir/spool/incoming/tmp
CONF
  # No peers: localhost is a reader, not a feeder.
  : >"$dir/etc/incoming.conf"
  printf 'ME:!*/!local::\n' >"$dir/etc/newsfeeds"
  cat >"$dir/etc/readers.conf" <<'CONF'
auth "localhost" {
    hosts: "localhost, 127.0.0.1, ::1, stdin"
    default: "<localhost>"
}
access "localhost" {
    users: "<localhost>"
    newsgroups: "*"
    access: RPA
    addcanlockuser: none
}
CONF
  # The second port's readers must log in.
  perl -e 'print "$ARGV[0]:", crypt($ARGV[1], q($6$innlabsalt$)), "\n"' "$inn_user" "$inn_password" >"$dir/etc/passwd.test"
  cat >"$dir/etc/readers-auth.conf" <<CONF
auth "login" {
    auth: "ckpasswd -f $dir/etc/passwd.test"
}
access "login" {
    users: "$inn_user"
    newsgroups: "*"
    access: RPA
    addcanlockuser: none
}
CONF
  # Moderated postings go nowhere outside: no mail is sent.
  printf '#!/bin/sh\ncat >/dev/null\n' >"$dir/etc/mta.sh"
  chmod 755 "$dir/etc/mta.sh"
  printf '*:%%s@moderators.lab.test\n' >"$dir/etc/moderators"
  {
    printf 'control 0000000000 0000000001 n\ncontrol.cancel 0000000000 0000000001 n\njunk 0000000000 0000000001 n\n'
    printf '%s\n' "$INN_GROUPS" | while read -r name flag; do
      [ -n "$name" ] && printf '%s 0000000000 0000000001 %s\n' "$name" "$flag"
    done
  } >"$dir/db/active"
  : >"$dir/db/active.times"
  printf '%s\n' "$INN_GROUPS" | while read -r name flag; do
    [ -n "$name" ] && printf '%s\tThe %s group\n' "$name" "$name"
  done >"$dir/db/newsgroups"
  : >"$dir/db/history"
  # The INN tools work as the news user.
  chown -R news:news "$dir"
  (cd "$dir/db" && INNCONF=$dir/etc/inn.conf "$INN_BIN/makedbz" -i -o -f history) || return 1
}

inn_start() {
  local dir=$1 tries i
  for tries in 1 2 3 4 5; do
    INN_PORT=$(inn_free_port)
    INN_AUTH_PORT=$(inn_free_port)
    [ "$INN_PORT" != "$INN_AUTH_PORT" ] || continue
    rm -rf "$dir"
    mkdir -p "$dir"
    INN_DIR=$dir
    inn_configure "$dir" "$INN_PORT" || return 1
    # innd drops to the news user itself; -f keeps it in the foreground so
    # that its pid is ours to stop. Each runs in a session of its own, which
    # holds the nnrpd it forks for every reader.
    INNCONF=$dir/etc/inn.conf sk_bg INN_PID "$INN_BIN/innd" -f -c 0 >"$dir/log/innd.out" 2>&1 </dev/null
    INNCONF=$dir/etc/inn.conf sk_bg INN_AUTH_PID setpriv --reuid=news --regid=news --init-groups \
      "$INN_BIN/nnrpd" -D -f -b 127.0.0.1 -p "$INN_AUTH_PORT" -c "$dir/etc/readers-auth.conf" \
      >"$dir/log/nnrpd.out" 2>&1 </dev/null
    for i in $(seq 1 100); do
      if inn_listening "$INN_PORT" && inn_listening "$INN_AUTH_PORT"; then
        return 0
      fi
      kill -0 "$INN_PID" 2>/dev/null && kill -0 "$INN_AUTH_PID" 2>/dev/null || break
      sleep 0.1
    done
    inn_stop
  done
  echo "INN did not start:" >&2
  cat "$dir/log/innd.out" "$dir/log/nnrpd.out" "$dir/log"/news.* >&2 2>/dev/null
  return 1
}

# Both servers and the readers they forked; returns once all are gone.
inn_stop() {
  sk_stop "${INN_AUTH_PID:-}"
  if [ -n "${INN_PID:-}" ] && [ -n "${INN_DIR:-}" ]; then
    sk_stop "$INN_PID" inn_shutdown
  else
    sk_stop "${INN_PID:-}"
  fi
  INN_PID=
  INN_AUTH_PID=
}

# innd shuts down at once when told through its control channel; a
# SIGTERM makes it take its time.
inn_shutdown() {
  INNCONF=$INN_DIR/etc/inn.conf "$INN_BIN/ctlinnd" -s -t 5 shutdown done >/dev/null 2>&1 ||
    kill "$INN_PID" 2>/dev/null || true
}

# The article for a Message-ID, as INN stores it (wire form, without the
# final "." line).
inn_article() {
  local dir=$1 id=$2
  INNCONF=$dir/etc/inn.conf "$INN_BIN/sm" -R "$(INNCONF=$dir/etc/inn.conf "$INN_BIN/grephistory" "$id")"
}

inn_wait_article() {
  local dir=$1 id=$2 i
  for i in $(seq 1 50); do
    INNCONF=$dir/etc/inn.conf "$INN_BIN/grephistory" -e "$id" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  return 1
}
