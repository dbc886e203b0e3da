#!/usr/bin/perl
# Lists the records of an import to-do list: path TAB source TAB user TAB type.
use strict;
use warnings;

my $file = shift @ARGV;
open(my $fh, '<:raw', $file) or exit 0;
local $/;
my $data = <$fh>;
close $fh;
die "bad header\n" unless substr($data, 0, 13) eq 'TQIMPORT 1.01';
for (my $pos = 20; $pos + 338 <= length $data; $pos += 338) {
  my ($path, $source, $dest, $type) = unpack('Z260 Z10 Z64 V', substr($data, $pos, 338));
  last if $path eq '';
  print join("\t", $path, $source, $dest, $type), "\n";
}
