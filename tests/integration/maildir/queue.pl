#!/usr/bin/perl
# Adds records to an import to-do list as the library writes them:
#   queue.pl IMPORT.DAT PATH USER TYPE [PATH USER TYPE]...
use strict;
use warnings;

my $file = shift @ARGV;
my @records;
if (open(my $fh, '<:raw', $file)) {
  local $/;
  my $data = <$fh>;
  close $fh;
  for (my $pos = 20; $pos + 338 <= length $data; $pos += 338) {
    my $r = substr($data, $pos, 338);
    last if unpack('Z260', $r) eq '';
    push @records, $r;
  }
}
while (@ARGV) {
  my ($path, $user, $type) = splice(@ARGV, 0, 3);
  push @records, pack('a260 a10 a64 V', $path, 'NET', $user, $type);
}
open(my $out, '>:raw', $file) or die "$file: $!\n";
print $out "TQIMPORT 1.01\n\x1a\0\0\0\0\0", @records, "\0" x 338;
close $out or die "$file: $!\n";
