#!/usr/bin/perl
# Posts the article on standard input (LF line ends, already dot-stuffed,
# ending with its "." line) to the news server on 127.0.0.1:PORT.
use strict;
use warnings;
use IO::Socket::INET;

my $port = shift @ARGV;
my $s = IO::Socket::INET->new(PeerAddr => '127.0.0.1', PeerPort => $port, Timeout => 10)
  or die "connect: $!\n";
my $line = <$s>;
die "greeting: $line" unless $line =~ /^20[01]/;
print $s "POST\r\n";
$line = <$s>;
die "POST: $line" unless $line =~ /^340/;
while (my $l = <STDIN>) {
  $l =~ s/\n$//;
  print $s "$l\r\n";
}
$line = <$s>;
die "after the article: $line" unless $line =~ /^240/;
print $s "QUIT\r\n";
close $s;
