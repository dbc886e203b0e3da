#!/usr/bin/perl
# A TCP relay that adds a fixed delay in each direction, as a long link
# would: every piece read is written on DELAY ms after it arrived, without
# holding back the pieces behind it (the link's latency, not a narrower
# pipe). One connection at a time, each in a child of its own.
#
#   latencyrelay.pl PORTFILE SERVERPORT DELAY_MS
use strict;
use warnings;
use IO::Socket::INET;
use IO::Select;
use Time::HiRes qw(time);

my ($portfile, $server_port, $delay_ms) = @ARGV;
my $delay = $delay_ms / 1000.0;
my $listen = IO::Socket::INET->new(Listen => 16, LocalAddr => '127.0.0.1', LocalPort => 0, ReuseAddr => 1)
  or die "listen: $!";
open(my $pf, '>', "$portfile.tmp") or die;
print $pf $listen->sockport, "\n";
close $pf;
rename "$portfile.tmp", $portfile;
$SIG{CHLD} = 'IGNORE';

while (my $client = $listen->accept) {
  my $pid = fork;
  die "fork: $!" unless defined $pid;
  if ($pid) { close $client; next; }
  close $listen;
  my $server = IO::Socket::INET->new(PeerAddr => '127.0.0.1', PeerPort => $server_port) or exit 1;
  $_->blocking(0) for ($client, $server);
  my %peer = ($client => $server, $server => $client);
  my %queue = ($client => [], $server => []);  # what waits to be written to that socket: [due, data]
  my %closing;
  my $sel = IO::Select->new($client, $server);
  while (1) {
    my $now = time;
    my $wait = 1;
    for my $fh ($client, $server) {
      my $q = $queue{$fh};
      while (@$q && $q->[0][0] <= $now) {
        my $n = syswrite($fh, $q->[0][1]);
        last unless defined $n;
        substr($q->[0][1], 0, $n) = '';
        shift @$q if $q->[0][1] eq '';
      }
      $wait = $q->[0][0] - $now if @$q && $q->[0][0] - $now < $wait;
      if ($closing{$fh} && !@$q) { exit 0; }
    }
    $wait = 0.001 if $wait < 0.001;
    for my $fh ($sel->can_read($wait)) {
      my $buf;
      my $n = sysread($fh, $buf, 262144);
      next if !defined $n;
      my $to = $peer{$fh};
      if ($n == 0) {
        $sel->remove($fh);
        $closing{$to} = 1;
        next;
      }
      push @{$queue{$to}}, [time + $delay, $buf];
    }
  }
}
