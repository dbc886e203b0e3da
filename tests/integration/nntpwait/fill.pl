#!/usr/bin/perl
# fill.pl PORT NEWSGROUPS COUNT TAG [SUBJECT]: posts COUNT articles to the
# news server at 127.0.0.1:PORT over one connection, with the Message-IDs
# <TAG.N@lab.test>, N = 1..COUNT. The articles vary: every third has no
# Lines header, some bodies have lines that begin with a dot, a line longer
# than a read buffer, or an empty line; sizes run from a few lines to about
# 8 KB. With SUBJECT, every article has that subject and LINES lines
# (SUBJECT may hold "%n", replaced by N; LINES is the environment's
# FILL_LINES, default 5).
#
# Articles are posted with the next POST sent right behind each article, so
# the connection never waits on the server twice per article.
use strict;
use warnings;
use IO::Socket::INET;

my ($port, $groups, $count, $tag, $subject) = @ARGV;
my $s = IO::Socket::INET->new(PeerAddr => '127.0.0.1', PeerPort => $port, Timeout => 60) or die "connect: $!\n";
$s->autoflush(1);
setsockopt($s, 6, 1, 1);    # TCP_NODELAY
my $line = <$s>;
die "greeting: $line" unless $line =~ /^20[01]/;
my @words = qw(alpha bravo charlie delta echo foxtrot golf hotel india juliet kilo lima mike
               november oscar papa quebec romeo sierra tango uniform victor whiskey xray);
srand(7);

sub body {
  my ($i) = @_;
  my @lines;
  my $n = defined $subject ? ($ENV{FILL_LINES} // 5) : 3 + ($i * 7) % 100;
  for my $k (1 .. $n) {
    my $l = '';
    $l .= $words[rand @words] . ' ' while length($l) < 60;
    $l = ".$l" if $k % 17 == 3;
    $l = '' if $k % 23 == 5;
    push @lines, $l;
  }
  push @lines, 'x' x 1500 if !defined $subject && $i % 11 == 4;
  push @lines, '.' if !defined $subject && $i % 13 == 6;    # a lone dot, stuffed on the wire
  return @lines;
}

# INN writes the 240 and the next 340 separately; without a quick ACK from
# us its Nagle holds the second for our delayed ACK, 40 ms per article.
sub quickack { setsockopt($s, 6, 12, 1) }

print $s "POST\r\n";
for my $i (1 .. $count) {
  quickack();
  $line = <$s>;
  die "POST: $line" unless $line =~ /^340/;
  my @body = body($i);
  my $subj = defined $subject ? $subject : "article $i of $tag";
  $subj =~ s/%n/$i/g;
  my $a = "From: Sender $i <sender$i\@lab.test>\r\nNewsgroups: $groups\r\nSubject: $subj\r\n"
        . "Message-ID: <$tag.$i\@lab.test>\r\nDate: Wed, 16 Dec 2026 08:00:00 +0000\r\n";
  $a .= "Lines: " . scalar(@body) . "\r\n" if defined $subject || $i % 3 != 0;
  $a .= "\r\n";
  for my $l (@body) {
    $l = ".$l" if $l =~ /^\./;
    $a .= "$l\r\n";
  }
  print $s $a . ".\r\n" . ($i < $count ? "POST\r\n" : "");
  quickack();
  $line = <$s>;
  die "article $i: $line" unless $line =~ /^240/;
}
print $s "QUIT\r\n";
close $s;
