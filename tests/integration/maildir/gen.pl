#!/usr/bin/perl
# Writes a scratchpad of COUNT messages and each message as a file of its
# own in OUTDIR (what filing it must give):
#   gen.pl memo|rnews|articles SCRATCHPAD OUTDIR COUNT [GROUP]
# Messages are of varied length, some with lines that begin with dots or
# "From ", some with 8-bit bytes.
use strict;
use warnings;

my ($kind, $pad, $outdir, $count, $group) = @ARGV;
$group //= 'misc.test';
open(my $out, '>:raw', $pad) or die "$pad: $!\n";
for my $i (1 .. $count) {
  my $body = '';
  $body .= sprintf("line %d of message %d, some text to fill it\n", $_, $i) for 1 .. (($i * 37) % 120 + 1);
  $body .= ".leading dot\n..two\n.\nFrom the body\n" if $i % 3 == 0;
  $body .= "caf\xe9 \xff\n" if $i % 5 == 0;
  my $head = $kind eq 'memo'
    ? "From: sender$i\@lab.test\nTo: alice\@lab.test\nSubject: message $i\n"
    : "From: poster$i\@lab.test\nNewsgroups: $group,other.group\nSubject: article $i\nMessage-ID: <a$i\@lab.test>\n";
  my $message = "$head\n$body";
  open(my $one, '>:raw', sprintf('%s/%05d', $outdir, $i)) or die "$outdir: $!\n";
  print $one $message;
  close $one;
  # Every collector stores a line's leading dot doubled, as the server sent it.
  (my $text = $message) =~ s/^\./../mg;
  if ($kind eq 'memo') {
    # The collector's form: the patched placeholder leaves blanks.
    printf $out "Memo #%d (%d)%s\n", $i, length $text, ' ' x 3;
  } elsif ($kind eq 'rnews') {
    printf $out "#! rnews %-9d\r\n", length $text;
  } else {
    (my $conf = $group) =~ s/\./\//;
    printf $out "==========\n%s #%d, from poster%d\@lab.test, %d chars, Dec 16 10:00 26\n", $conf, $i, $i, length $text;
    print $out "Comment to 7\n" if $i % 2;
    print $out "----------\n";
  }
  print $out $text;
}
close $out or die "$pad: $!\n";
