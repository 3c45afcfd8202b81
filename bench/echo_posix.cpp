// The floor of the acknowledgement round trip: for each read of its
// standard input, one "!" on its standard output, and nothing else.
#include <unistd.h>

#include <cerrno>
#include <vector>

int main()
{
    std::vector<char> buffer(1 << 20);
    for (;;) {
        const ssize_t got = ::read(STDIN_FILENO, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0 || ::write(STDOUT_FILENO, "!", 1) != 1) {
            return 0;
        }
    }
}
