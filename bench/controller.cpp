// The benchmark's controlling process: runs one measurement and prints its
// result as one line of JSON on standard output.
//
//   bench_controller [--deadline SECONDS] [--input pipe|socket|socket64]
//                    [--nice N] [--holder stopped|uninterruptible|busy]
//                    [--crowd COUNT:DESCRIPTORS] MODE ...
//
//   --input    what the lock-step mode's command reads: a pipe (the
//              default), a Unix stream socket pair with the system's
//              buffers, or one with buffers of 64 KiB on both ends
//   --nice     the lock-step controller's niceness once the command runs
//   --holder   in lock-step, a second holder of the command's input: a
//              process forked once the command runs, which keeps the write
//              end and never writes. "stopped" is stopped (SIGSTOP) for the
//              whole run; "uninterruptible" vforks a child that stops
//              itself, so the holder waits uninterruptibly for it; "busy"
//              spins. It is killed, with what it started, at the end.
//   --crowd    in lock-step and bound runs, COUNT sleeping processes
//              forked before the first command starts, each holding
//              DESCRIPTORS open descriptors in all: children of this
//              controller, so the command's siblings. They are ready before
//              the command starts, and ended and reaped after the last one
//              has ended.
//
//   throughput FRAMES acks CMD...
//       CMD gets the frames on its standard input; its standard output
//       carries acknowledgements (counted) and its standard error the
//       sink's "bytes=N" report.
//   throughput FRAMES chain CMD... [| CMD...]
//       A pipeline: each command reads the previous one's output; the last
//       one's standard output carries the sink's report.
//   lockstep CHUNKS SIZES CMD...
//       Writes CHUNKS chunks, each in one call, and after each reads exactly
//       the "!"s it should earn (one per 33,177,600 bytes and one for the
//       rest) before the next. SIZES is one size, sizes in turn ("A,B"), or
//       random sizes ("random:MIN:MAX:STEP", multiples of STEP). Reports the
//       time to each chunk's last "!" after its write returned, the first
//       chunk's apart, and every "!" that came.
//   latency ROUNDS CHUNK HZ CMD...
//       Writes CHUNK bytes and waits for one "!", ROUNDS times. With HZ > 0
//       sends are scheduled HZ times a second and each round is timed from
//       its scheduled send, so a stall also delays the rounds after it.
//   bound RUNS SIZE CMD...
//       RUNS times: a pipe of SIZE bytes, filled with one write by this
//       process, whose write end is then held only by an orphan (a process
//       whose parent has ended: neither the command's parent, an ancestor,
//       a child nor a sibling of it); CMD reads it with FFRELAY_TRACE set,
//       and its one "!" is awaited before the orphan is killed. Reports,
//       for each run, the trace's time of the piece's read and of the "!"
//       (the command's own clock) and what the "!" line says.
//   startup ROUNDS CMD... [| CMD...]
//       Runs each CMD to its end ROUNDS times, standard streams on
//       /dev/null, taking the commands in turn, so that the machine's
//       drift falls on all of them alike. Reports one list of times per
//       command.
//
// Frames are 3840 x 2160 RGBA, each written with one call. One frame goes
// first to warm the path up and is not timed. The pipes made here are the
// system's default size, as a shell's would be: what a relay does with the
// pipes it is given is part of what is measured.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

const std::size_t FrameBytes = std::size_t{3840} * 2160 * 4;
// The relay's largest chunk: a longer write earns a "!" per this many bytes.
const std::size_t RelayChunkBytes = FrameBytes;

std::vector<pid_t> Children;
pid_t Group = 0;
// The input's second holder, leader of a process group of its own; 0 when
// there is none.
pid_t HolderGroup = 0;
// The crowd of sleeping children (--crowd), a process group of their own;
// 0 when there is none.
pid_t CrowdGroup = 0;
// The orphan that holds the write end of a bound run's pipe; 0 when none.
pid_t HiddenWriter = 0;

void KillEverything()
{
    if (HolderGroup > 0) {
        ::kill(-HolderGroup, SIGKILL);
    }
    if (CrowdGroup > 0) {
        ::kill(-CrowdGroup, SIGKILL);
    }
    if (HiddenWriter > 0) {
        ::kill(HiddenWriter, SIGKILL);
    }
    if (Group > 0) {
        ::kill(-Group, SIGKILL);
    }
}

