#!/usr/bin/perl
# A lock-step controller written as Perl programs drive a child: IPC::Open2,
# autoflush on the relay's input, one print per frame, its "!" read with
# sysread of one byte.
#
#   perl order_controller.pl RELAY SOURCE SIZE COUNT [-- COMMAND...]
#
# COMMAND, if given, starts the relay instead of "RELAY sum" (a wrapper, or
# a shell with its command line).
#
# Prints the lines order_controller_common.h describes.
use strict;
use warnings;
use IO::Handle;
use IO::Select;
use IO::Socket::UNIX;
use IPC::Open2;
use Time::HiRes qw(sleep clock_gettime CLOCK_MONOTONIC);

my $ACK_LIMIT = 10;    # seconds: a hang becomes a failure

my ($relay, $source_path, $size, $count, $separator, @command) = @ARGV;
@command = ($relay, 'sum') if !defined $separator || $separator ne '--' || !@command;
$| = 1;
open(my $source_file, '<:raw', $source_path) or die "$source_path: $!";
my $source = do { local $/; <$source_file> };
close $source_file;

# The child listens only once the relay has started it.
sub connect_to_child {
    for (1 .. 1000) {
        my $socket = IO::Socket::UNIX->new(Type => SOCK_STREAM(), Peer => $ENV{STANDIN_REACHED_SOCKET});
        return $socket if $socket;
        sleep 0.01;
    }
    die "the child never listened\n";
}

sub ask_reached {
    my ($asker) = @_;
    print $asker "?\n";
    my $answer = <$asker>;
    return $answer + 0;
}

my $pid = open2(my $out, my $in, @command);
binmode $in;
binmode $out;
$in->autoflush(1);
my $asker = connect_to_child();
$asker->autoflush(1);
my $acks = IO::Select->new($out);
for my $index (0 .. $count - 1) {
    print $in substr($source, ($index * 7919) % 65536, $size);
    my $written = clock_gettime(CLOCK_MONOTONIC);
    my $ack = '';
    if (!$acks->can_read($ACK_LIMIT) || sysread($out, $ack, 1) != 1) {
        print "missing $index\n";
        kill 'KILL', $pid;
        last;
    }
    print "other $index ", ord($ack), "\n" if $ack ne '!';
    my $wait = int((clock_gettime(CLOCK_MONOTONIC) - $written) * 1e6);
    print "ack $index ", ask_reached($asker), " $wait\n";
}
close $in;
my ($rest, $rest_acks, $rest_text, $piece) = (0, 0, '', '');
while ($acks->can_read($ACK_LIMIT)) {
    my $got = sysread($out, $piece, 4096);
    last if !$got;
    $rest += $got;
    $rest_acks += ($piece =~ tr/!//);
    $piece =~ tr/!//d;
    $rest_text .= unpack('H*', $piece);
}
print "rest $rest\n";
print "rest-acks $rest_acks\n";
print "rest-text $rest_text\n" if length $rest_text;
waitpid($pid, 0);
print "code ", ($? & 127 ? 128 + ($? & 127) : $? >> 8), "\n";
