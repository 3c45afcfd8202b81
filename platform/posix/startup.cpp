// The layer's set-up, its process-wide facts, and the standard handles.
#include "platform/posix/layer.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>

namespace win32_layer {

namespace {

int RecordedCount = -1;
char** RecordedArguments = nullptr;

const int DefaultPipeSizeLimit = 1 << 20;
// Blocks up to this size come from the heap (the most mallopt allows),
// and the heap keeps up to twice as much free before giving any back.
const int LargestHeapBlock = 32 << 20;
const int HeapKeptFree = 2 * LargestHeapBlock;

struct Layer {
    HANDLE standard[3] = {nullptr, nullptr, nullptr};
    bool ignoredSigpipe = false;
    std::string ownPath;
    int pipeSizeLimit = DefaultPipeSizeLimit;
    std::vector<std::string> arguments;
};

// Plain reads: a stream here would set up the C++ locales at every start.
std::string ReadWholeFile(const char* path)
{
    std::string text;
    const int descriptor = ::open(path, O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        return text;
    }
    char block[4096];
    for (;;) {
        const ssize_t got = RetryInterrupted([&] { return ::read(descriptor, block, sizeof block); });
        if (got <= 0) {
            break;
        }
        text.append(block, static_cast<std::size_t>(got));
    }
    ::close(descriptor);
    return text;
}

std::vector<std::string> ArgumentsOfProcess()
{
    std::vector<std::string> arguments;
    if (RecordedCount >= 0) {
        for (int i = 0; i < RecordedCount; ++i) {
            arguments.emplace_back(RecordedArguments[i]);
        }
        return arguments;
    }
    // Each argument ends with a NUL there.
    const std::string all = ReadWholeFile("/proc/self/cmdline");
    std::size_t start = 0;
    while (start < all.size()) {
        std::size_t end = all.find('\0', start);
        if (end == std::string::npos) {
            end = all.size();
        }
        arguments.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    return arguments;
}

// Sets `signal` to `replacement` where it is at `found`, never over a
// handler of the program's own; true when it did.
bool ReplaceDisposition(int signal, sighandler_t found, sighandler_t replacement)
{
    struct sigaction previous {};
    ::sigaction(signal, nullptr, &previous);
    if ((previous.sa_flags & SA_SIGINFO) != 0 || previous.sa_handler != found) {
        return false;
    }
    struct sigaction next {};
    next.sa_handler = replacement;
    ::sigemptyset(&next.sa_mask);
    ::sigaction(signal, &next, nullptr);
    return true;
}

int ReadPipeSizeLimit()
{
    const std::string text = ReadWholeFile("/proc/sys/fs/pipe-max-size");
    const long value = std::strtol(text.c_str(), nullptr, 10);
    return value > 0 && value <= INT_MAX ? static_cast<int>(value) : DefaultPipeSizeLimit;
}

// What the layer changes in the process as it starts, and why:
//   - the heap: one for every thread, and large blocks kept in it (below);
//   - descriptors 0, 1 and 2: one that is closed is taken by /dev/null, so
//     that no pipe of ours lands there;
//   - SIGPIPE: ignored, where it was at its default, so that a write into a
//     pipe without readers fails (ERROR_NO_DATA) instead of ending the
//     process; children get the default back;
//   - SIGCHLD: back to its default where the parent left it ignored (an
//     ignored signal stays so across exec): the system would reap every
//     child itself, and the child's exit code would be lost;
//   - standard input's pipe: made as large as an ordinary process may make
//     it, so that a writer of large writes hands them over in fewer pieces
//     (write_ends.cpp, where pipes are read a piece at a time).
// Besides, it makes the standard handles and notes the program's path, the
// system's pipe size limit and the program's arguments.
Layer* StartLayer()
{
    // One heap for every thread, as a Windows program has: a heap of its
    // own for each new thread costs its start a mapping of 64 MiB and the
    // unmapping of what is left over. Large blocks come from that heap and
    // go back to it, not to the system: unmapping memory makes every other
    // processor that ran one of our threads flush its address cache, an
    // interrupt each, which is slow on a virtual machine.
    ::mallopt(M_ARENA_MAX, 1);
    ::mallopt(M_MMAP_THRESHOLD, LargestHeapBlock);
    ::mallopt(M_TRIM_THRESHOLD, HeapKeptFree);
    auto* layer = new Layer;

    // A standard descriptor that is closed now is kept taken by /dev/null,
    // close-on-exec, so that no pipe of ours lands there and a child given
    // our standard descriptors sees it closed too.
    bool closedAtStart[3] = {false, false, false};
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
            continue;
        }
        closedAtStart[fd] = true;
        const int opened = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (opened >= 0 && opened != fd) {
            ::dup3(opened, fd, O_CLOEXEC);
            ::close(opened);
        }
    }

    // A write into a pipe without readers fails with ERROR_NO_DATA instead.
    layer->ignoredSigpipe = ReplaceDisposition(SIGPIPE, SIG_DFL, SIG_IGN);
    // A child's exit code is kept for the layer's wait to collect.
    ReplaceDisposition(SIGCHLD, SIG_IGN, SIG_DFL);

    std::shared_ptr<FileObject> input;
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (!closedAtStart[fd]) {
            auto file = std::make_shared<FileObject>(fd, KindOfDescriptor(fd));
            file->inheritable = true;
            if (fd == STDIN_FILENO) {
                input = file;
            }
            layer->standard[fd] = Insert(std::move(file));
        }
    }

    char path[PATH_MAX + 1];
    const ssize_t length = ::readlink("/proc/self/exe", path, PATH_MAX);
    if (length > 0) {
        layer->ownPath.assign(path, static_cast<std::size_t>(length));
    }
    layer->pipeSizeLimit = ReadPipeSizeLimit();
    if (input != nullptr) {
        GrowForLargeWrites(*input, layer->pipeSizeLimit);
    }
    layer->arguments = ArgumentsOfProcess();
    return layer;
}

// Never destroyed: other threads may still be in the layer at exit.
Layer& TheLayer()
{
    static Layer* layer = StartLayer();
    return *layer;
}

}  // namespace

void EnsureStarted()
{
    TheLayer();
}

void RecordArguments(int argc, char** argv)
{
    RecordedCount = argc;
    RecordedArguments = argv;
}

const std::vector<std::string>& ProgramArgumentBytes()
{
    return TheLayer().arguments;
}

bool LayerIgnoredSigpipe()
{
    return TheLayer().ignoredSigpipe;
}

const std::string& OwnPath()
{
    return TheLayer().ownPath;
}

int PipeSizeLimit()
{
    return TheLayer().pipeSizeLimit;
}

}  // namespace win32_layer

using namespace win32_layer;

HANDLE WINAPI GetStdHandle(DWORD nStdHandle)
{
    const Layer& layer = TheLayer();
    switch (nStdHandle) {
    case STD_INPUT_HANDLE:
        return layer.standard[STDIN_FILENO];
    case STD_OUTPUT_HANDLE:
        return layer.standard[STDOUT_FILENO];
    case STD_ERROR_HANDLE:
        return layer.standard[STDERR_FILENO];
    default:
        SetError(ERROR_INVALID_HANDLE);
        return INVALID_HANDLE_VALUE;
    }
}
