#!/usr/bin/perl
# Hostile SMTP clients for the receiver's tests, on 127.0.0.1:PORT.
#
#   perl hostile.pl noread PORT MEGABYTES
#     Sends up to MEGABYTES MB of NOOP lines and never reads a byte (not even
#     the greeting). Stops when the receiver has taken nothing for 3 s, and
#     prints the number of bytes it got out.
#   perl hostile.pl trickle PORT SECONDS_PER_BYTE TEXT
#     Sends TEXT one byte at a time; prints "closed after N bytes" when the
#     receiver ends the connection, "sent all" when TEXT ran out.
use strict;
use warnings;
use IO::Socket::INET;
use IO::Select;
use Socket qw(SOL_SOCKET SO_RCVBUF SO_SNDBUF);
use Time::HiRes qw(time sleep);

my $mode = shift @ARGV;
my $port = shift @ARGV;
$SIG{PIPE} = 'IGNORE';

if ($mode eq 'noread') {
  my $mb = shift @ARGV;
  my $s = IO::Socket::INET->new(Proto => 'tcp') or die "socket: $!\n";
  # Small buffers on our side, so that what the receiver holds shows.
  setsockopt($s, SOL_SOCKET, SO_RCVBUF, 4096);
  setsockopt($s, SOL_SOCKET, SO_SNDBUF, 65536);
  $s->connect(pack_sockaddr_in($port, inet_aton('127.0.0.1'))) or die "connect: $!\n";
  $s->blocking(0);
  my $block = "NOOP\r\n" x 10000;
  my $total = $mb * 1024 * 1024;
  my ($sent, $off) = (0, 0);
  my $sel = IO::Select->new($s);
  my $last = time;
  while ($sent < $total) {
    if (!$sel->can_write(0.2)) {
      last if time - $last > 3;
      next;
    }
    my $n = syswrite($s, $block, length($block) - $off, $off);
    if (!defined $n) {
      next if $!{EAGAIN} || $!{EWOULDBLOCK};
      last;
    }
    $sent += $n;
    $off = ($off + $n) % length $block;
    $last = time;
  }
  print "$sent\n";
  close $s;
  exit 0;
}

if ($mode eq 'trickle') {
  my ($every, $text) = @ARGV;
  my $s = IO::Socket::INET->new(PeerAddr => '127.0.0.1', PeerPort => $port) or die "connect: $!\n";
  $s->autoflush(1);
  my $sel = IO::Select->new($s);
  my $i = 0;
  while ($i < length $text) {
    while ($sel->can_read(0)) {
      my $n = sysread($s, my $buf, 4096);
      if (!$n) { print "closed after $i bytes\n"; exit 0; }
      print map { "< $_\n" } grep { length } split /\r\n/, $buf;
    }
    defined syswrite($s, substr($text, $i, 1)) or do { print "closed after $i bytes\n"; exit 0; };
    $i++;
    sleep $every;
  }
  print "sent all\n";
  exit 0;
}
die "unknown mode $mode\n";
