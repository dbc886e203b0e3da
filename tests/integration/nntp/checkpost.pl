#!/usr/bin/perl
# checkpost.pl STORED FILE SUBJECT NEWSGROUPS NUMBER HOST ORGANIZATION SOCKETLOG
# A posted article against what was posted. On the wire (the socket log's
# sent bytes): POST's article is the composed header (Date, Newsgroups,
# Mime-Version, Content-Type, Content-Transfer-Encoding, X-Newsreader,
# Organization, Message-Id with the counter's number and the host,
# Subject), then the file byte for byte, then CR LF "." CR LF. In INN's
# copy (wire form; INN orders the header its own way and spells some names
# differently): every composed line and every header line of the file, and
# the file's body unchanged.
use strict;
use warnings;

my ($stored, $file, $subject, $groups, $number, $host, $org, $socketlog) = @ARGV;
sub slurp { local $/; open(my $f, '<:raw', $_[0]) or die "$_[0]: $!\n"; my $d = <$f>; close $f; $d }
my $src = slurp($file);
my $id = sprintf('%08x', $number);

my @composed = (
  ['Date', qr/(?:Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (?:Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d \+0000/],
  ['Newsgroups', qr/\Q$groups\E/],
  ['Mime-Version', qr/1\.0/],
  ['Content-Type', qr/text\/plain; charset=iso-8859-1/],
  ['Content-Transfer-Encoding', qr/8bit/],
  ['X-Newsreader', qr/Quillon by Hollibar Research Ltd, \S+/],
  ['Organization', qr/\Q$org\E/],
  ['Message-Id', qr/<QN\.$id\.[0-9a-f]{8}\@\Q$host\E>/],
  ['Subject', qr/\Q$subject\E/],
);

# The sent bytes, from the dump lines of the Send transfers.
my $sent = '';
my $in_send = 0;
for my $line (split /\r\n/, slurp($socketlog)) {
  if ($line =~ / - (Send|Recv)\(/) { $in_send = $1 eq 'Send'; next }
  next unless $in_send && length($line) >= 66;
  $sent .= join '', map { chr hex } grep { length } split / /, substr($line, 0, 48);
}
my $block = join('', map { "$_->[0]: (?:$_->[1])\\r\\n" } @composed);
$sent =~ /POST\r\n$block\Q$src\E\r\n\.\r\n/ or die "the composed header and the file are not on the wire as sent\n";

my $art = slurp($stored);
$art =~ s/\r\n\.\r\n\z/\r\n/ or die "stored article without its final line\n";
my ($head, $body) = split /\r\n\r\n/, $art, 2;
my ($fhead, $fbody) = split /\r\n\r\n/, $src, 2;
# The poster puts CR LF "." CR LF after the last byte: a file that ends
# in a line end gets an empty last line.
$fbody .= "\r\n";
die "body differs:\n--- stored\n$body\n--- file\n$fbody\n" unless $body eq $fbody;
my @lines = split /\r\n/, $head;
my @fields = (@composed, map { /^([^:]*): ?(.*)$/ ? [$1, qr/\Q$2\E/] : () } split /\r\n/, $fhead);
for my $f (@fields) {
  my ($name, $value) = @$f;
  die "not in INN's copy: $name: $value\n--- stored header\n$head\n"
    unless grep { /^([^:]*): (.*)$/ && lc($1) eq lc($name) && $2 =~ /^$value$/ } @lines;
}
