#!/usr/bin/perl
# hostile.pl: a news server for waiting-article collection that answers
# g.one badly in one chosen way, or soundly. It listens on 127.0.0.1 at a
# port the kernel picks, writes that port to a file, and serves one
# connection at a time until it is stopped.
#
#   perl hostile.pl PORT_FILE MODE
#
# Both groups hold articles 1 to 3 (g.one) and 1 to 2 (g.two). MODE says
# what becomes of g.one: head (the header of article 1 never ends), body
# (the body of article 1 never ends), negative ("211 5 -5 -1"), twenty (a
# range of 20-digit numbers), past (the last number is 10000000000), list
# (the 211 comes with a list of article numbers behind it), sound. g.two
# is always sound.
use strict;
use warnings;
use IO::Socket::INET;

my ($port_file, $mode) = @ARGV;
die "usage: hostile.pl PORT_FILE MODE\n" unless defined $mode;
my $server = IO::Socket::INET->new(Listen => 5, LocalAddr => '127.0.0.1', LocalPort => 0, ReuseAddr => 1)
  or die "listen: $!\n";
open(my $pf, '>', "$port_file.tmp") or die "$port_file: $!\n";
print $pf $server->sockport, "\n";
close $pf;
rename("$port_file.tmp", $port_file) or die "$port_file: $!\n";
$SIG{TERM} = sub { exit 0 };
$SIG{PIPE} = 'IGNORE';

my %last = ('g.one' => 3, 'g.two' => 2);

# Sends the same block again and again until the client goes away.
sub endless {
  my ($c, $block) = @_;
  $block = $block x 64;
  while (1) { last unless defined syswrite($c, $block) }
}

sub head {
  my ($g, $n) = @_;
  return "Path: hostile.test!not-for-mail\r\nFrom: Sound <sound\@hostile.test>\r\nNewsgroups: $g\r\n"
    . "Subject: $g article $n\r\nMessage-ID: <$g.$n\@hostile.test>\r\n";
}

while (my $c = $server->accept) {
  $c->autoflush(1);
  print $c "200 hostile.test ready (posting ok)\r\n";
  my $group = '';
  while (defined(my $line = <$c>)) {
    $line =~ s/\r?\n$//;
    my $bad = $group eq 'g.one' && $mode ne 'sound';
    if ($line =~ /^GROUP (\S+)/) {
      $group = $1;
      if (!exists $last{$group}) { print $c "411 no such group\r\n"; next }
      my $hostile = $group eq 'g.one' ? $mode : 'sound';
      if ($hostile eq 'negative') { print $c "211 5 -5 -1 $group\r\n" }
      elsif ($hostile eq 'twenty') { print $c "211 5 18446744073709551610 18446744073709551615 $group\r\n" }
      elsif ($hostile eq 'past') { print $c "211 2 9999999999 10000000000 $group\r\n" }
      elsif ($hostile eq 'list') { print $c "211 3 1 3 $group\r\n1\r\n2\r\n3\r\n.\r\n" }
      else { print $c "211 $last{$group} 1 $last{$group} $group\r\n" }
    } elsif ($line =~ /^HEAD (\d+)$/) {
      my $n = $1;
      if ($n < 1 || $n > ($last{$group} // 0)) { print $c "423 no such article number\r\n"; next }
      print $c "221 $n <$group.$n\@hostile.test> head\r\n";
      if ($bad && $mode eq 'head' && $n == 1) { print $c head($group, $n); endless($c, "X-Endless: " . ('e' x 60) . "\r\n"); last }
      print $c head($group, $n), ".\r\n";
    } elsif ($line =~ /^BODY (\d+)$/) {
      my $n = $1;
      if ($n < 1 || $n > ($last{$group} // 0)) { print $c "423 no such article number\r\n"; next }
      print $c "222 $n <$group.$n\@hostile.test> body\r\n";
      if ($bad && $mode eq 'body' && $n == 1) { endless($c, ('b' x 70) . "\r\n"); last }
      print $c "Body of $group article $n.\r\n.\r\n";
    } elsif ($line eq 'QUIT') {
      print $c "205 bye\r\n";
      last;
    } else {
      print $c "500 what?\r\n";
    }
  }
  close $c;
}
