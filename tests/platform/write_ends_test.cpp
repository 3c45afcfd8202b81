// Where a writer's writes end, as ReadPieceOfWrite tells its reader. The
// writer is the test child, in lock-step as a controller is: it writes into
// a pipe or a socket in one call per write, then waits for a byte of
// acknowledgement, keeps the processor busy or is stopped where the test
// says; the test reads as the relay's pump does, acknowledges each end and
// notes where the ends fall.
#include "platform/pipe_pieces.h"
#include "platform/posix/layer.h"
#include "tests/platform/child_run.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

const DWORD ReadSize = 33177600;  // the pump's whole picture

enum class Transport { Pipe, Socket, SocketOf64KiB };

const char* NameOf(Transport transport)
{
    switch (transport) {
    case Transport::Pipe:
        return "pipe";
    case Transport::Socket:
        return "socket";
    default:
        return "socket_of_64KiB";
    }
}

// Our reading end and the writer's end, which only the writer keeps.
struct Channel {
    HANDLE ours = nullptr;
    HANDLE theirs = nullptr;
};

Channel MakeChannel(Transport transport)
{
    Channel channel;
    if (transport == Transport::Pipe) {
        SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, nullptr, TRUE};
        EXPECT_TRUE(CreatePipe(&channel.ours, &channel.theirs, &inheritable, 0));
        SetHandleInformation(channel.ours, HANDLE_FLAG_INHERIT, 0);
        return channel;
    }
    int ends[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    if (transport == Transport::SocketOf64KiB) {
        const int size = 64 * 1024;
        for (const int end : ends) {
            setsockopt(end, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
            setsockopt(end, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        }
    }
    channel.ours = win32_layer::AdoptDescriptor(ends[0], false);
    channel.theirs = win32_layer::AdoptDescriptor(ends[1], true);
    return channel;
}

char StepByte(std::uint64_t position)
{
    return static_cast<char>(position * 7 + (position >> 12));
}

struct Seen {
    std::vector<std::uint64_t> ends;  // the stream's offset at each end
    std::uint64_t bytes = 0;
    bool inOrder = true;
    DWORD writerExit = 999;
};

// Reads until the stream ends; `afterFirstPiece` runs once the first bytes
// are in.
Seen ReadEnds(Transport transport, const std::vector<std::wstring>& steps,
              const std::function<void(pid_t writer)>& afterFirstPiece = nullptr)
{
    Channel channel = MakeChannel(transport);
    SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, nullptr, TRUE};
    HANDLE acknowledgementsIn = nullptr;
    HANDLE acknowledge = nullptr;
    EXPECT_TRUE(CreatePipe(&acknowledgementsIn, &acknowledge, &inheritable, 0));
    SetHandleInformation(acknowledge, HANDLE_FLAG_INHERIT, 0);
    const PROCESS_INFORMATION started = StartWriter(channel.theirs, acknowledgementsIn, steps);
    const HANDLE writer = started.hProcess;
    std::vector<char> buffer(ReadSize);
    Seen seen;
    std::thread helper;
    DWORD got = 0;
    WriteEnd why = WriteEnd::MayGoOn;
    while (ReadPieceOfWrite(channel.ours, buffer.data(), ReadSize, &got, &why)) {
        for (DWORD i = 0; i < got; ++i) {
            seen.inOrder = seen.inOrder && buffer[i] == StepByte(seen.bytes + i);
        }
        seen.bytes += got;
        if (EndsAWrite(why)) {
            seen.ends.push_back(seen.bytes);
            DWORD written = 0;
            WriteFile(acknowledge, "!", 1, &written, nullptr);
        }
        if (afterFirstPiece != nullptr && got > 0 && !helper.joinable()) {
            helper = std::thread(afterFirstPiece, static_cast<pid_t>(started.dwProcessId));
        }
    }
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
    if (helper.joinable()) {
        helper.join();
    }
    WaitForSingleObject(writer, INFINITE);
    GetExitCodeProcess(writer, &seen.writerExit);
    CloseHandle(writer);
    CloseHandle(channel.ours);
    CloseHandle(acknowledge);
    return seen;
}

struct EndsCase {
    const char* name;
    std::vector<std::wstring> steps;
    std::vector<std::uint64_t> ends;
};

class WriteEnds : public testing::TestWithParam<std::tuple<Transport, EndsCase>> {};

TEST_P(WriteEnds, FallWhereTheWriterLeftEachWrite)
{
    const auto& [transport, endsCase] = GetParam();
    const Seen seen = ReadEnds(transport, endsCase.steps);
    EXPECT_EQ(seen.writerExit, 0u);
    EXPECT_TRUE(seen.inOrder);
    EXPECT_EQ(seen.bytes, endsCase.ends.back());
    EXPECT_EQ(seen.ends, endsCase.ends);
}

// Sizes around the pipe's (1 MiB for an ordinary user, a page 4096 bytes):
// whole pages or not, less than the pipe, a whole number of pipes, a page
// more, a whole picture and past it. Each write ends where its writer waits
// for the acknowledgement or turns to other work first.
INSTANTIATE_TEST_SUITE_P(
    Layer, WriteEnds,
    testing::Combine(
        testing::Values(Transport::Pipe, Transport::Socket, Transport::SocketOf64KiB),
        testing::Values(EndsCase{"sizes_in_lock_step",
                                 {L"w10", L"a", L"w4096", L"a", L"w1048576", L"a", L"w3145728", L"a", L"w3149824", L"a",
                                  L"w8294400", L"a", L"w33177600", L"a", L"w40000000", L"a"},
                                 {10, 4106, 1052682, 4198410, 7348234, 15642634, 48820234, 88820234}},
                        EndsCase{
                            "a_first_write_of_whole_pages", {L"w65536", L"a", L"w1048576", L"a"}, {65536, 1114112}},
                        EndsCase{"one_long_write", {L"w25165824", L"a"}, {25165824}},
                        EndsCase{"other_work_before_the_acknowledgement",
                                 {L"w1048576", L"b40", L"a", L"w2097152", L"b40", L"a", L"w4096", L"a"},
                                 {1048576, 3145728, 3149824}})),
    [](const testing::TestParamInfo<WriteEnds::ParamType>& param) {
        return std::string(NameOf(std::get<0>(param.param))) + "_" + std::get<1>(param.param).name;
    });

class StoppedWriter : public testing::TestWithParam<Transport> {};

// Stopped inside a write (a debugger, a stop signal to it alone), the
// writer's call returns cut short, and it writes the rest once it goes on:
// still one write to its reader.
TEST_P(StoppedWriter, KeepsItsWriteWhole)
{
    const Seen seen = ReadEnds(GetParam(), {L"w33177600", L"a", L"w4096", L"a"}, [](pid_t pid) {
        kill(pid, SIGSTOP);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        kill(pid, SIGCONT);
    });
    EXPECT_EQ(seen.writerExit, 0u);
    EXPECT_TRUE(seen.inOrder);
    EXPECT_EQ(seen.ends, (std::vector<std::uint64_t>{33177600, 33181696}));
}

INSTANTIATE_TEST_SUITE_P(Layer, StoppedWriter, testing::Values(Transport::Pipe, Transport::Socket),
                         [](const testing::TestParamInfo<Transport>& param) { return NameOf(param.param); });

// Reads pieces in a thread of its own until a read fails (is cancelled).
struct CancelledReader {
    HANDLE source = nullptr;
    std::vector<char>* buffer = nullptr;
    std::atomic<std::uint64_t> bytes{0};
    std::atomic<bool> endSeen{false};
    DWORD error = 0;
};

DWORD WINAPI ReadUntilCancelled(LPVOID parameter)
{
    auto* reader = static_cast<CancelledReader*>(parameter);
    DWORD got = 0;
    WriteEnd why = WriteEnd::MayGoOn;
    while (ReadPieceOfWrite(reader->source, reader->buffer->data(), ReadSize, &got, &why)) {
        reader->bytes += got;
        reader->endSeen = reader->endSeen || EndsAWrite(why);
    }
    reader->error = GetLastError();
    return 0;
}

// The state letter in /proc/PID/stat: "T" once a stop has taken effect.
char ProcessState(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    const std::string line((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t nameEnd = line.rfind(')');
    return nameEnd != std::string::npos && nameEnd + 2 < line.size() ? line[nameEnd + 2] : '?';
}

// A read that waits for the verdict on its last piece, its writer stopped
// inside the write, is released by a cancel as any read is; the next read
// takes up the verdict where it was left, and the write still ends whole.
TEST(StoppedWriterCancelled, LeavesTheWriteWhole)
{
    Channel channel = MakeChannel(Transport::Pipe);
    SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, nullptr, TRUE};
    HANDLE acknowledgementsIn = nullptr;
    HANDLE acknowledge = nullptr;
    ASSERT_TRUE(CreatePipe(&acknowledgementsIn, &acknowledge, &inheritable, 0));
    SetHandleInformation(acknowledge, HANDLE_FLAG_INHERIT, 0);
    const PROCESS_INFORMATION writer = StartWriter(channel.theirs, acknowledgementsIn, {L"w33177600", L"a"});
    const pid_t writerPid = static_cast<pid_t>(writer.dwProcessId);
    // The writer fills the pipe and waits inside its write; stopped there.
    DWORD pipeSize = 0;
    ASSERT_TRUE(GetNamedPipeInfo(channel.ours, nullptr, nullptr, &pipeSize, nullptr));
    const int ours = win32_layer::LookupAs<win32_layer::FileObject>(channel.ours)->fd;
    for (int waiting = 0; waiting < static_cast<int>(pipeSize); ioctl(ours, FIONREAD, &waiting)) {
        Sleep(1);
    }
    kill(writerPid, SIGSTOP);
    while (ProcessState(writerPid) != 'T') {
        Sleep(1);
    }

    std::vector<char> buffer(ReadSize);
    CancelledReader reader;
    reader.source = channel.ours;
    reader.buffer = &buffer;
    HANDLE thread = CreateThread(nullptr, 0, ReadUntilCancelled, &reader, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    // A cancel that comes while a read has bytes to take is dropped with
    // it; the read that waits for the verdict ends.
    while (WaitForSingleObject(thread, 1) == WAIT_TIMEOUT) {
        CancelSynchronousIo(thread);
    }
    CloseHandle(thread);
    EXPECT_EQ(reader.error, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    EXPECT_FALSE(reader.endSeen.load());
    EXPECT_EQ(reader.bytes.load(), pipeSize);
    kill(writerPid, SIGCONT);

    std::uint64_t bytes = reader.bytes.load();
    std::vector<std::uint64_t> ends;
    DWORD got = 0;
    WriteEnd why = WriteEnd::MayGoOn;
    while (ReadPieceOfWrite(channel.ours, buffer.data(), ReadSize, &got, &why)) {
        bytes += got;
        if (EndsAWrite(why)) {
            ends.push_back(bytes);
            DWORD written = 0;
            WriteFile(acknowledge, "!", 1, &written, nullptr);
        }
    }
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
    EXPECT_EQ(ends, (std::vector<std::uint64_t>{33177600}));
    DWORD writerExit = 999;
    WaitForSingleObject(writer.hProcess, INFINITE);
    GetExitCodeProcess(writer.hProcess, &writerExit);
    EXPECT_EQ(writerExit, 0u);
    CloseHandle(writer.hProcess);
    CloseHandle(channel.ours);
    CloseHandle(acknowledge);
}

class Bystander : public testing::TestWithParam<const wchar_t*> {};

// A process that holds the writer's end but does not write (a forked
// helper of the writer), whatever it is doing, neither holds an end back
// nor brings one early.
TEST_P(Bystander, NeitherHoldsNorBringsAnEnd)
{
    const Seen seen = ReadEnds(Transport::Pipe, {GetParam(), L"w33177600", L"a", L"w4194304", L"a", L"w10", L"a"});
    EXPECT_EQ(seen.writerExit, 0u);
    EXPECT_TRUE(seen.inOrder);
    EXPECT_EQ(seen.ends, (std::vector<std::uint64_t>{33177600, 37371904, 37371914}));
}

INSTANTIATE_TEST_SUITE_P(Layer, Bystander, testing::Values(L"hS", L"hD", L"hR"),
                         [](const testing::TestParamInfo<const wchar_t*>& param) {
                             return std::wstring(param.param) == L"hS"   ? "stopped"
                                    : std::wstring(param.param) == L"hD" ? "uninterruptible"
                                                                         : "busy";
                         });

// From a file, every read is a write of its own.
TEST(WriteEndsOfFiles, EveryReadEndsOne)
{
    char path[] = "/tmp/layer-write-ends-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "0123456789", 10), 10);
    lseek(fd, 0, SEEK_SET);
    unlink(path);
    const HANDLE file = win32_layer::AdoptDescriptor(fd, false);
    char buffer[4];
    DWORD got = 0;
    WriteEnd why = WriteEnd::MayGoOn;
    ASSERT_TRUE(ReadPieceOfWrite(file, buffer, sizeof buffer, &got, &why));
    EXPECT_EQ(got, 4u);
    EXPECT_TRUE(EndsAWrite(why));
    EXPECT_EQ(why, WriteEnd::ReadIsAWrite);
    CloseHandle(file);
}

}  // namespace
