#!/usr/bin/perl
# Checks what runs queued for import against what was acknowledged:
#   perl filed.pl WANT LISTING
# WANT holds "user digest length" lines, one per copy each user must get
# (pad.pl digest-expect); LISTING the import records of the runs, one after
# the other (path TAB source TAB user TAB type, as todo.pl prints them; a
# scratchpad listed twice counts twice). Every copy must be filed; copies
# filed more than once must all lie in one scratchpad. Prints
# "filed N, duplicates D" and exits 0, or says what is wrong and exits 1.
use strict;
use warnings;
use Digest::SHA qw(sha256_hex);

my ($want_file, $listing) = @ARGV;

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
    my ($len, $head) = ($2, length $&);
    die "record cut short at byte $pos\n" if $pos + $head + $len > length $t;
    my $text = substr($t, $pos + $head, $len);
    push @out, sha256_hex($text) . " " . length($text);
    $pos += $head + $len;
  }
  return @out;
}

my %want;
for (split /\n/, slurp($want_file)) {
  my ($user, $digest) = split / /, $_, 2;
  $want{"$user $digest"}++;
}
my %got;
my @pads;
for (split /\n/, slurp($listing)) {
  my ($path, undef, $user) = split /\t/;
  unless (-e $path) { print "queued, then gone: $path\n"; exit 1; }
  my @r = eval { records(slurp($path)) };
  if ($@) { print "$path: $@"; exit 1; }
  my %in;
  $in{"$user $_"}++ for @r;
  push @pads, [$path, \%in];
  $got{$_} += $in{$_} for keys %in;
}
my ($filed, @extra) = (0);
for my $k (sort keys %want) {
  my $n = $got{$k} // 0;
  if ($n < $want{$k}) { print "not filed: $k\n"; exit 1; }
  $filed += $want{$k};
  push @extra, [$k, $n - $want{$k}] if $n > $want{$k};
}
for my $k (sort keys %got) {
  unless ($want{$k}) { print "filed but never sent: $k\n"; exit 1; }
}
my $dups = 0;
$dups += $_->[1] for @extra;
if ($dups) {
  my ($from) = grep { my $p = $_->[1]; !grep { ($p->{$_->[0]} // 0) < $_->[1] } @extra } @pads;
  unless ($from) {
    print "$dups duplicates, not all from one scratchpad: ", join(", ", map { "$_->[0] x$_->[1]" } @extra), "\n";
    exit 1;
  }
  print "filed $filed, duplicates $dups (all in $from->[0])\n";
} else {
  print "filed $filed, duplicates 0\n";
}
