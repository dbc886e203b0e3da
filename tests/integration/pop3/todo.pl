#!/usr/bin/perl
# Lists the records of an import to-do list: path TAB source TAB user TAB type.
use strict;
use warnings;

my $file = shift @ARGV;
local $/;
my $data;
# A rewrite cut off by a kill leaves the new list whole in the journal
# beside it, and the library's next call finishes the rewrite from there:
# that is the list the killed run left.
if (open(my $jh, '<:raw', "$file.journal")) {
  my $j = <$jh> // '';
  close $jh;
  if (length $j >= 40 && substr($j, 0, 16) eq "SKJOURNAL 1\n\0\0\0\0") {
    my ($new, $old) = unpack('Q< Q<', substr($j, 16, 16));
    $data = substr($j, 40, $new) if $new + $old == length($j) - 40;
  }
}
if (!defined $data) {
  open(my $fh, '<:raw', $file) or exit 0;
  $data = <$fh>;
  close $fh;
}
# Created, then killed before anything was written: an empty list.
exit 0 if $data eq '';
die "bad header\n" unless substr($data, 0, 13) eq 'TQIMPORT 1.01';
for (my $pos = 20; $pos + 338 <= length $data; $pos += 338) {
  my ($path, $source, $dest, $type) = unpack('Z260 Z10 Z64 V', substr($data, $pos, 338));
  last if $path eq '';
  print join("\t", $path, $source, $dest, $type), "\n";
}
