#!/usr/bin/perl
# Prints the scratchpad the POP3 collector must write for maildir message
# files, in the order given, with memo numbers from FIRST on:
#   perl expect.pl FIRST FILE...
# What the server sends: LF line ends as CR LF (a final one added), lines
# that begin with a dot doubled. What is stored: CR LF as LF, a lone CR as
# LF, doubled dots kept; each record "Memo #n (length)" padded with blanks
# to the placeholder's width, then LF.
use strict;
use warnings;

my $memo = shift @ARGV;
binmode STDOUT;
for my $file (@ARGV) {
  open(my $fh, '<:raw', $file) or die "$file: $!";
  local $/;
  my $t = <$fh>;
  close $fh;
  $t =~ s/\r\n/\n/g;
  $t .= "\n" unless $t eq '' || $t =~ /\n\z/;
  $t =~ s/^\./../mg;
  $t =~ s/\r/\n/g;
  my $head = "Memo #$memo (" . length($t) . ")";
  my $width = length("Memo #$memo (") + 13;
  $head .= ' ' x ($width - length($head));
  print $head, "\n", $t;
  $memo++;
}
