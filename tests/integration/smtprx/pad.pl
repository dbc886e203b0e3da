#!/usr/bin/perl
# Scratchpads of the SMTP receiver, as the tests compare them.
#
#   perl pad.pl expect N:FILE...   the records the receiver must write for
#       message files sent as their text (swaks --data @FILE, or a
#       sender that dot-stuffs the same way), memo number N each: the file's
#       line ends become LF (a final one added), a leading dot is doubled as
#       the sender sends it, and stays so.
#   perl pad.pl count PAD           the number of records, after checking
#       that the file is nothing but whole records.
#   perl pad.pl digests [--strip-received] PAD...  one line per record of
#       each scratchpad: the SHA-256 of its text and its length, for
#       comparing what arrived in an order nobody chose; with
#       --strip-received, without the Received lines a relaying server put
#       in front of the message.
#   perl pad.pl digest-expect FILE...  the same line for each message file
#       as the receiver must store it (see expect).
use strict;
use warnings;
use Digest::SHA qw(sha256_hex);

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

# A message file's text as it is stored: see "expect".
sub stored {
  my $t = shift;
  $t =~ s/\r\n/\n/g;
  $t .= "\n" unless $t eq '' || $t =~ /\n\z/;
  $t =~ s/^\./../mg;
  return $t;
}

sub strip_received {
  my $t = shift;
  $t =~ s/\AReceived:[^\n]*\n(?:[ \t][^\n]*\n)*//;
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
    my $t = stored(slurp($file));
    print "Memo #$n (", length($t), ")\n", $t;
  }
} elsif ($mode eq 'count') {
  print scalar(records(slurp($ARGV[0]))), "\n";
} elsif ($mode eq 'digests') {
  my $strip = @ARGV && $ARGV[0] eq '--strip-received' ? shift @ARGV : '';
  for my $pad (@ARGV) {
    for my $r (records(slurp($pad))) {
      my $t = $strip ? strip_received($r->[1]) : $r->[1];
      print sha256_hex($t), " ", length($t), "\n";
    }
  }
} elsif ($mode eq 'digest-expect') {
  for my $file (@ARGV) {
    my $t = stored(slurp($file));
    print sha256_hex($t), " ", length($t), "\n";
  }
} else {
  die "usage: pad.pl expect N:FILE... | count PAD | digests [--strip-received] PAD... | digest-expect FILE...\n";
}
