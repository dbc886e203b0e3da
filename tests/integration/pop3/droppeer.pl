#!/usr/bin/perl
# A POP3 server for one connection that sends one whole message and then
# drops the connection in the middle of the second. Writes its port to the
# file named by the first argument.
use strict;
use warnings;
use IO::Socket::INET;

my $portfile = shift @ARGV;
my $srv = IO::Socket::INET->new(Listen => 1, LocalAddr => '127.0.0.1', LocalPort => 0, ReuseAddr => 1)
  or die "listen: $!";
open(my $pf, '>', "$portfile.tmp") or die;
print $pf $srv->sockport, "\n";
close $pf;
rename("$portfile.tmp", $portfile) or die;

local $SIG{ALRM} = sub { die "no client in time\n" };
alarm 30;
my $c = $srv->accept or die "accept: $!";
$c->autoflush(1);
binmode $c;
sub expect {
  my $want = shift;
  my $line = <$c>;
  defined $line or die "client closed, expected $want\n";
  $line =~ s/\r\n\z//;
  die "expected '$want', got '$line'\n" unless $line eq $want;
}
print $c "+OK ready\r\n";
expect('USER alice');
print $c "+OK\r\n";
expect('PASS alice secret');
print $c "+OK\r\n";
expect('STAT');
print $c "+OK 2 100\r\n";
expect('RETR 1');
print $c "+OK\r\nSubject: whole\r\n\r\ncomplete\r\n.\r\n";
expect('DELE 1');
print $c "+OK\r\n";
expect('RETR 2');
print $c "+OK\r\nSubject: cut\r\n\r\nhalf of it";
close $c;
exit 0;
