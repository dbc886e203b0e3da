#!/usr/bin/perl
# expectpad.pl (GROUP NUMBER COMMENT STORED)...
# The article scratchpad skylark should write for these articles, from the
# copies INN stored (wire form): a block head per article, then the article
# with LF line ends, doubled leading dots kept, without the final "." line.
use strict;
use warnings;
use POSIX qw(mktime strftime);

my %month = (jan => 0, feb => 1, mar => 2, apr => 3, may => 4, jun => 5,
             jul => 6, aug => 7, sep => 8, oct => 9, nov => 10, dec => 11);
sub slurp { local $/; open(my $f, '<:raw', $_[0]) or die "$_[0]: $!\n"; my $d = <$f>; close $f; $d }

sub sender {
  my ($v) = @_;
  my $name = '';
  if ($v =~ /^(.*?) ?</) { ($name = $1) =~ tr/ /_/ }
  elsif ($v =~ / .(.*)$/) { ($name = $1) =~ s/[)"].*//; $name =~ tr/(//d; $name =~ tr/ /_/ }
  return $name if $name ne '';
  return $1 if $v =~ /<([^ >,]*)/;
  $v =~ /^([^ ,]*)/;
  return $1;
}

sub date_text {
  my ($v) = @_;
  my $t = 0;
  if ($v =~ /(\d+)\D*?([A-Za-z]{3})\D*(\d+)\s*(\d+):(\d+):(\d+)/ && $1 > 0 && exists $month{lc $2}) {
    my $y = $3;
    $y += 2000 if $y < 70;
    $y += 1900 if $y < 1900;
    $t = mktime($6, $5, $4, $1, $month{lc $2}, $y - 1900, 0, 0, -1);
  }
  return strftime('%b %d %H:%M %y', localtime($t));
}

my $out = '';
while (@ARGV) {
  my ($group, $number, $comment, $stored) = splice(@ARGV, 0, 4);
  my $art = slurp($stored);
  $art =~ s/\.\r\n\z// or die "$stored: no final line\n";
  $art =~ s/\r\n/\n/g;
  my ($head) = split /\n\n/, $art, 2;
  my ($from) = $head =~ /^From: (.*)$/m;
  my ($date) = $head =~ /^Date: (.*)$/m;
  my $dt = date_text($date // '');
  my $placeholder = "0000000000 chars, $dt\n";
  my $count = sprintf('%d chars, %s', length($art), $dt);
  $count .= ' ' x (length($placeholder) - 1 - length($count));
  $out .= "==========\n$group #$number, from " . sender($from // '') . ", $count\n";
  $out .= "Comment to $comment\n" if $comment ne '0';
  $out .= "----------\n$art";
}
print $out;
