#!/usr/bin/perl
# checkbatch.pl SPOOL GROUP DEFAULT [RE=FATE ...] -- BATCH...
#
# Checks what the collector stored of GROUP against the articles INN holds
# for it (SPOOL: INN's article spool; tradspool, one file per article, in
# wire form). Every entry of the batches that belongs to GROUP must be an
# article of the group, stored as the rules say:
#   whole: "#! rnews " + count padded to 9 places + CR LF, then the article
#          with LF line ends (dots as INN sends them), Newsgroups with GROUP
#          first and the other groups after it in their order;
#   head:  "#! rnews COUNT" CR LF, then the header lines alone.
# An article's fate is that of the first RE matching its Subject, else
# DEFAULT; "none" means it must not be there. Every other article must be
# there exactly once, except that with DUPS=n in the environment n articles
# may be there twice (a run killed in the middle of one). Entries of other
# groups (whose Newsgroups header does not begin with GROUP) are counted and left alone; with
# ONLY=1 there must be none. Prints "GROUP: whole W head H none N dup D".
use strict;
use warnings;

my ($spool, $group, $default) = splice(@ARGV, 0, 3);
my @rules;
while (@ARGV && $ARGV[0] ne '--') {
  my ($re, $fate) = shift(@ARGV) =~ /^(.*)=(whole|head|none)$/ or die "bad rule\n";
  push @rules, [qr/$re/, $fate];
}
shift @ARGV;
my @batches = @ARGV;
my $dups_allowed = $ENV{DUPS} // 0;

my $dir = "$spool/" . join('/', split(/\./, $group));
opendir(my $dh, $dir) or die "no spool folder $dir\n";
my %article;    # Message-ID => [number, text in wire form]
for my $n (grep { /^\d+$/ } readdir $dh) {
  open(my $f, '<:raw', "$dir/$n") or die "$dir/$n: $!\n";
  local $/;
  my $t = <$f>;
  close $f;
  $t =~ s/\.\r\n\z//;    # wire form ends in the "." line
  my ($id) = $t =~ /^Message-ID: <([^>]*)>\r$/mi or die "no Message-ID in $dir/$n\n";
  $article{$id} = [$n, $t];
}
closedir $dh;

sub rewrite {
  my ($value) = @_;
  my @others = grep { $_ ne $group } map { s/^\s+|\s+$//gr } split /,/, $value;
  return join(',', $group, @others);
}

sub expected {
  my ($wire, $fate) = @_;
  (my $t = $wire) =~ s/\r\n/\n/g;
  my ($head, $body) = split /\n\n/, $t, 2;
  $head .= "\n";
  $head =~ s/^Newsgroups: (.*)$/'Newsgroups: ' . rewrite($1)/me;
  return $fate eq 'head' ? $head : $head . "\n" . ($body // '');
}

my %seen;
my ($whole, $headonly, $others, $dups) = (0, 0, 0, 0);
my $fail = 0;
sub bad { print "FAIL $group: @_\n"; $fail = 1 }
for my $b (@batches) {
  open(my $f, '<:raw', $b) or die "$b: $!\n";
  local $/;
  my $data = <$f>;
  close $f;
  my $pos = 0;
  while ($pos < length $data) {
    my $nl = index($data, "\r\n", $pos);
    bad("$b at $pos: no count line"), last if $nl < 0;
    my $line = substr($data, $pos, $nl - $pos);
    my ($count, $pad) = $line =~ /^#! rnews (\d+)( *)$/ or do { bad("$b at $pos: '$line'"); last };
    my $text = substr($data, $nl + 2, $count);
    bad("$b at $pos: short entry"), last if length($text) != $count;
    $pos = $nl + 2 + $count;
    my $kind = length($count . $pad) == 9 ? 'whole' : 'head';
    bad("$b: count line of $count is neither form: '$line'") if $pad ne '' && $kind ne 'whole';
    my ($id) = $text =~ /^Message-ID: <([^>]*)>$/mi;
    # A batch is made for one group: its name comes first in Newsgroups.
    my ($first) = $text =~ /^Newsgroups: ([^,\n]*)/m;
    if (!defined $id || !$article{$id} || ($first // '') ne $group) {
      $others++;
      next;
    }
    my ($subject) = $text =~ /^Subject: (.*)$/m;
    my $fate = $default;
    for my $r (@rules) { if ($subject =~ $r->[0]) { $fate = $r->[1]; last } }
    bad("<$id> ($subject) stored as $kind, wanted $fate") if $fate ne $kind;
    if ($seen{$id}++) { $dups++; next }
    $kind eq 'whole' ? $whole++ : $headonly++;
    my $want = expected($article{$id}[1], $kind);
    if ($text ne $want) {
      bad("<$id> differs from INN's article $article{$id}[0]");
      if (!$ENV{QUIET}) { open(my $o, '>', "/tmp/checkbatch.got"); print $o $text; open($o, '>', "/tmp/checkbatch.want"); print $o $want; }
    }
  }
}
my $none = 0;
for my $id (sort keys %article) {
  my ($subject) = $article{$id}[1] =~ /^Subject: (.*)\r$/m;
  my $fate = $default;
  for my $r (@rules) { if ($subject =~ $r->[0]) { $fate = $r->[1]; last } }
  if ($fate eq 'none') {
    $none++;
    bad("<$id> ($subject) should not be there") if $seen{$id};
  } elsif (!$seen{$id}) {
    bad("<$id> (article $article{$id}[0]) is missing");
  }
}
bad("$dups articles stored twice, at most $dups_allowed allowed") if $dups > $dups_allowed;
bad("$others entries of other groups") if $ENV{ONLY} && $others;
print "$group: whole $whole head $headonly none $none dup $dups\n";
exit $fail;
