// The benchmark's sink: reads its standard input to the end in reads of up
// to 1 MiB, discards it, then writes "bytes=N" and a line end on its standard
// output. With the argument "exit" it ends at once, reading nothing.
//
// Plain POSIX on purpose: the same program is the child of every relay under
// test and the reference reader when there is no relay at all.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

int main(int argc, char** argv)
{
    if (argc > 1 && std::strcmp(argv[1], "exit") == 0) {
        return 0;
    }
    std::vector<char> buffer(1 << 20);
    unsigned long long total = 0;
    for (;;) {
        const ssize_t got = ::read(STDIN_FILENO, buffer.data(), buffer.size());
        if (got > 0) {
            total += static_cast<unsigned long long>(got);
        } else if (got == 0 || errno != EINTR) {
            break;
        }
    }
    char line[64];
    const int length = std::snprintf(line, sizeof line, "bytes=%llu\n", total);
    return ::write(STDOUT_FILENO, line, static_cast<size_t>(length)) == length ? 0 : 1;
}
