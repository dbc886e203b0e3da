#!/usr/bin/perl
# fill.pl PORT GROUP COUNT: posts COUNT articles of about 4 KB to GROUP on
# the news server at 127.0.0.1:PORT over one connection, with the
# Message-IDs <benchN@lab.test>, N = 1..COUNT.
use strict;
use warnings;
use IO::Socket::INET;

my ($port, $group, $count) = @ARGV;
my $s = IO::Socket::INET->new(PeerAddr => '127.0.0.1', PeerPort => $port, Timeout => 30) or die "connect: $!\n";
my $line = <$s>;
die "greeting: $line" unless $line =~ /^20[01]/;
my @words = qw(alpha bravo charlie delta echo foxtrot golf hotel india juliet kilo lima mike
               november oscar papa quebec romeo sierra tango uniform victor whiskey xray);
srand(42);
for my $i (1 .. $count) {
  print $s "POST\r\n";
  $line = <$s>;
  die "POST: $line" unless $line =~ /^340/;
  my $a = "From: Sender $i <sender$i\@lab.test>\r\nNewsgroups: $group\r\nSubject: benchmark article $i\r\n"
        . "Message-ID: <bench$i\@lab.test>\r\nDate: Wed, 16 Dec 2026 08:00:00 +0000\r\n\r\n";
  while (length($a) < 4000) {
    my $l = '';
    $l .= $words[rand @words] . ' ' while length($l) < 70;
    $l = '..' . $l if rand() < 0.02;
    $a .= "$l\r\n";
  }
  print $s "$a.\r\n";
  $line = <$s>;
  die "article $i: $line" unless $line =~ /^240/;
}
print $s "QUIT\r\n";
close $s;