[[noreturn]] void Die(const char* what)
{
    std::fprintf(stderr, "bench_controller: %s: %s\n", what, std::strerror(errno));
    KillEverything();
    std::_Exit(2);
}

// Past the deadline nothing is left running: the whole group goes.
void OnDeadline(int)
{
    const char message[] = "bench_controller: deadline passed, stopping\n";
    (void)!::write(STDERR_FILENO, message, sizeof message - 1);
    KillEverything();
    std::_Exit(3);
}

double Now()
{
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

struct Pipe {
    int read = -1;
    int write = -1;
};

Pipe MakePipe()
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        Die("pipe2");
    }
    return {ends[0], ends[1]};
}

void CloseFd(int& fd)
{
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

// Starts a command in the benchmark's process group, so that one kill ends
// it and whatever it started.
pid_t Spawn(const std::vector<std::string>& command, int input, int output, int error)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input, 0);
    posix_spawn_file_actions_adddup2(&actions, output, 1);
    posix_spawn_file_actions_adddup2(&actions, error, 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setpgroup(&attributes, Group);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    std::vector<char*> argv;
    for (const std::string& argument : command) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int failure = ::posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (failure != 0) {
        errno = failure;
        Die(argv[0]);
    }
    if (Group == 0) {
        Group = pid;
    }
    Children.push_back(pid);
    return pid;
}

int NullDescriptor()
{
    const int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        Die("/dev/null");
    }
    return fd;
}

bool WriteAll(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

int WaitFor(pid_t pid)
{
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The peak resident size of a process so far, in KiB; 0 when unknown.
long PeakResidentKiB(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::strtol(line.c_str() + 6, nullptr, 10);
        }
    }
    return 0;
}

// The processor time a process has spent itself (user and system, not its
// children's), in seconds, once it has ended: waited for without reaping,
// so that /proc still shows it. Its scheduler's count, in nanoseconds: the
// clock ticks of /proc/PID/stat are too coarse for a run of a second.
double OwnCpuSecondsAtExit(pid_t pid)
{
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    std::ifstream schedstat("/proc/" + std::to_string(pid) + "/schedstat");
    unsigned long long onCpuNs = 0;
    schedstat >> onCpuNs;
    return static_cast<double>(onCpuNs) / 1e9;
}

std::vector<std::vector<std::string>> SplitStages(char** arguments, int count)
{
    std::vector<std::vector<std::string>> stages(1);
    for (int i = 0; i < count; ++i) {
        if (std::strcmp(arguments[i], "|") == 0) {
            stages.emplace_back();
        } else {
            stages.back().emplace_back(arguments[i]);
        }
    }
    for (const auto& stage : stages) {
        if (stage.empty()) {
            std::fprintf(stderr, "bench_controller: empty command\n");
            std::exit(2);
        }
    }
    return stages;
}

// Reads the sink's report; notes when its line is complete.
struct ReportReader {
    int fd;
    std::string text;
    double completeAt = 0;

    void Run()
    {
        char piece[4096];
        for (;;) {
            const ssize_t got = ::read(fd, piece, sizeof piece);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                return;
            }
            text.append(piece, static_cast<std::size_t>(got));
            const std::size_t at = text.find("bytes=");
            if (completeAt == 0 && at != std::string::npos && text.find('\n', at) != std::string::npos) {
                completeAt = Now();
            }
        }
    }

    unsigned long long Bytes() const
    {
        const std::size_t at = text.find("bytes=");
        return at == std::string::npos ? 0 : std::strtoull(text.c_str() + at + 6, nullptr, 10);
    }
};

