// A crowd of sleeping processes, for runs that must not slow down with the
// number of processes on the machine: forks COUNT processes, each holding
// DESCRIPTORS open descriptors in all, in a process group of their own;
// prints that group's id once every one of them is ready, and exits, so
// that none of them is the child of whoever started this.
//
//   bench_crowd COUNT DESCRIPTORS SECONDS
//
// Each one sleeps in a read of its standard input and ends when that input
// ends, or after SECONDS: whoever started the crowd gives it a pipe and
// ends the crowd by closing the other end (or by dying), besides killing
// the group, so that no way of stopping a run leaves the crowd behind.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

[[noreturn]] void BeMember(int descriptors, unsigned seconds, int readyWrite, int readyRead)
{
    ::close(readyRead);
    // Our standard output is the starter's: holding it would keep its read
    // of the group's id from ending.
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    // Held so far, once the ready pipe is closed: the three standard
    // streams and /dev/null.
    for (int held = 4; held < descriptors; ++held) {
        if (::open("/dev/null", O_RDONLY) < 0) {
            ::_exit(1);
        }
    }
    ::alarm(seconds);
    ::close(readyWrite);
    char byte = 0;
    while (::read(STDIN_FILENO, &byte, 1) < 0 && errno == EINTR) {
    }
    ::_exit(0);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: bench_crowd COUNT DESCRIPTORS SECONDS\n");
        return 2;
    }
    const int count = std::atoi(argv[1]);
    const int descriptors = std::atoi(argv[2]);
    const unsigned seconds = static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10));
    if (::setpgid(0, 0) != 0) {
        std::perror("bench_crowd: setpgid");
        return 1;
    }
    // Each member closes its copy of the write end once it is ready: the
    // read below ends when all of them have.
    int ready[2];
    if (::pipe(ready) != 0) {
        std::perror("bench_crowd: pipe");
        return 1;
    }
    for (int i = 0; i < count; ++i) {
        const pid_t pid = ::fork();
        if (pid < 0) {
            std::perror("bench_crowd: fork");
            ::kill(0, SIGKILL);
            return 1;
        }
        if (pid == 0) {
            BeMember(descriptors, seconds, ready[1], ready[0]);
        }
    }
    ::close(ready[1]);
    char byte = 0;
    while (::read(ready[0], &byte, 1) < 0 && errno == EINTR) {
    }
    std::printf("%d\n", static_cast<int>(::getpgrp()));
    return 0;
}
