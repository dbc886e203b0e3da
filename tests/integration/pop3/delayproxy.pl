#!/usr/bin/perl
# A TCP relay between the collector and a POP3 server that holds back what
# the server sends: every piece waits DELAY ms, and the reply to QUIT waits
# QUITDELAY ms more. Once the client's QUIT has passed, the file QUITFILE is
# made, so a test can kill the client while the reply is on its way.
#
#   delayproxy.pl PORTFILE SERVERPORT DELAY QUITDELAY QUITFILE
use strict;
use warnings;
use IO::Socket::INET;
use IO::Select;
use Time::HiRes qw(sleep);

my ($portfile, $server_port, $delay, $quit_delay, $quit_file) = @ARGV;
my $listen = IO::Socket::INET->new(Listen => 8, LocalAddr => '127.0.0.1', LocalPort => 0, ReuseAddr => 1)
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
  my $sel = IO::Select->new($client, $server);
  my $quit_seen = 0;
  my $from_client = '';
  RELAY: while (1) {
    for my $fh ($sel->can_read) {
      my $buf;
      my $n = sysread($fh, $buf, 65536);
      last RELAY unless $n;
      if ($fh == $client) {
        $from_client .= $buf;
        $from_client = substr($from_client, -16) if length $from_client > 16;
        if (!$quit_seen && $from_client =~ /(^|\n)QUIT\r\n$/) {
          $quit_seen = 1;
          if (open(my $q, '>', $quit_file)) { close $q; }
        }
        syswrite($server, $buf) // last RELAY;
      } else {
        sleep(($delay + ($quit_seen ? $quit_delay : 0)) / 1000.0);
        syswrite($client, $buf) // last RELAY;
      }
    }
  }
  exit 0;
}
