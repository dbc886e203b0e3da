#!/usr/bin/perl
# hostile.pl: a news server that never ends its replies, or a sound one. It
# listens on 127.0.0.1 at a port the kernel picks, writes that port to a
# file, and serves one connection at a time until it is stopped.
#
#   perl hostile.pl PORT_FILE MODE NOTES_FILE
#
# MODE: article (ARTICLE is answered with a header that never ends), body
# (a short header, then a body that never ends), list
# (LIST never ends), sound (a small article, a three-line list, and POST
# taken whole). NOTES_FILE gets one line per article posted: "posted" when
# its "." line came, "cut" when the connection ended before it.
use strict;
use warnings;
use IO::Socket::INET;

my ($port_file, $mode, $notes) = @ARGV;
die "usage: hostile.pl PORT_FILE MODE NOTES_FILE\n" unless defined $notes;
my $server = IO::Socket::INET->new(Listen => 5, LocalAddr => '127.0.0.1', LocalPort => 0, ReuseAddr => 1)
  or die "listen: $!\n";
open(my $pf, '>', "$port_file.tmp") or die "$port_file: $!\n";
print $pf $server->sockport, "\n";
close $pf;
rename("$port_file.tmp", $port_file) or die "$port_file: $!\n";
$SIG{TERM} = sub { exit 0 };
$SIG{PIPE} = 'IGNORE';

sub note {
  open(my $n, '>>', $notes) or die "$notes: $!\n";
  print $n "$_[0]\n";
  close $n;
}

# Sends the same block again and again until the client goes away.
sub endless {
  my ($c, $block) = @_;
  $block = $block x 64;
  while (1) { last unless defined syswrite($c, $block) }
}

while (my $c = $server->accept) {
  $c->autoflush(1);
  print $c "200 hostile.test ready (posting ok)\r\n";
  while (defined(my $line = <$c>)) {
    $line =~ s/\r?\n$//;
    if ($line =~ /^GROUP (\S+)/) {
      print $c "211 1 1 1 $1\r\n";
    } elsif ($line =~ /^ARTICLE (\S+)/) {
      print $c "220 1 <a\@hostile.test> article\r\n";
      if ($mode eq 'article') { endless($c, "X-Endless: " . ('e' x 60) . "\r\n"); last }
      if ($mode eq 'body') {
        print $c "From: Endless <endless\@hostile.test>\r\n\r\n";
        endless($c, ('b' x 70) . "\r\n");
        last;
      }
      print $c "From: Sound <sound\@hostile.test>\r\nSubject: sound\r\n\r\nA sound article.\r\n.\r\n";
    } elsif ($line eq 'LIST') {
      print $c "215 list follows\r\n";
      if ($mode eq 'list') { endless($c, "endless.group 0000000010 0000000001 y\r\n"); last }
      print $c "sound.one 0000000002 0000000001 y\r\nsound.two 0000000000 0000000001 m\r\n.\r\n";
    } elsif ($line eq 'POST') {
      print $c "340 send article\r\n";
      my $whole = 0;
      while (defined(my $l = <$c>)) {
        if ($l eq ".\r\n") { $whole = 1; last }
      }
      note($whole ? "posted" : "cut");
      last unless $whole;
      print $c "240 article posted ok\r\n";
    } elsif ($line eq 'QUIT') {
      print $c "205 bye\r\n";
      last;
    } else {
      print $c "500 what?\r\n";
    }
  }
  close $c;
}
