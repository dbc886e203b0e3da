#!/usr/bin/perl
# The remembered-message file (all integers 32-bit little-endian: count,
# then per record first-seen time, key length, key).
#   perl pml.pl dump FILE         one line per record: seconds-ago TAB key
#   perl pml.pl age FILE SECONDS  moves every first-seen time back
use strict;
use warnings;

my ($cmd, $file, $secs) = @ARGV;
open(my $fh, '<:raw', $file) or die "$file: $!";
local $/;
my $data = <$fh>;
close $fh;
my $count = unpack('V', substr($data, 0, 4));
my ($pos, @recs) = (4);
for (1 .. $count) {
  my ($seen, $len) = unpack('V V', substr($data, $pos, 8));
  push @recs, [$seen, substr($data, $pos + 8, $len)];
  $pos += 8 + $len;
}
if ($cmd eq 'dump') {
  for my $r (@recs) {
    (my $key = $r->[1]) =~ s/\r\n/\\r\\n/;
    printf "%d\t%s\n", time - $r->[0], $key;
  }
} elsif ($cmd eq 'age') {
  my $out = pack('V', scalar @recs);
  $out .= pack('V V', $_->[0] - $secs, length $_->[1]) . $_->[1] for @recs;
  open(my $o, '>:raw', $file) or die "$file: $!";
  print $o $out;
  close $o;
} else {
  die "usage: pml.pl dump|age FILE [SECONDS]\n";
}
