// The least a program can do to run another: start it with posix_spawnp and
// wait for it, with nothing else at either end. Linked as the relay is,
// against the shared C library, so that the relay's start-up can be set
// against a program start of the same kind.
//
//   bench_spawner CMD...
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

extern char** environ;

int main(int argc, char** argv)
{
    pid_t pid = 0;
    if (argc < 2 || ::posix_spawnp(&pid, argv[1], nullptr, nullptr, argv + 1, environ) != 0) {
        return 127;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
