#!/usr/bin/perl
# timed.pl LIST -- PROGRAM ARGS...: runs the program and prints the seconds
# until the import to-do list LIST holds its first record (the moment
# skylark has queued its scratchpad, before its idle time runs out), then
# waits for the program to end.
use strict;
use warnings;
use Time::HiRes qw(time sleep);

my $list = shift @ARGV;
shift @ARGV if $ARGV[0] eq '--';
my $start = time;
my $pid = fork // die "fork: $!\n";
if ($pid == 0) {
  open(STDIN, '<', '/dev/null');
  open(STDOUT, '>', '/dev/null');
  exec @ARGV or die "exec: $!\n";
}
my $done;
while (!defined $done) {
  if (-s $list && open(my $f, '<:raw', $list)) {
    local $/;
    my $data = <$f>;
    close $f;
    # The first record's path is there once it has been written.
    $done = time if length($data) > 20 && substr($data, 20, 1) ne "\0";
  }
  last if waitpid($pid, 1) > 0;
  sleep 0.002;
}
waitpid($pid, 0);
die "no record in $list\n" unless defined $done;
printf "%.3f\n", $done - $start;