int Throughput(int frames, bool withAcks, char** arguments, int count)
{
    const auto stages = SplitStages(arguments, count);
    if (withAcks && stages.size() != 1) {
        std::fprintf(stderr, "bench_controller: acks mode takes one command\n");
        return 2;
    }
    std::vector<char> frame(FrameBytes);
    for (std::size_t i = 0; i < frame.size(); ++i) {
        frame[i] = static_cast<char>((i * 2654435761u) >> 13);
    }

    Pipe input = MakePipe();
    Pipe report = MakePipe();
    Pipe acks;
    int inputRead = input.read;
    if (withAcks) {
        acks = MakePipe();
        Spawn(stages[0], inputRead, acks.write, report.write);
        CloseFd(acks.write);
    } else {
        for (std::size_t i = 0; i < stages.size(); ++i) {
            const bool last = i + 1 == stages.size();
            Pipe next = last ? Pipe{} : MakePipe();
            Spawn(stages[i], inputRead, last ? report.write : next.write, STDERR_FILENO);
            if (inputRead != input.read) {
                ::close(inputRead);
            }
            CloseFd(next.write);
            inputRead = next.read;
        }
    }
    CloseFd(input.read);
    CloseFd(report.write);

    std::atomic<long long> ackCount{0};
    std::thread ackReader;
    if (withAcks) {
        ackReader = std::thread([&] {
            char piece[4096];
            for (;;) {
                const ssize_t got = ::read(acks.read, piece, sizeof piece);
                if (got < 0 && errno == EINTR) {
                    continue;
                }
                if (got <= 0) {
                    return;
                }
                ackCount += std::count(piece, piece + got, '!');
            }
        });
    }
    ReportReader reportReader{report.read, {}, 0};
    std::thread reportThread([&] { reportReader.Run(); });

    bool allWritten = WriteAll(input.write, frame.data(), frame.size());
    const double start = Now();
    for (int i = 0; i < frames && allWritten; ++i) {
        allWritten = WriteAll(input.write, frame.data(), frame.size());
    }
    long peak = PeakResidentKiB(Children.front());
    CloseFd(input.write);
    reportThread.join();
    const double end = reportReader.completeAt;
    peak = std::max(peak, PeakResidentKiB(Children.front()));
    // Every command but the sink at the chain's end relays; in acks mode
    // the one command does, and the sink is its child.
    double relayCpu = 0;
    for (std::size_t i = 0; i < Children.size(); ++i) {
        if (withAcks || i + 1 < Children.size()) {
            relayCpu += OwnCpuSecondsAtExit(Children[i]);
        }
    }
    int worstCode = 0;
    for (const pid_t pid : Children) {
        worstCode = std::max(worstCode, WaitFor(pid));
    }
    if (ackReader.joinable()) {
        ackReader.join();
    }
    const unsigned long long expected = static_cast<unsigned long long>(frames + 1) * FrameBytes;
    const bool complete = allWritten && end > 0 && reportReader.Bytes() == expected;
    std::printf(
        "{\"ok\": %s, \"frames\": %d, \"bytes\": %llu, \"seconds\": %.6f, \"acks\": %lld, "
        "\"frames_total\": %d, \"peak_rss_kib\": %ld, \"relay_cpu_s\": %.4f, \"exit\": %d}\n",
        complete ? "true" : "false", frames, static_cast<unsigned long long>(frames) * FrameBytes,
        complete ? end - start : 0.0, ackCount.load(), frames + 1, peak, relayCpu, worstCode);
    if (!complete) {
        std::fprintf(stderr, "bench_controller: sink reported %llu bytes of %llu\n", reportReader.Bytes(), expected);
    }
    return complete ? 0 : 1;
}

void SleepUntil(double when)
{
    timespec t{};
    t.tv_sec = static_cast<time_t>(when);
    t.tv_nsec = static_cast<long>((when - static_cast<double>(t.tv_sec)) * 1e9);
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR) {
    }
}

void PrintSamples(const std::vector<double>& samples)
{
    std::printf("[");
    for (std::size_t i = 0; i < samples.size(); ++i) {
        std::printf(i == 0 ? "%.2f" : ", %.2f", samples[i]);
    }
    std::printf("]");
}

// Reads `count` acknowledgements one byte at a time; false if the relay
// ended or wrote anything else first.
bool ReadAcknowledgements(int fd, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i) {
        char ack = 0;
        ssize_t got = 0;
        while ((got = ::read(fd, &ack, 1)) < 0 && errno == EINTR) {
        }
        if (got != 1 || ack != '!') {
            return false;
        }
    }
    return true;
}

long long CountRest(int fd)
{
    long long rest = 0;
    char piece[4096];
    ssize_t got = 0;
    while ((got = ::read(fd, piece, sizeof piece)) > 0 || (got < 0 && errno == EINTR)) {
        rest += std::max<ssize_t>(got, 0);
    }
    return rest;
}

// The lock-step controller's input kind, niceness and second holder of the
// input (see --input, --nice, --holder).
std::string InputKind = "pipe";
int ControllerNiceness = 0;
std::string HolderKind;
// The crowd of sleeping children (see --crowd): how many, and how many
// descriptors each holds.
int CrowdCount = 0;
int CrowdDescriptors = 0;

