// A lock-step controller in C++ that hands each picture to a thread of its
// own: std::async(std::launch::async, ...) writes it with write() and
// ends, while the main thread waits for its "!" and then for the thread.
// The relay is started with posix_spawnp and pipes, by COMMAND or as
// "RELAY sum".
//
//   launch_async_controller RELAY SOURCE SIZE COUNT [-- COMMAND...]
//
// Prints the lines order_controller_common.h describes, each "ack" with
// its wait: from the end of the thread's write to the "!".
#include "tests/program/order_controller_common.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <csignal>
#include <cstring>
#include <future>
#include <vector>

extern char** environ;

namespace {

struct Relay {
    pid_t pid = 0;
    int input = -1;
    int acks = -1;
};

Relay StartRelay(std::vector<char*> command)
{
    int input[2];
    int acks[2];
    if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(acks, O_CLOEXEC) != 0) {
        order_die("pipe");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, acks[1], STDOUT_FILENO);
    command.push_back(nullptr);
    Relay relay;
    if (posix_spawnp(&relay.pid, command[0], &actions, nullptr, command.data(), environ) != 0) {
        order_die("posix_spawnp");
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    ::close(acks[1]);
    relay.input = input[1];
    relay.acks = acks[0];
    return relay;
}

// Whether the "!" came within the limit; `arrived` is when (us).
bool AwaitAck(const Relay& relay, long index, std::int64_t& arrived)
{
    unsigned char ack = 0;
    if (!readable_in_time(relay.acks) || ::read(relay.acks, &ack, 1) != 1) {
        std::printf("missing %ld\n", index);
        return false;
    }
    arrived = now_us();
    if (ack != '!') {
        std::printf("other %ld %d\n", index, ack);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 5) {
        std::fprintf(stderr, "usage: launch_async_controller RELAY SOURCE SIZE COUNT [-- COMMAND...]\n");
        return 2;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::signal(SIGPIPE, SIG_IGN);  // a relay that went: the write says so
    std::size_t length = 0;
    unsigned char* source = load_source(argv[2], &length);
    const std::size_t size = std::strtoull(argv[3], nullptr, 10);
    const long count = std::strtol(argv[4], nullptr, 10);
    char sum[] = "sum";
    std::vector<char*> command{argv[1], sum};
    if (argc > 6 && std::strcmp(argv[5], "--") == 0) {
        command.assign(argv + 6, argv + argc);
    }
    const Relay relay = StartRelay(command);
    const int asker = connect_to_child();
    bool complete = true;
    for (long i = 0; i < count && complete; ++i) {
        const unsigned char* picture = source + frame_offset(i);
        std::future<std::int64_t> written = std::async(std::launch::async, [&relay, picture, size] {
            write_all(relay.input, picture, size, nullptr);
            return now_us();
        });
        std::int64_t arrived = 0;
        complete = AwaitAck(relay, i, arrived);
        if (!complete) {
            ::kill(relay.pid, SIGKILL);
        }
        // Asked before the thread is awaited: a "!" that came before the
        // write ended must show as a shortfall.
        const long long reached = complete ? ask_reached(asker) : 0;
        const std::int64_t wait = arrived - written.get();
        if (complete) {
            std::printf("ack %ld %lld %lld\n", i, reached, static_cast<long long>(wait));
        }
    }
    ::close(relay.input);
    report_rest(relay.acks);
    int status = 0;
    ::waitpid(relay.pid, &status, 0);
    std::printf("code %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    std::free(source);
    return 0;
}
