#!/usr/bin/perl
# A hostile name server on 127.0.0.1 for the MX resolver's tests: before
# each true answer it sends forgeries meant to steer mail to 127.0.0.2 (a
# wrong identifier, a question that was not asked, a reply from another
# port, a forged "no such name"), and its true answers for evil.test carry
# records for a domain nobody asked about. It runs until it is killed.
#
#   hostile_dns.pl PORTFILE LOGFILE
#       writes the port it answers on to PORTFILE once it is ready, and one
#       line "TYPE NAME" for every query to LOGFILE
#
# Names: evil.test (its exchanger on 127.0.0.2, plus an MX record for
# victim.test and addresses for victim.test's exchanger, all pointing at
# 127.0.0.2), victim.test (its exchanger on 127.0.0.1), far.test (its
# exchanger at 0.0.0.0), near.test (its exchanger at 127.0.0.1). Any other
# name does not exist.
use strict;
use warnings;
use IO::Socket::INET;
use IO::Handle;

my ($portfile, $logfile) = @ARGV;
die "usage: hostile_dns.pl PORTFILE LOGFILE\n" unless defined $logfile;

my $sock = IO::Socket::INET->new(LocalAddr => '127.0.0.1', LocalPort => 0, Proto => 'udp') or die "bind: $!\n";
my $other = IO::Socket::INET->new(LocalAddr => '127.0.0.1', LocalPort => 0, Proto => 'udp') or die "bind: $!\n";
open(my $log, '>>', $logfile) or die "$logfile: $!\n";
$log->autoflush(1);

sub name {
  my ($n) = @_;
  return join('', map { chr(length $_) . $_ } split /\./, $n) . "\0";
}
sub rr {
  my ($owner, $type, $rdata) = @_;
  return name($owner) . pack('nnNn', $type, 1, 60, length $rdata) . $rdata;
}
sub mx { my ($owner, $pref, $exchange) = @_; return rr($owner, 15, pack('n', $pref) . name($exchange)); }
sub a { my ($owner, $ip) = @_; return rr($owner, 1, pack('C4', split /\./, $ip)); }

# id, flags low byte (response code), question, answer records, additional records
sub reply {
  my ($id, $rcode, $qname, $qtype, $answers, $additional) = @_;
  return pack('nCCnnnn', $id, 0x81, 0x80 | $rcode, 1, scalar @$answers, 0, scalar @$additional) .
         name($qname) . pack('nn', $qtype, 1) . join('', @$answers) . join('', @$additional);
}

my %zone = (
  'evil.test' => [[mx('evil.test', 10, 'mx.evil.test'), mx('victim.test', 1, 'mx.evil.test')],
                  [a('mx.evil.test', '127.0.0.2'), a('mx.victim.test', '127.0.0.2'), a('victim.test', '127.0.0.2')]],
  'victim.test' => [[mx('victim.test', 10, 'mx.victim.test')], [a('mx.victim.test', '127.0.0.1')]],
  'far.test' => [[mx('far.test', 10, 'mx.far.test')], [a('mx.far.test', '0.0.0.0')]],
  'near.test' => [[mx('near.test', 10, 'mx.near.test')], [a('mx.near.test', '127.0.0.1')]],
);

{
  open(my $pf, '>', "$portfile.tmp") or die "$portfile: $!\n";
  print $pf $sock->sockport, "\n";
  close $pf;
  rename "$portfile.tmp", $portfile or die "$portfile: $!\n";
}

while (1) {
  my $from = $sock->recv(my $q, 512);
  next unless defined $from && length($q) >= 17;
  my ($id) = unpack('n', $q);
  my ($pos, @labels) = (12);
  while ($pos < length $q) {
    my $len = ord(substr($q, $pos, 1));
    $pos++;
    last if $len == 0;
    push @labels, substr($q, $pos, $len);
    $pos += $len;
  }
  my $qname = lc join('.', @labels);
  my ($qtype) = unpack('n', substr($q, $pos, 2));
  print $log(($qtype == 15 ? 'MX' : $qtype == 1 ? 'A' : $qtype) . " $qname\n");

  # The forgeries, each pointing the name's mail at 127.0.0.2.
  my @poison = ([mx($qname, 1, 'trap.evil.test')], [a('trap.evil.test', '127.0.0.2')]);
  $sock->send(reply(($id + 1) & 0xFFFF, 0, $qname, $qtype, @poison), 0, $from);
  $sock->send(reply($id, 0, 'decoy.test', $qtype, @poison), 0, $from);
  $sock->send(reply($id, 0, $qname, $qtype == 15 ? 1 : 15, @poison), 0, $from);
  $other->send(reply($id, 0, $qname, $qtype, @poison), 0, $from);
  $sock->send(reply($id ^ 0x8000, 3, $qname, $qtype, [], []), 0, $from);

  my $z = $zone{$qname};
  if ($z && $qtype == 15) {
    $sock->send(reply($id, 0, $qname, $qtype, @$z), 0, $from);
  } elsif ($z) {
    $sock->send(reply($id, 0, $qname, $qtype, [], []), 0, $from);
  } else {
    $sock->send(reply($id, 3, $qname, $qtype, [], []), 0, $from);
  }
}