// The holder's whole life. It dies with us (a SIGKILL on our death), so
// that a controller killed from outside leaves no process holding the
// command's input open, which would keep the command waiting for its end.
[[noreturn]] void BeHolder(pid_t controller)
{
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != controller) {
        ::_exit(0);
    }
    if (HolderKind == "stopped") {
        ::kill(::getpid(), SIGSTOP);
    } else if (HolderKind == "uninterruptible") {
        // A parent waits uninterruptibly for its vfork child until that one
        // execs or exits; this one stops itself instead.
        if (::vfork() == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::kill(::getpid(), SIGSTOP);
            ::_exit(0);
        }
    } else {
        volatile unsigned long spins = 0;
        for (;;) {
            spins = spins + 1;
        }
    }
    for (;;) {
        ::pause();
    }
}

// The state letter of a process (R, S, D, T...), or 0 when it can't be read.
char ProcessState(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const std::size_t end = line.rfind(") ");
    return end == std::string::npos ? 0 : line[end + 2];
}

// Forks the holder, which keeps the command's input and closes the rest of
// ours (`others`), and returns once it is in its state (stopped, or waiting
// uninterruptibly). Called while this process has no other thread.
void StartHolder(const std::vector<int>& others)
{
    if (HolderKind.empty()) {
        return;
    }
    const pid_t controller = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        Die("fork");
    }
    if (pid == 0) {
        ::setpgid(0, 0);
        const int null = ::open("/dev/null", O_RDWR);
        for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
            ::dup2(null, fd);
        }
        ::close(null);
        for (const int fd : others) {
            ::close(fd);
        }
        BeHolder(controller);
    }
    ::setpgid(pid, pid);
    HolderGroup = pid;
    const char awaited = HolderKind == "stopped" ? 'T' : HolderKind == "uninterruptible" ? 'D' : 0;
    for (int tries = 0; awaited != 0 && ProcessState(pid) != awaited; ++tries) {
        if (tries == 5000) {
            std::fprintf(stderr, "bench_controller: the %s holder never got there\n", HolderKind.c_str());
            KillEverything();
            std::_Exit(2);
        }
        ::usleep(1000);
    }
}

void StopHolder()
{
    if (HolderGroup > 0) {
        ::kill(-HolderGroup, SIGKILL);
        WaitFor(HolderGroup);
        HolderGroup = 0;
    }
}

// A member of the crowd: holds `descriptors` open descriptors in all and
// sleeps in a read of the lifeline until the controller closes it or dies.
[[noreturn]] void BeCrowdMember(pid_t controller, int descriptors, int lifeline, int ready)
{
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != controller) {
        ::_exit(0);
    }
    // The controller's deadline is not ours: a late member just ends.
    ::signal(SIGALRM, SIG_DFL);
    const int null = ::open("/dev/null", O_RDWR);
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        ::dup2(null, fd);
    }
    ::close(null);
    // Held so far, once the ready pipe is closed: the three standard
    // streams and the lifeline.
    for (int held = 4; held < descriptors; ++held) {
        if (::open("/dev/null", O_RDONLY) < 0) {
            ::_exit(1);
        }
    }
    ::alarm(600);
    ::close(ready);
    char byte = 0;
    while (::read(lifeline, &byte, 1) < 0 && errno == EINTR) {
    }
    ::_exit(0);
}

// The crowd's lifeline, kept by the controller alone: its close ends them.
int CrowdLifeline = -1;

// Forks the crowd, in a process group of its own, and returns once every
// member holds its descriptors. Called before any pipe of the run is made,
// so that no member holds one, and while this process has no other thread.
void StartCrowd()
{
    if (CrowdCount <= 0) {
        return;
    }
    int lifeline[2];
    int ready[2];
    if (::pipe2(lifeline, O_CLOEXEC) != 0 || ::pipe2(ready, O_CLOEXEC) != 0) {
        Die("pipe2");
    }
    const pid_t controller = ::getpid();
    for (int i = 0; i < CrowdCount; ++i) {
        const pid_t pid = ::fork();
        if (pid < 0) {
            Die("fork");
        }
        if (pid == 0) {
            ::setpgid(0, CrowdGroup);
            ::close(lifeline[1]);
            ::close(ready[0]);
            BeCrowdMember(controller, CrowdDescriptors, lifeline[0], ready[1]);
        }
        ::setpgid(pid, CrowdGroup == 0 ? pid : CrowdGroup);
        if (CrowdGroup == 0) {
            CrowdGroup = pid;
        }
    }
    ::close(lifeline[0]);
    ::close(ready[1]);
    // Each member closes its copy of the write end once it is ready.
    char byte = 0;
    while (::read(ready[0], &byte, 1) < 0 && errno == EINTR) {
    }
    ::close(ready[0]);
    CrowdLifeline = lifeline[1];
}

