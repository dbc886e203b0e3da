#!/usr/bin/env bash
# The MX resolver against dnsmasq on loopback. dnsmasq answers names under
# .test from its own configuration only: no upstream server, no hosts file,
# so no query ever leaves this machine.
set -euo pipefail
build=$1
src=$2
. "$src/tests/integration/lib.sh"
dnsmasq=$(command -v dnsmasq || echo /usr/sbin/dnsmasq)
[ -x "$dnsmasq" ] || { echo "dnsmasq is not installed"; exit 1; }
test_bin=$build/tests/net_dnsmx_live_test
[ -x "$test_bin" ] || { echo "missing $test_bin"; exit 1; }

work=$(mktemp -d)
pid=
cleanup() { sk_stop "$pid"; }
sk_on_exit cleanup "$work"

write_conf() {
  cat >"$work/dnsmasq.conf" <<CONF
port=$1
listen-address=127.0.0.1
bind-interfaces
no-resolv
no-hosts
no-poll
cache-size=0
local=/test/
pid-file=
mx-host=mail.test,mx1.mail.test,10
mx-host=mail.test,mx2.mail.test,20
host-record=mx1.mail.test,127.0.0.2
host-record=mx2.mail.test,127.0.0.3
host-record=plain.test,127.0.0.4
mx-host=relay.test,mx1.mail.test,5
cname=alias.test,hop.test
cname=hop.test,relay.test
CONF
  # Three hundred exchangers: far more than a datagram holds, so the answer
  # comes cut short (TC).
  for i in $(seq 1 300); do
    printf 'mx-host=big.test,mx%s.big.test,%s\nhost-record=mx%s.big.test,127.0.1.%s\n' "$i" "$i" "$i" $((i % 250 + 1))
  done >>"$work/dnsmasq.conf"
}

# A free port, picked at run time: try random ones until dnsmasq binds one.
for attempt in $(seq 1 20); do
  port=$(sk_free_port)
  write_conf "$port"
  sk_bg pid "$dnsmasq" --keep-in-foreground --conf-file="$work/dnsmasq.conf" --log-facility="$work/dnsmasq.log" \
    >"$work/out" 2>&1
  ok=
  for _ in $(seq 1 50); do
    if ! kill -0 "$pid" 2>/dev/null; then break; fi
    if grep -q "started" "$work/dnsmasq.log" 2>/dev/null; then ok=1; break; fi
    sleep 0.1
  done
  if [ -n "$ok" ]; then break; fi
  sk_stop "$pid"
  pid=
done
[ -n "$pid" ] || { echo "dnsmasq did not start"; cat "$work/out" "$work/dnsmasq.log" 2>/dev/null; exit 1; }

SK_DNS_PORT=$port "$test_bin" --gtest_brief=0
