// The least a relay can do per acknowledgement: runs CMD with a pipe on its
// standard input and, for each read of its own standard input, writes all
// of it into that pipe, then one "!" on its standard output. Nothing else.
// Beside the echo floor it shows what the child's pipe and the third
// process cost any relay.
//   bench_relay_loop CMD...
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace {

bool WriteAll(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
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
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(toChild[0], STDIN_FILENO);
        ::close(toChild[0]);
        ::close(toChild[1]);
        ::execv(argv[1], argv + 1);
        ::_exit(127);
    }
    ::close(toChild[0]);
    std::vector<char> buffer(std::size_t{3840} * 2160 * 4);
    for (;;) {
        const ssize_t got = ::read(STDIN_FILENO, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0 || !WriteAll(toChild[1], buffer.data(), static_cast<std::size_t>(got)) ||
            !WriteAll(STDOUT_FILENO, "!", 1)) {
            break;
        }
    }
    ::close(toChild[1]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return 0;
}