// Ends the crowd and reaps every member, so that their ends fall on no
// later measurement.
void StopCrowd()
{
    if (CrowdGroup <= 0) {
        return;
    }
    CloseFd(CrowdLifeline);
    ::kill(-CrowdGroup, SIGKILL);
    while (::waitpid(-CrowdGroup, nullptr, 0) > 0 || errno == EINTR) {
    }
    CrowdGroup = 0;
}

// The command's standard input and our end of it.
Pipe MakeInput()
{
    if (InputKind == "pipe") {
        return MakePipe();
    }
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        Die("socketpair");
    }
    if (InputKind == "socket64") {
        const int size = 64 * 1024;
        for (const int end : ends) {
            ::setsockopt(end, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
            ::setsockopt(end, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        }
    }
    return {ends[0], ends[1]};
}

// The size of each chunk, the untimed first one included, from the sizes
// argument: "A,B,..." taken in turn, or "random:MIN:MAX:STEP".
std::vector<std::size_t> ChunkSizes(const std::string& pattern, int chunks)
{
    std::vector<std::size_t> sizes;
    if (pattern.rfind("random:", 0) == 0) {
        std::size_t low = 0;
        std::size_t high = 0;
        std::size_t step = 1;
        std::sscanf(pattern.c_str(), "random:%zu:%zu:%zu", &low, &high, &step);
        std::mt19937_64 random(1);
        for (int i = 0; i <= chunks; ++i) {
            sizes.push_back(std::max<std::size_t>(step, (low + random() % (high - low + 1)) / step * step));
        }
        return sizes;
    }
    std::vector<std::size_t> cycle;
    for (std::size_t at = 0;;) {
        cycle.push_back(std::strtoull(pattern.c_str() + at, nullptr, 10));
        const std::size_t comma = pattern.find(',', at);
        if (comma == std::string::npos) {
            break;
        }
        at = comma + 1;
    }
    for (int i = 0; i <= chunks; ++i) {
        sizes.push_back(cycle[static_cast<std::size_t>(i) % cycle.size()]);
    }
    return sizes;
}

int LockStep(int chunks, const std::string& sizePattern, char** arguments, int count)
{
    const auto stages = SplitStages(arguments, count);
    StartCrowd();
    const std::vector<std::size_t> sizes = ChunkSizes(sizePattern, chunks);
    const std::size_t largest = *std::max_element(sizes.begin(), sizes.end());
    std::vector<char> source(largest + 65536);
    for (std::size_t i = 0; i < source.size(); ++i) {
        source[i] = static_cast<char>((i * 2654435761u) >> 13);
    }
    Pipe input = MakeInput();
    Pipe acks = MakePipe();
    Pipe report = MakePipe();
    const pid_t pid = Spawn(stages[0], input.read, acks.write, report.write);
    CloseFd(input.read);
    CloseFd(acks.write);
    CloseFd(report.write);
    StartHolder({acks.read, report.read});
    ReportReader reportReader{report.read, {}, 0};
    std::thread reportThread([&] { reportReader.Run(); });
    if (ControllerNiceness != 0) {
        // nice() may return -1 as the new niceness; only errno tells a failure.
        errno = 0;
        if (::nice(ControllerNiceness) == -1 && errno != 0) {
            Die("nice");
        }
    }

    std::vector<double> waits;
    double firstWait = 0;
    bool ok = true;
    double start = 0;
    unsigned long long timedBytes = 0;
    unsigned long long allBytes = 0;
    std::size_t acksExpected = 0;
    // The first chunk warms the path up and is not timed with the rest.
    for (int i = 0; i <= chunks && ok; ++i) {
        if (i == 1) {
            start = Now();
        }
        const std::size_t size = sizes[static_cast<std::size_t>(i)];
        const std::size_t acksOfChunk = (size + RelayChunkBytes - 1) / RelayChunkBytes;
        ok = WriteAll(input.write, source.data() + (static_cast<std::size_t>(i) * 7919) % 65536, size);
        const double written = Now();
        ok = ok && ReadAcknowledgements(acks.read, acksOfChunk);
        const double wait = (Now() - written) * 1e6;
        if (i == 0) {
            firstWait = wait;
        } else {
            waits.push_back(wait);
        }
        timedBytes += i > 0 ? size : 0;
        allBytes += size;
        acksExpected += acksOfChunk;
    }
    const double end = Now();
    StopHolder();
    CloseFd(input.write);
    const long long beyond = CountRest(acks.read);
    reportThread.join();
    const int code = WaitFor(pid);
    StopCrowd();
    ok = ok && code == 0 && reportReader.Bytes() == allBytes;
    std::printf(
        "{\"ok\": %s, \"chunks\": %d, \"size\": %zu, \"bytes\": %llu, \"seconds\": %.6f, "
        "\"acks\": %lld, \"acks_expected\": %zu, \"first_wait_us\": %.2f, \"wait_us\": ",
        ok ? "true" : "false", chunks, sizes.back(), timedBytes, end - start,
        static_cast<long long>(acksExpected) + beyond, acksExpected, firstWait);
    PrintSamples(waits);
    std::printf("}\n");
    if (!ok) {
        std::fprintf(stderr, "bench_controller: lock-step run failed: exit %d, sink reported %llu bytes of %llu\n",
                     code, reportReader.Bytes(), allBytes);
    }
    return ok ? 0 : 1;
}

int Latency(int rounds, std::size_t chunk, double hz, char** arguments, int count)
{
    const auto stages = SplitStages(arguments, count);
    Pipe input = MakePipe();
    Pipe acks = MakePipe();
    const int null = NullDescriptor();
    const pid_t pid = Spawn(stages[0], input.read, acks.write, null);
    CloseFd(input.read);
    CloseFd(acks.write);
    ::close(null);

    std::vector<char> data(chunk, 'x');
    const int warmUp = 20;
    std::vector<double> samples;
    samples.reserve(static_cast<std::size_t>(rounds));
    const double period = hz > 0 ? 1.0 / hz : 0;
    double scheduled = Now();
    bool ok = true;
    for (int i = 0; i < warmUp + rounds && ok; ++i) {
        double sent = Now();
        if (period > 0) {
            scheduled += period;
            SleepUntil(scheduled);
            sent = scheduled;
        }
        ok = WriteAll(input.write, data.data(), data.size()) && ReadAcknowledgements(acks.read, 1);
        if (ok && i >= warmUp) {
            samples.push_back((Now() - sent) * 1e6);
        }
    }
    CloseFd(input.write);
    CountRest(acks.read);
    WaitFor(pid);
    std::printf("{\"ok\": %s, \"chunk\": %zu, \"hz\": %g, \"microseconds\": ", ok ? "true" : "false", chunk, hz);
    PrintSamples(samples);
    std::printf("}\n");
    return ok ? 0 : 1;
}

// Starts the orphan that alone holds `writeEnd` once this returns: a
// grandchild whose parent has ended. It sleeps in a read of `lifeline`
// (whose write end this process keeps) until that ends or it is killed;
// returns its PID. Called while this process has no other thread.
pid_t StartHiddenWriter(int writeEnd, int lifeline)
{
    Pipe told = MakePipe();
    const pid_t middle = ::fork();
    if (middle < 0) {
        Die("fork");
    }
    if (middle == 0) {
        const pid_t orphan = ::fork();
        if (orphan == 0) {
            ::signal(SIGALRM, SIG_DFL);
            ::alarm(300);
            const int null = ::open("/dev/null", O_RDWR);
            for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
                ::dup2(null, fd);
            }
            // Nothing of ours but the pipe's write end and the lifeline.
            for (int fd = 3; fd < 1024; ++fd) {
                if (fd != writeEnd && fd != lifeline) {
                    ::close(fd);
                }
            }
            char byte = 0;
            while (::read(lifeline, &byte, 1) < 0 && errno == EINTR) {
            }
            ::_exit(0);
        }
        const int pid = static_cast<int>(orphan);
        ::_exit(orphan > 0 && ::write(told.write, &pid, sizeof pid) == sizeof pid ? 0 : 1);
    }
    CloseFd(told.write);
    int pid = 0;
    const bool gotPid = ::read(told.read, &pid, sizeof pid) == sizeof pid;
    CloseFd(told.read);
    if (WaitFor(middle) != 0 || !gotPid) {
        std::fprintf(stderr, "bench_controller: the hidden writer did not start\n");
        KillEverything();
        std::_Exit(2);
    }
    return static_cast<pid_t>(pid);
}

