#!/usr/bin/perl
# Scratchpads of the SMTP receiver, as the tests compare them.
#
#   perl pad.pl expect N:FILE...   the records the receiver must write for
#       message files sent as their text (swaks --data @FILE, or a
#       sender that dot-stuffs the same way), memo number N each: the file's
#       line ends become LF (a final one added), a leading dot is doubled as
#       the sender sends it, and stays so.
#   perl pad.pl strip-received PAD  the scratchpad with the Received lines a
#       relaying server put in front of each message taken out again, and
#       each record's length made to fit.
#   perl pad.pl count PAD           the number of records, after checking
#       that the file is nothing but whole records.
use strict;
use warnings;

binmode STDOUT;
my $mode = shift @ARGV // '';

sub slurp {
  my $file = shift;
  open(my $fh, '<:raw', $file) or die "$file: $!\n";
  local $/;
  my $t = <$fh> // '';
  close $fh;
  return $t;
}

sub records {
  my $t = shift;
  my @out;
  my $pos = 0;
  while ($pos < length $t) {
    substr($t, $pos) =~ /\AMemo #(\d+) \((\d+)\)\n/ or die "no record header at byte $pos\n";
    my ($n, $len, $head) = ($1, $2, length $&);
    die "record $n cut short\n" if $pos + $head + $len > length $t;
    push @out, [$n, substr($t, $pos + $head, $len)];
    $pos += $head + $len;
  }
  return @out;
}

if ($mode eq 'expect') {
  for my $arg (@ARGV) {
    my ($n, $file) = split /:/, $arg, 2;
    my $t = slurp($file);
    $t =~ s/\r\n/\n/g;
    $t .= "\n" unless $t eq '' || $t =~ /\n\z/;
    $t =~ s/^\./../mg;
    print "Memo #$n (", length($t), ")\n", $t;
  }
} elsif ($mode eq 'strip-received') {
  for my $r (records(slurp($ARGV[0]))) {
    my ($n, $t) = @$r;
    $t =~ s/\AReceived:[^\n]*\n(?:[ \t][^\n]*\n)*//;
    print "Memo #$n (", length($t), ")\n", $t;
  }
} elsif ($mode eq 'count') {
  print scalar(records(slurp($ARGV[0]))), "\n";
} else {
  die "usage: pad.pl expect N:FILE... | strip-received PAD | count PAD\n";
}
