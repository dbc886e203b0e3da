#!/usr/bin/perl
# Checks what the SMTP sender's mail became, byte for byte.
#
#   mailcheck.pl find BOX RECIPIENT SUBJECT
#       prints the files of the maildir BOX that postfix delivered to
#       RECIPIENT (its Delivered-To line) with that Subject line
#   mailcheck.pl sent DELIVERED FILE TO CC SUBJECT ID HOST TZ
#       DELIVERED (as postfix stored it) is the header block the sender
#       composes followed by FILE as it went over the wire: its doubled
#       leading periods undoubled, its line ends single line feeds, and the
#       line end that the end of the data adds
#   mailcheck.pl copy SCRATCHPAD FILE TO CC SUBJECT ID HOST TZ
#       SCRATCHPAD is one memo record holding the local copy: the header
#       block with line feeds, then FILE without its carriage returns
#
# CC is the copy recipients joined by commas ("" for none); ID the message
# number; HOST the local host name; TZ the Timezone setting. The Date line
# is checked for its form; everything else is compared exactly.
use strict;
use warnings;

sub slurp {
  my ($path) = @_;
  open(my $fh, '<:raw', $path) or die "can't read $path: $!\n";
  local $/;
  my $d = <$fh>;
  close $fh;
  return $d // '';
}

sub block {
  my ($to, $cc, $subject, $id, $host, $tz) = @_;
  my @cc = grep { $_ ne '' } split(/,/, $cc);
  my $b = "Date: DATE\nX-Mailer: Quillon by Hollibar Research Ltd\n";
  $b .= sprintf("Message-Id: <QN.%08x.TICK\@%s>\n", $id, $host);
  $b .= "To: $to\n";
  for my $i (0 .. $#cc) {
    $b .= ($i == 0 ? "Cc: " : " ") . $cc[$i] . ($i < $#cc ? "," : "") . "\n";
  }
  return $b . "Subject: $subject\n";
}

# The Date and the tick count of the identifier are the moment's: their
# form is checked and they are replaced by fixed words.
sub fix_moment {
  my ($text, $tz) = @_;
  my $date = qr/(?:Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (?:Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d /;
  $text =~ s/^Date: $date\Q$tz\E\n/Date: DATE\n/ or return undef;
  $text =~ s/^(Message-Id: <QN\.[0-9a-f]{8}\.)[0-9a-f]{8}(@)/${1}TICK$2/m or return undef;
  return $text;
}

sub compare {
  my ($what, $got, $want) = @_;
  return 1 if $got eq $want;
  my $at = 0;
  $at++ while $at < length($got) && $at < length($want) && substr($got, $at, 1) eq substr($want, $at, 1);
  my $show = sub { my $s = substr($_[0], $at, 60); $s =~ s/([^\x20-\x7e])/sprintf('\\x%02x', ord $1)/ge; $s };
  print STDERR "$what differs at byte $at (of ", length($got), " / ", length($want), ")\n";
  print STDERR "  got:  ", $show->($got), "\n  want: ", $show->($want), "\n";
  return 0;
}

my $cmd = shift @ARGV // '';
if ($cmd eq 'find') {
  my ($box, $rcpt, $subject) = @ARGV;
  for my $f (sort glob("$box/new/*")) {
    my $d = slurp($f);
    next unless $d =~ /^Delivered-To: \Q$rcpt\E$/m;
    my ($head) = split(/\n\n/, $d, 2);
    print "$f\n" if $head =~ /^Subject: \Q$subject\E$/m;
  }
  exit 0;
}
if ($cmd eq 'sent') {
  my ($delivered, $file, $to, $cc, $subject, $id, $host, $tz) = @ARGV;
  my $d = slurp($delivered);
  # What postfix puts in front: Return-Path, X-Original-To, Delivered-To
  # and its Received header with its continuation lines.
  $d =~ s/\AReturn-Path: [^\n]*\nX-Original-To: [^\n]*\nDelivered-To: [^\n]*\nReceived: [^\n]*\n(?:[ \t][^\n]*\n)*//
    or do { print STDERR "$delivered: postfix's own lines not found\n"; exit 1 };
  my $got = fix_moment($d, $tz);
  defined $got or do { print STDERR "$delivered: Date or Message-Id line malformed\n"; exit 1 };
  my $wire = slurp($file) . "\r\n";
  $wire =~ s/(\A|\r\n)\.\./$1./g;
  $wire =~ s/\r\n/\n/g;
  exit(compare($delivered, $got, block($to, $cc, $subject, $id, $host, $tz) . $wire) ? 0 : 1);
}
if ($cmd eq 'copy') {
  my ($pad, $file, $to, $cc, $subject, $id, $host, $tz) = @ARGV;
  my $d = slurp($pad);
  $d =~ s/\AMemo #\d+ \((\d+)\)\n//s or do { print STDERR "$pad: no memo record header\n"; exit 1 };
  my $len = $1;
  length($d) == $len or do { print STDERR "$pad: record says $len bytes, holds ", length($d), "\n"; exit 1 };
  my $got = fix_moment($d, $tz);
  defined $got or do { print STDERR "$pad: Date or Message-Id line malformed\n"; exit 1 };
  (my $body = slurp($file)) =~ s/\r//g;
  exit(compare($pad, $got, block($to, $cc, $subject, $id, $host, $tz) . $body) ? 0 : 1);
}
die "usage: mailcheck.pl find|sent|copy ...\n";
