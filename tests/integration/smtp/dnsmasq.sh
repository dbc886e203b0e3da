# Sourced by the SMTP test scripts: a private dnsmasq on 127.0.0.1 at a free
# port that answers from its own configuration only (no upstream server, no
# hosts file), so no query ever leaves this machine, and logs every query.
#
#   dnsmasq_start DIR < LINES   starts it with these configuration lines
#                               (mx-host=, host-record=, local=, ...); sets
#                               DNS_PORT and DNS_PID; queries go to DIR/dns.log
#   dnsmasq_stop                stops it by its process id
#   dnsmasq_queries DIR TYPE NAME   how many TYPE (MX, A) queries NAME got

. "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"

dnsmasq_start() {
  local dir=$1 lines attempt i ok bin
  bin=$(command -v dnsmasq || echo /usr/sbin/dnsmasq)
  mkdir -p "$dir"
  lines=$(cat)
  for attempt in $(seq 1 20); do
    DNS_PORT=$(sk_free_port)
    cat >"$dir/dnsmasq.conf" <<CONF
port=$DNS_PORT
listen-address=127.0.0.1
bind-interfaces
no-resolv
no-hosts
no-poll
cache-size=0
log-queries
pid-file=
$lines
CONF
    : >"$dir/dns.log"
    sk_bg DNS_PID "$bin" --keep-in-foreground --conf-file="$dir/dnsmasq.conf" --log-facility="$dir/dns.log" \
      >"$dir/dnsmasq.out" 2>&1 </dev/null
    ok=
    for i in $(seq 1 50); do
      kill -0 "$DNS_PID" 2>/dev/null || break
      if grep -q "started" "$dir/dns.log" 2>/dev/null; then ok=1; break; fi
      sleep 0.1
    done
    [ -n "$ok" ] && return 0
    dnsmasq_stop
  done
  echo "dnsmasq did not start:" >&2
  cat "$dir/dnsmasq.out" "$dir/dns.log" >&2 2>/dev/null
  return 1
}

dnsmasq_stop() {
  if [ -n "${DNS_PID:-}" ]; then
    sk_stop "$DNS_PID"
    DNS_PID=
  fi
}

dnsmasq_queries() {
  grep -c "query\[$2\] $3 from" "$1/dns.log" || true
}
