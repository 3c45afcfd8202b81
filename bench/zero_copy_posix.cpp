// The limit of a relay that moves without copying: runs CMD with a pipe on
// its standard input, both pipes grown to 1 MiB (or as far as the system
// lets an ordinary user), and for each wait for input takes the size
// waiting (FIONREAD) and splices exactly that many bytes into the child's
// pipe. No acknowledgements, no look at where a write ends: the most any
// relay over these pipes can reach. The child's output goes to standard
// error, as the relay sends its encoder's.
//   bench_zero_copy CMD...
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace {

const int PipeBytes = 1 << 20;

bool SpliceAll(int from, int into, std::size_t size)
{
    while (size > 0) {
        const ssize_t moved = ::splice(from, nullptr, into, nullptr, size, SPLICE_F_MOVE);
        if (moved < 0 && errno == EINTR) {
            continue;
        }
        if (moved <= 0) {
            return false;
        }
        size -= static_cast<std::size_t>(moved);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    int toChild[2];
    if (argc < 2 || ::pipe(toChild) != 0) {
        return 2;
    }
    ::fcntl(toChild[1], F_SETPIPE_SZ, PipeBytes);
    ::fcntl(STDIN_FILENO, F_SETPIPE_SZ, PipeBytes);
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(toChild[0], STDIN_FILENO);
        ::dup2(STDERR_FILENO, STDOUT_FILENO);  // the child's output goes where ffrelay sends it
        ::close(toChild[0]);
        ::close(toChild[1]);
        ::execv(argv[1], argv + 1);
        ::_exit(127);
    }
    ::close(toChild[0]);
    for (;;) {
        pollfd input{STDIN_FILENO, POLLIN, 0};
        if (::poll(&input, 1, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        int waiting = 0;
        if (::ioctl(STDIN_FILENO, FIONREAD, &waiting) != 0 || waiting <= 0 ||
            !SpliceAll(STDIN_FILENO, toChild[1], static_cast<std::size_t>(waiting))) {
            break;  // the writer has gone (ready with nothing waiting), or the child
        }
    }
    ::close(toChild[1]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return 0;
}
