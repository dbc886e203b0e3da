# A private postfix that relays every message to one SMTP server (the
# receiver under test), changing nothing in the message but the Received
# line it adds in front: the SMTP tests' postfix (smtp/postfix.sh), started
# as they start it and then turned from a final destination into a relay.
#
#   postfix_relay_start DIR RELAY_PORT   listens on 127.0.0.1:$POSTFIX_PORT
#                                        and holds what it takes in its queue
#   postfix_relay_release DIR            relays what it holds, and from then
#                                        on what it takes
#   postfix_relay_wait_empty DIR [secs]  until its queue is empty
#   postfix_stop                         (smtp/postfix.sh) by process id
#   postfix_relay_log DIR                its log, for failures

. "$(dirname "${BASH_SOURCE[0]}")/../smtp/postfix.sh"

postfix_relay_start() {
  local dir=$1 relay=$2
  postfix_start "$dir" 127.0.0.1 || return 1
  # Nothing is local; all goes to the receiver as it was sent: no line cut
  # at 998 bytes, no conversion of 8-bit text for a server that does not
  # announce 8BITMIME. A refused delivery comes again soon. Held until
  # released, so that the test fills the queue first and the deliveries
  # start together.
  postconf -c "$dir/conf" -e "relayhost = [127.0.0.1]:$relay" 'virtual_mailbox_domains =' \
    'default_transport = smtp' 'relay_transport = smtp' 'smtp_dns_support_level = disabled' \
    'smtp_line_length_limit = 0' 'disable_mime_output_conversion = yes' \
    'queue_run_delay = 1s' 'minimal_backoff_time = 1s' 'maximal_backoff_time = 2s' \
    'smtp_connection_cache_on_demand = no' 'defer_transports = smtp' &&
    postfix -c "$dir/conf" reload >>"$dir/postfix.out" 2>&1
}

postfix_relay_release() {
  local dir=$1
  postconf -c "$dir/conf" -e 'defer_transports =' &&
    postfix -c "$dir/conf" reload >>"$dir/postfix.out" 2>&1 &&
    postqueue -c "$dir/conf" -f
}

postfix_relay_wait_empty() {
  local dir=$1 secs=${2:-60} i
  for i in $(seq 1 $((secs * 10))); do
    [ -z "$(find "$dir/queue/incoming" "$dir/queue/active" "$dir/queue/deferred" "$dir/queue/maildrop" -type f 2>/dev/null | head -1)" ] && return 0
    sleep 0.1
  done
  return 1
}

postfix_relay_log() { cat "$1/maillog" 2>/dev/null; }
