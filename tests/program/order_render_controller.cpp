// A lock-step controller in C++ shaped like a renderer: one thread keeps
// the processor busy (it spins, as a render loop would, and never writes),
// while the main thread writes each frame with write() and waits for its
// "!". The relay is started with posix_spawn and pipes.
//
//   order_render_controller RELAY SOURCE SIZE COUNT
//
// Prints the lines order_controller_common.h describes.
#include "tests/program/order_controller_common.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <thread>

extern char** environ;

namespace {

struct Relay {
    pid_t pid = 0;
    int input = -1;
    int acks = -1;
};

Relay StartRelay(const char* path)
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
    char sum[] = "sum";
    char* arguments[] = {const_cast<char*>(path), sum, nullptr};
    Relay relay;
    if (posix_spawn(&relay.pid, path, &actions, nullptr, arguments, environ) != 0) {
        order_die("posix_spawn");
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    ::close(acks[1]);
    relay.input = input[1];
    relay.acks = acks[0];
    return relay;
}

// The render loop: busy until the run ends, touching only its own data.
void Render(const std::atomic<bool>& finished, std::uint64_t& work)
{
    while (!finished.load(std::memory_order_relaxed)) {
        work = work * 6364136223846793005ull + 1442695040888963407ull;
    }
}

bool AwaitAck(const Relay& relay, int asker, long index)
{
    unsigned char ack = 0;
    if (!readable_in_time(relay.acks) || ::read(relay.acks, &ack, 1) != 1) {
        std::printf("missing %ld\n", index);
        return false;
    }
    if (ack != '!') {
        std::printf("other %ld %d\n", index, ack);
    }
    std::printf("ack %ld %lld\n", index, ask_reached(asker));
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: order_render_controller RELAY SOURCE SIZE COUNT\n");
        return 2;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::size_t length = 0;
    unsigned char* source = load_source(argv[2], &length);
    const std::size_t size = std::strtoull(argv[3], nullptr, 10);
    const long count = std::strtol(argv[4], nullptr, 10);
    const Relay relay = StartRelay(argv[1]);
    std::atomic<bool> finished{false};
    std::uint64_t work = 1;
    std::thread renderer(Render, std::cref(finished), std::ref(work));
    const int asker = connect_to_child();
    bool complete = true;
    for (long i = 0; i < count && complete; ++i) {
        write_all(relay.input, source + frame_offset(i), size, nullptr);
        complete = AwaitAck(relay, asker, i);
    }
    finished = true;
    renderer.join();
    if (!complete) {
        ::kill(relay.pid, SIGKILL);
    }
    ::close(relay.input);
    std::printf("rest %ld\n", read_rest(relay.acks));
    int status = 0;
    ::waitpid(relay.pid, &status, 0);
    std::printf("code %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    std::free(source);
    return 0;
}
