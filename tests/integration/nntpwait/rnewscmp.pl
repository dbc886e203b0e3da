#!/usr/bin/perl
# rnewscmp.pl SPOOL1 SPOOL2 BATCH...
#
# After the batches were fed with INN's own rnews to a second, empty server
# (SPOOL2), every article of the batches must be there and equal the first
# server's article (SPOOL1) but for what the second server itself adds or
# changes: its name in front of the Path, its own Xref, and the order of
# the Newsgroups (the collector puts the collected group first). Dots are
# as the collector stores them, as the server sent them: doubled, so the
# second server holds one more at the start of such a line. INN refuses a
# headers-only entry (an article needs the empty line before its body), so
# those are only counted here; checkbatch.pl compares them with the first
# server's headers. Prints how many articles were compared.
use strict;
use warnings;
use File::Find;

my ($spool1, $spool2, @batches) = @ARGV;

sub load {
  my ($spool) = @_;
  my %by_id;
  find(sub {
    return unless -f $_ && /^\d+$/;
    open(my $f, '<:raw', $_) or die "$File::Find::name: $!\n";
    local $/;
    my $t = <$f>;
    my ($id) = $t =~ /^Message-ID: <([^>]*)>\r$/mi;
    $by_id{$id} //= $t if defined $id;
  }, $spool);
  return \%by_id;
}

sub normal {
  my ($wire, $second) = @_;
  (my $t = $wire) =~ s/\.\r\n\z//;
  my ($head, $body) = split /\r\n\r\n/, $t, 2;
  my @h = grep { !/^Xref: / } split /\r\n/, $head;
  for (@h) {
    s/^Path: (news\.lab\.test!)+/Path: /;
    s/^Newsgroups: (.*)$/'Newsgroups: ' . join(',', sort split(m{,}, $1))/e;
  }
  my @b = defined $body ? split(/\r\n/, $body, -1) : ();
  if ($second) {
    for (@b) { s/^\.// if /^\./ }
  }
  return (join("\n", @h), join("\n", @b));
}

my %kind;
for my $b (@batches) {
  open(my $f, '<:raw', $b) or die "$b: $!\n";
  local $/;
  my $data = <$f>;
  my $pos = 0;
  while ($pos < length $data) {
    my $nl = index($data, "\r\n", $pos);
    my ($count, $pad) = substr($data, $pos, $nl - $pos) =~ /^#! rnews (\d+)( *)$/ or die "$b: bad entry\n";
    my $text = substr($data, $nl + 2, $count);
    $pos = $nl + 2 + $count;
    my ($id) = $text =~ /^Message-ID: <([^>]*)>$/mi;
    $kind{$id} = length($count . $pad) == 9 ? 'whole' : 'head';
  }
}

my $one = load($spool1);
my $two = load($spool2);
my $fail = 0;
my ($compared, $headers) = (0, 0);
for my $id (sort keys %kind) {
  if ($kind{$id} eq 'head') {
    $headers++;
    if ($two->{$id}) { print "FAIL <$id>: headers-only entry taken as an article\n"; $fail = 1 }
    next;
  }
  $compared++;
  if (!$two->{$id}) { print "FAIL <$id> not taken by the second server\n"; $fail = 1; next }
  my ($h1, $b1) = normal($one->{$id}, 0);
  my ($h2, $b2) = normal($two->{$id}, 1);
  if ($h1 ne $h2) { print "FAIL <$id>: headers differ\n--- first\n$h1\n--- second\n$h2\n"; $fail = 1; next }
  if ($b1 ne $b2) { print "FAIL <$id>: body differs\n"; $fail = 1 }
}
my $extra = grep { !$kind{$_} } keys %$two;
if ($extra) { print "FAIL $extra articles on the second server that no batch holds\n"; $fail = 1 }
print "$compared whole articles compared, $headers headers-only entries refused as expected\n";
exit $fail;
