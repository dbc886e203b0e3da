#!/usr/bin/perl
# A POP3 server for one connection that holds two messages and takes them
# off when asked. Writes its port to the file named by the first argument
# and every command line it receives to the file named by the second.
use strict;
use warnings;
use IO::Socket::INET;

my ($portfile, $transcript) = @ARGV;
my $srv = IO::Socket::INET->new(Listen => 1, LocalAddr => '127.0.0.1', LocalPort => 0, ReuseAddr => 1)
  or die "listen: $!";
open(my $pf, '>', "$portfile.tmp") or die;
print $pf $srv->sockport, "\n";
close $pf;
rename("$portfile.tmp", $portfile) or die;

my @messages = ("Subject: one\r\n\r\nfirst body\r\n", "Subject: two\r\n\r\nsecond body\r\n");
local $SIG{ALRM} = sub { die "no client in time\n" };
alarm 30;
my $c = $srv->accept or die "accept: $!";
$c->autoflush(1);
binmode $c;
open(my $log, '>', $transcript) or die;
$log->autoflush(1);
print $c "+OK ready\r\n";
while (my $line = <$c>) {
  $line =~ s/\r?\n\z//;
  print $log "$line\n";
  if ($line =~ /^(USER|PASS) /) {
    print $c "+OK\r\n";
  } elsif ($line eq 'STAT') {
    my $size = 0;
    $size += length $_ for @messages;
    print $c "+OK ", scalar @messages, " $size\r\n";
  } elsif ($line =~ /^RETR (\d+)$/ && $1 >= 1 && $1 <= @messages) {
    print $c "+OK\r\n", $messages[$1 - 1], ".\r\n";
  } elsif ($line =~ /^DELE (\d+)$/ && $1 >= 1 && $1 <= @messages) {
    print $c "+OK\r\n";
  } elsif ($line eq 'QUIT') {
    print $c "+OK bye\r\n";
    last;
  } else {
    print $c "-ERR not here\r\n";
  }
}
close $c;
exit 0;
