# Sourced by the demo: the NNTP part of the demo session. The demo's own
# news server (demonntp.pl) on a free loopback port, the settings that point
# skylark at it, and reply-script lines that post a new article and a
# follow-up, refresh the newsgroup list and fetch three articles (by number,
# by Message-ID, and one the server does not have).
#
#   demo_nntp_start RUN      starts the server; sets DEMO_NNTP_PORT
#   demo_nntp_settings       prints the service-section lines
#   demo_nntp_script RUN     writes the article files, prints script lines
#   demo_nntp_stop           stops the server by its process id

demo_nntp_start() {
  local run=$1 here
  here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
  perl "$here/demonntp.pl" "$run/nntp.port" >"$run/demonntp.log" 2>&1 </dev/null &
  DEMO_NNTP_PID=$!
  for _ in $(seq 100); do [ -s "$run/nntp.port" ] && break; sleep 0.05; done
  [ -s "$run/nntp.port" ] || { echo "the demo NNTP peer did not start:"; cat "$run/demonntp.log"; return 1; }
  DEMO_NNTP_PORT=$(cat "$run/nntp.port")
}

demo_nntp_stop() {
  if [ -n "${DEMO_NNTP_PID:-}" ]; then
    kill "$DEMO_NNTP_PID" 2>/dev/null || true
    wait "$DEMO_NNTP_PID" 2>/dev/null || true
    DEMO_NNTP_PID=
  fi
}

demo_nntp_settings() {
  cat <<INI
Nntp Enabled=YES
Nntp Server=127.0.0.1
Nntp Socket=$DEMO_NNTP_PORT
Send ModeReader=YES
Organization=Skylark Demo
INI
}

# The reader writes article files in wire form: CR LF line ends, leading
# dots doubled, no final line end.
demo_nntp_script() {
  local run=$1
  printf 'From: Demo User <demo@example.test>\r\n\r\nHello from the skylark demo.\r\n..This line began with a dot.\r\nBye.' \
    >"$run/net/news-new.txt"
  printf 'From: Demo User <demo@example.test>\r\nReferences: <welcome@demo.example.test>\r\n\r\nThanks for the welcome!' \
    >"$run/net/news-reply.txt"
  chmod 600 "$run/net/news-new.txt" "$run/net/news-reply.txt"
  printf '%s\r\n' \
    "Say \"news1\",\"demo.test\",\"\",0,\"Hello from the demo\",\"$run/net/news-new.txt\"" \
    "Comment \"news2\",\"demo.general\",\"\",\"\",0,\"Re: Welcome to the demo news server\",\"$run/net/news-reply.txt\"" \
    "RefreshNewsgroups \"news3\",\"$run/newsgroups.lst\"" \
    "GetMessage \"news4\",\"demo.general\",\"1\",\"1\",\"0\"" \
    "GetMessage \"news5\",\"demo.general\",\"<reply@demo.example.test>\",\"2\",\"1\"" \
    "GetMessage \"news6\",\"demo.general\",\"<gone@demo.example.test>\",\"3\",\"0\""
}
