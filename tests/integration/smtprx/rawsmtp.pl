#!/usr/bin/perl
# A sender that writes what it is given in one go, whatever the replies say
# (pipelined, or cut off on purpose), and prints the replies as they come,
# CR LF as LF, until the receiver closes the connection:
#   perl rawsmtp.pl PORT [DROP_AFTER] <bytes
# With DROP_AFTER, it closes the connection itself once that many reply
# lines have come. Ten seconds without a byte end it too (status 2).
use strict;
use warnings;
use IO::Socket::INET;
use IO::Select;

my ($port, $drop_after) = @ARGV;
binmode STDIN;
binmode STDOUT;
my $bytes = do { local $/; <STDIN> } // '';
my $s = IO::Socket::INET->new(PeerAddr => '127.0.0.1', PeerPort => $port) or die "connect: $!\n";
binmode $s;
$s->autoflush(1);

# The greeting first, as any sender waits for it.
my $buf = '';
my $lines = 0;
my $sel = IO::Select->new($s);
sub pump {
  return 0 unless $sel->can_read(10);
  my $n = sysread($s, my $chunk, 65536);
  return -1 unless $n;
  $buf .= $chunk;
  while ($buf =~ s/^(.*?)\r\n//s) {
    print "$1\n";
    $lines++;
  }
  return 1;
}
while ($lines < 2) {
  my $r = pump();
  exit 2 if $r == 0;
  exit 0 if $r < 0;
}
my $off = 0;
while ($off < length $bytes) {
  my $n = syswrite($s, $bytes, 65536, $off);
  die "write: $!\n" unless defined $n;
  $off += $n;
}
while (1) {
  last if defined $drop_after && $lines >= $drop_after;
  my $r = pump();
  exit 2 if $r == 0;
  last if $r < 0;
}
print "$buf\n" if $buf ne '';
close $s;
exit 0;