// A trace line's time, in seconds on the relay's clock, and its text.
struct TraceLine {
    double seconds = -1;
    std::string text;
};

// The first line of the trace at `path` whose text passes `wanted`.
template <class Wanted>
TraceLine FindTraceLine(const std::string& path, Wanted wanted)
{
    std::ifstream trace(path);
    std::string line;
    while (std::getline(trace, line)) {
        unsigned long whole = 0;
        unsigned long micro = 0;
        int textAt = 0;
        if (std::sscanf(line.c_str(), "%lu.%6lu thread %*u: %n", &whole, &micro, &textAt) == 2 && textAt > 0) {
            const std::string text = line.substr(static_cast<std::size_t>(textAt));
            if (wanted(text)) {
                return {static_cast<double>(whole) + static_cast<double>(micro) * 1e-6, text};
            }
        }
    }
    return {};
}

// `text` as a JSON string.
std::string JsonString(const std::string& text)
{
    std::string quoted = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            quoted += escaped;
        } else {
            quoted += c;
        }
    }
    return quoted + "\"";
}

int Bound(int runs, std::size_t size, char** arguments, int count)
{
    const auto stages = SplitStages(arguments, count);
    StartCrowd();
    char tracePath[] = "/tmp/bench-bound-XXXXXX";
    const int traceFd = ::mkstemp(tracePath);
    if (traceFd < 0) {
        Die("mkstemp");
    }
    ::close(traceFd);
    ::setenv("FFRELAY_TRACE", tracePath, 1);
    const std::string pieceText = "read " + std::to_string(size) + " bytes, the write may go on";
    const std::vector<char> data(size, 'x');
    std::string results;
    bool ok = true;
    for (int run = 0; run < runs && ok; ++run) {
        if (::truncate(tracePath, 0) != 0) {
            Die("truncate");
        }
        Pipe input = MakePipe();
        if (::fcntl(input.write, F_SETPIPE_SZ, static_cast<int>(size)) != static_cast<int>(size)) {
            Die("F_SETPIPE_SZ");
        }
        ::fcntl(input.write, F_SETFL, O_NONBLOCK);
        if (::write(input.write, data.data(), size) != static_cast<ssize_t>(size)) {
            Die("filling the pipe");
        }
        Pipe lifeline = MakePipe();
        HiddenWriter = StartHiddenWriter(input.write, lifeline.read);
        CloseFd(lifeline.read);
        CloseFd(input.write);
        Pipe acks = MakePipe();
        const int null = NullDescriptor();
        const double started = Now();
        const pid_t pid = Spawn(stages[0], input.read, acks.write, null);
        CloseFd(input.read);
        CloseFd(acks.write);
        ::close(null);
        ok = ReadAcknowledgements(acks.read, 1);
        const double acknowledged = Now();
        // The writer's end closes with it: the relay's input ends.
        CloseFd(lifeline.write);
        ::kill(HiddenWriter, SIGKILL);
        HiddenWriter = 0;
        const long long beyond = CountRest(acks.read);
        CloseFd(acks.read);
        ok = ok && WaitFor(pid) == 0 && beyond == 0;
        Children.clear();
        Group = 0;  // that group has ended with its only member
        const TraceLine piece = FindTraceLine(tracePath, [&](const std::string& text) { return text == pieceText; });
        const TraceLine ack =
            FindTraceLine(tracePath, [](const std::string& text) { return text.rfind("! ", 0) == 0; });
        ok = ok && piece.seconds >= 0 && ack.seconds >= 0;
        char figures[160];
        std::snprintf(figures, sizeof figures, "{\"piece_s\": %.6f, \"ack_s\": %.6f, \"controller_wait_ms\": %.3f, ",
                      piece.seconds, ack.seconds, (acknowledged - started) * 1e3);
        results += (run == 0 ? "" : ", ") + std::string(figures) + "\"ack\": " + JsonString(ack.text) + "}";
        if (!ok) {
            std::fprintf(stderr, "bench_controller: bound run %d failed; the trace:\n", run + 1);
            std::ifstream trace(tracePath);
            std::fprintf(stderr, "%s", std::string(std::istreambuf_iterator<char>(trace), {}).c_str());
        }
    }
    ::unlink(tracePath);
    StopCrowd();
    std::printf("{\"ok\": %s, \"size\": %zu, \"runs\": [%s]}\n", ok ? "true" : "false", size, results.c_str());
    return ok ? 0 : 1;
}

