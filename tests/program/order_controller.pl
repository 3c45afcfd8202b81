#!/usr/bin/perl
# A lock-step controller written as Perl programs drive a child: IPC::Open2,
# autoflush on the relay's input, one print per frame, its "!" read with
# sysread of one byte.
#
#   perl order_controller.pl RELAY SOURCE SIZE COUNT
#
# Prints the lines order_controller_common.h describes.
use strict;
use warnings;
use IO::Handle;
use IO::Select;
use IO::Socket::UNIX;
use IPC::Open2;
use Time::HiRes qw(sleep);

my $ACK_LIMIT = 10;    # seconds: a hang becomes a failure

my ($relay, $source_path, $size, $count) = @ARGV;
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

my $pid = open2(my $out, my $in, $relay, 'sum');
binmode $in;
binmode $out;
$in->autoflush(1);
my $asker = connect_to_child();
$asker->autoflush(1);
my $acks = IO::Select->new($out);
for my $index (0 .. $count - 1) {
    print $in substr($source, ($index * 7919) % 65536, $size);
    my $ack = '';
    if (!$acks->can_read($ACK_LIMIT) || sysread($out, $ack, 1) != 1) {
        print "missing $index\n";
        kill 'KILL', $pid;
        last;
    }
    print "other $index ", ord($ack), "\n" if $ack ne '!';
    print "ack $index ", ask_reached($asker), "\n";
}
close $in;
my ($rest, $piece) = (0, '');
while ($acks->can_read($ACK_LIMIT)) {
    my $got = sysread($out, $piece, 4096);
    last if !$got;
    $rest += $got;
}
print "rest $rest\n";
waitpid($pid, 0);
print "code ", ($? & 127 ? 128 + ($? & 127) : $? >> 8), "\n";
