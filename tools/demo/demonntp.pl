#!/usr/bin/perl
# demonntp.pl: the demo's news server. It listens on 127.0.0.1 at a port the
# kernel picks, writes that port to a file, and serves a few canned
# newsgroups, one connection at a time, until it is stopped. Articles
# posted in one session can be read in the next, as on a real server.
#
#   perl demonntp.pl PORT_FILE
#
# Commands: MODE READER, AUTHINFO USER/PASS (any login is good), LIST,
# GROUP, ARTICLE by number or Message-ID, POST, QUIT.
use strict;
use warnings;
use IO::Socket::INET;

my $port_file = shift @ARGV or die "usage: demonntp.pl PORT_FILE\n";
my $server = IO::Socket::INET->new(Listen => 5, LocalAddr => '127.0.0.1', LocalPort => 0, ReuseAddr => 1)
  or die "listen: $!\n";
open(my $pf, '>', "$port_file.tmp") or die "$port_file: $!\n";
print $pf $server->sockport, "\n";
close $pf;
rename("$port_file.tmp", $port_file) or die "$port_file: $!\n";
$SIG{TERM} = sub { exit 0 };
$SIG{PIPE} = 'IGNORE';

# Groups in LIST order: name => [posting flag, articles in wire form].
my @order = qw(demo.general demo.test demo.announce);
my %groups = (
  'demo.general'  => ['y', []],
  'demo.test'     => ['y', []],
  'demo.announce' => ['n', []],
);
my %by_id;
my $next_id = 1;

sub add_article {
  my ($group, $wire) = @_;
  my $list = $groups{$group}[1];
  push @$list, $wire;
  my ($id) = $wire =~ /^Message-I[Dd]: (<[^>]*>)\r$/mi;
  $by_id{$id} = $wire if defined $id;
}

sub wire {
  my ($text) = @_;
  my $w = '';
  for my $l (split /\n/, $text) { $w .= ($l =~ /^\./ ? ".$l" : $l) . "\r\n" }
  return $w;
}

add_article('demo.general', wire(<<'ART'));
From: Ada Lovelace <ada@example.test>
Newsgroups: demo.general
Subject: Welcome to the demo news server
Date: Wed, 16 Dec 2026 08:00:00 +0000
Message-ID: <welcome@demo.example.test>

This article came over NNTP from the demo news server.
.A line that begins with a dot arrives with the dot doubled.
ART
add_article('demo.general', wire(<<'ART'));
From: bob@example.test (Bob the Builder)
Newsgroups: demo.general
Subject: Re: Welcome to the demo news server
Date: Wed, 16 Dec 2026 08:30:00 +0000
Message-ID: <reply@demo.example.test>
References: <welcome@demo.example.test>

A follow-up, fetched by its Message-ID.
ART
add_article('demo.announce', wire(<<'ART'));
From: The Demo <demo@example.test>
Newsgroups: demo.announce
Subject: Nobody may post here
Date: Wed, 16 Dec 2026 09:00:00 +0000
Message-ID: <announce@demo.example.test>

This group refuses postings.
ART

sub serve {
  my ($c) = @_;
  my $group;
  print $c "200 demo news server ready (posting ok)\r\n";
  while (defined(my $line = <$c>)) {
    $line =~ s/\r?\n\z//;
    my ($cmd, @args) = split / +/, $line;
    $cmd = uc($cmd // '');
    if ($cmd eq 'QUIT') { print $c "205 bye\r\n"; return }
    elsif ($cmd eq 'MODE') { print $c "200 reader mode, posting ok\r\n" }
    elsif ($cmd eq 'AUTHINFO') {
      print $c (uc($args[0] // '') eq 'USER' ? "381 password please\r\n" : "281 welcome\r\n");
    }
    elsif ($cmd eq 'LIST') {
      print $c "215 list of newsgroups follows\r\n";
      for my $g (@order) {
        my $n = scalar @{$groups{$g}[1]};
        printf $c "%s %010d %010d %s\r\n", $g, $n, 1, $groups{$g}[0];
      }
      print $c ".\r\n";
    }
    elsif ($cmd eq 'GROUP') {
      my $g = $args[0] // '';
      if (!exists $groups{$g}) { print $c "411 no such group\r\n"; next }
      $group = $g;
      my $n = scalar @{$groups{$g}[1]};
      printf $c "211 %d %d %d %s\r\n", $n, $n ? 1 : 1, $n, $g;
    }
    elsif ($cmd eq 'ARTICLE') {
      my $want = $args[0] // '';
      my $art;
      if ($want =~ /^</) {
        $art = $by_id{$want};
        print $c "430 no such article\r\n" and next unless defined $art;
        print $c "220 0 $want article follows\r\n";
      } else {
        $art = defined $group && $want =~ /^\d+$/ && $want >= 1 ? $groups{$group}[1][$want - 1] : undef;
        print $c "423 no such article number\r\n" and next unless defined $art;
        print $c "220 $want article follows\r\n";
      }
      print $c $art, ".\r\n";
    }
    elsif ($cmd eq 'POST') {
      print $c "340 send the article, end with a dot\r\n";
      my $wire = '';
      while (defined(my $l = <$c>)) {
        last if $l eq ".\r\n";
        $wire .= $l;
      }
      my ($head) = split /\r\n\r\n/, $wire, 2;
      my ($ng) = ($head // '') =~ /^Newsgroups: ([^\r\n]*)/mi;
      my @targets = grep { exists $groups{$_} } split /,/, ($ng // '');
      if (!@targets) { print $c "441 no such newsgroup\r\n"; next }
      if (grep { $groups{$_}[0] ne 'y' } @targets) { print $c "441 posting not allowed here\r\n"; next }
      if ($head !~ /^Message-I[Dd]: </mi) {
        $wire = sprintf("Message-ID: <%d.posted\@demo.example.test>\r\n", $next_id++) . $wire;
      }
      add_article($_, $wire) for @targets;
      print $c "240 article posted ok\r\n";
    }
    else { print $c "500 command not recognized\r\n" }
  }
}

while (my $c = $server->accept) {
  $c->autoflush(1);
  serve($c);
  close $c;
}