int Startup(int rounds, char** arguments, int count)
{
    const auto stages = SplitStages(arguments, count);
    const int null = NullDescriptor();
    std::vector<std::vector<double>> samples(stages.size());
    int worstCode = 0;
    for (int i = 0; i < rounds; ++i) {
        for (std::size_t command = 0; command < stages.size(); ++command) {
            const double start = Now();
            const pid_t pid = Spawn(stages[command], null, null, null);
            worstCode = std::max(worstCode, WaitFor(pid));
            samples[command].push_back((Now() - start) * 1e6);
            Children.clear();
            Group = 0;  // that group has ended with its only member
        }
    }
    std::printf("{\"ok\": %s, \"microseconds\": [", worstCode == 0 ? "true" : "false");
    for (std::size_t command = 0; command < samples.size(); ++command) {
        std::printf(command == 0 ? "" : ", ");
        PrintSamples(samples[command]);
    }
    std::printf("]}\n");
    return worstCode == 0 ? 0 : 1;
}

int Usage()
{
    std::fprintf(stderr,
                 "usage: bench_controller [--deadline S] throughput FRAMES acks|chain CMD... [| CMD...]\n"
                 "       bench_controller [--deadline S] [--input K] [--nice N] [--holder H]\n"
                 "                        [--crowd COUNT:DESCRIPTORS] lockstep CHUNKS SIZES CMD...\n"
                 "       bench_controller [--deadline S] latency ROUNDS CHUNK HZ CMD...\n"
                 "       bench_controller [--deadline S] bound RUNS SIZE CMD...\n"
                 "       bench_controller [--deadline S] startup ROUNDS CMD... [| CMD...]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    int next = 1;
    unsigned deadline = 120;
    for (; next + 1 < argc && std::strncmp(argv[next], "--", 2) == 0; next += 2) {
        const std::string option = argv[next];
        if (option == "--deadline") {
            deadline = static_cast<unsigned>(std::strtoul(argv[next + 1], nullptr, 10));
        } else if (option == "--input") {
            InputKind = argv[next + 1];
        } else if (option == "--nice") {
            ControllerNiceness = std::atoi(argv[next + 1]);
        } else if (option == "--crowd") {
            if (std::sscanf(argv[next + 1], "%d:%d", &CrowdCount, &CrowdDescriptors) != 2 || CrowdCount < 0 ||
                CrowdDescriptors < 4) {
                return Usage();
            }
        } else if (option == "--holder") {
            HolderKind = argv[next + 1];
            if (HolderKind != "stopped" && HolderKind != "uninterruptible" && HolderKind != "busy") {
                return Usage();
            }
        } else {
            return Usage();
        }
    }
    ::signal(SIGPIPE, SIG_IGN);
    ::signal(SIGALRM, OnDeadline);
    ::alarm(deadline);
    if (argc - next < 2) {
        return Usage();
    }
    const std::string mode = argv[next];
    if (mode == "throughput" && argc - next >= 4) {
        const bool withAcks = std::strcmp(argv[next + 2], "acks") == 0;
        if (!withAcks && std::strcmp(argv[next + 2], "chain") != 0) {
            return Usage();
        }
        return Throughput(std::atoi(argv[next + 1]), withAcks, argv + next + 3, argc - next - 3);
    }
    if (mode == "lockstep" && argc - next >= 4) {
        return LockStep(std::atoi(argv[next + 1]), argv[next + 2], argv + next + 3, argc - next - 3);
    }
    if (mode == "latency" && argc - next >= 5) {
        return Latency(std::atoi(argv[next + 1]), std::strtoul(argv[next + 2], nullptr, 10), std::atof(argv[next + 3]),
                       argv + next + 4, argc - next - 4);
    }
    if (mode == "bound" && argc - next >= 4) {
        return Bound(std::atoi(argv[next + 1]), std::strtoul(argv[next + 2], nullptr, 10), argv + next + 3,
                     argc - next - 3);
    }
    if (mode == "startup" && argc - next >= 3) {
        return Startup(std::atoi(argv[next + 1]), argv + next + 2, argc - next - 2);
    }
    return Usage();
}
