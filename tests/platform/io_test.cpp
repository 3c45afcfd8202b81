// Pipes, reads and writes, their ends, file types, threads and cancelling.
#include "platform/posix/layer.h"
#include "tests/platform/child_run.h"

#include <gtest/gtest.h>

#include <limits>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

namespace {

// One mebibyte, 1 << 20 = 1,048,576 bytes. It is the default read size in Read and the pipe size
// that the cancel tests ask for.
const DWORD Megabyte = 1 << 20;

// Owns both ends of one CreatePipe pair. A size of 0 asks for the default, which PipeSizes expects
// to be min(1 MiB, the system limit). A test that closes an end itself must set the field to
// nullptr so the destructor skips it.
struct Pipe {
    HANDLE read = nullptr;
    HANDLE write = nullptr;

    // A failed CreatePipe is only recorded, so the test goes on with null ends.
    explicit Pipe(DWORD size = 0) { EXPECT_TRUE(CreatePipe(&read, &write, nullptr, size)); }
    ~Pipe()
    {
        CloseRead();
        CloseWrite();
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;

    // Setting the field to nullptr makes a second call, such as the one from the destructor, do
    // nothing.
    void CloseRead()
    {
        if (read != nullptr) {
            CloseHandle(read);
            read = nullptr;
        }
    }
    void CloseWrite()
    {
        if (write != nullptr) {
            CloseHandle(write);
            write = nullptr;
        }
    }
};

// ok and error come from ReadFile. bytes holds only what was read and is empty on failure.
struct ReadResult {
    BOOL ok;
    DWORD error;
    std::string bytes;
};

// Makes one ReadFile call. Against a pipe, that call may return fewer bytes than size.
// SetLastError(0) comes first, and error is taken only when ReadFile fails; on success it is
// reported as 0. got is preset so that on success the count comes from ReadFile.
ReadResult Read(HANDLE source, DWORD size = Megabyte)
{
    std::string buffer(size, '\0');
    DWORD got = 12345;
    SetLastError(0);
    const BOOL ok = ReadFile(source, buffer.data(), size, &got, nullptr);
    buffer.resize(ok ? got : 0);
    return {ok, ok ? 0 : GetLastError(), buffer};
}

// One WriteFile call. A short write counts as a failure, the same as a failed call.
bool WriteAll(HANDLE target, const std::string& bytes)
{
    DWORD written = 0;
    return WriteFile(target, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
           written == bytes.size();
}

// Byte i is (i * 131 + i / 4096) mod 256, so 131 alone would repeat every 256 bytes. The i / 4096
// term shifts each 4 KiB block by one: byte 4096 is 1, not 0. A piece moved, dropped or repeated
// at a page boundary then shows up in the comparison.
std::string Pattern(std::size_t size)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>((i * 131 + i / 4096) & 0xFF);
    }
    return bytes;
}

// mkstemp fills in the XXXXXX suffix and creates the file. The caller gets the path back and must
// unlink it.
std::string TemporaryFile(const std::string& content)
{
    char path[] = "/tmp/layer-test-XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    close(fd);
    return path;
}

// Wraps a fresh descriptor as a layer handle. O_CLOEXEC is always added. The descriptor is
// expected above 2, that is, not one of the standard streams.
HANDLE OpenFile(const std::string& path, int flags = O_RDONLY)
{
    const int fd = open(path.c_str(), flags | O_CLOEXEC);
    EXPECT_GE(fd, 3);
    return win32_layer::AdoptDescriptor(fd, false);
}

// A terminal pair: the test types into the controller side.
struct Terminal {
    // Descriptor of the controller side, written by Type and closed in the destructor.
    int controller = -1;
    // Layer handle on the subordinate device that ptsname names, which is what the tests read.
    HANDLE device = nullptr;

    // grantpt and unlockpt must both run before the subordinate path can be opened. O_NOCTTY keeps
    // the device from becoming the test process's controlling terminal.
    Terminal()
    {
        controller = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        EXPECT_GE(controller, 0);
        grantpt(controller);
        unlockpt(controller);
        device = OpenFile(ptsname(controller), O_RDWR | O_NOCTTY);
    }
    // The device handle is closed before the controller descriptor.
    ~Terminal()
    {
        CloseHandle(device);
        close(controller);
    }
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    // Bytes written to the controller pass through the terminal's line handling before the device
    // side can read them.
    void Type(const std::string& keys) const
    {
        EXPECT_EQ(write(controller, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    }
};

// Asks for 1 MiB but gets the 3 bytes at once. A pipe read does not wait for its buffer to fill.
TEST(PipeReads, ReturnWhatIsThereWithoutWaitingForMore)
{
    Pipe pipe;
    ASSERT_TRUE(WriteAll(pipe.write, "abc"));
    const ReadResult read = Read(pipe.read, Megabyte);
    EXPECT_TRUE(read.ok);
    EXPECT_EQ(read.bytes, "abc");
}

// got starts at 7, so a 0 afterwards proves ReadFile wrote the count.
TEST(PipeReads, OfNothingReturnAtOnce)
{
    Pipe pipe;
    char byte = 0;
    DWORD got = 7;
    EXPECT_TRUE(ReadFile(pipe.read, &byte, 0, &got, nullptr));
    EXPECT_EQ(got, 0u);
}

// What each kind of source gives at its end.
TEST(SourceEnds, PipeFailsFileAndTerminalReadEmpty)
{
    // with builds a source holding content with its end already reached, runs the check on it,
    // then cleans up. endOk and endError are what each of the two reads at the end must give.
    struct EndCase {
        const char* source;
        BOOL endOk;
        DWORD endError;
        std::function<void(const std::function<void(HANDLE)>&)> with;
    };
    const std::string content = "line\n";
    const EndCase cases[] = {
        {"pipe", FALSE, ERROR_BROKEN_PIPE,
         [&](const auto& check) {
             Pipe pipe;
             WriteAll(pipe.write, content);
             pipe.CloseWrite();
             check(pipe.read);
         }},
        {"disk file", TRUE, 0,
         [&](const auto& check) {
             const std::string path = TemporaryFile(content);
             HANDLE file = OpenFile(path);
             check(file);
             CloseHandle(file);
             unlink(path.c_str());
         }},
        {"terminal", TRUE, 0,
         [&](const auto& check) {
             Terminal terminal;
             // The line, then end-of-file typed twice: once for each empty read.
             terminal.Type(content + "\x04\x04");
             check(terminal.device);
         }},
    };
    // Each source must first give back content whole. Both reads after that must give the same end
    // result: the pipe fails with ERROR_BROKEN_PIPE each time, and the file and terminal succeed
    // with no bytes.
    for (const EndCase& entry : cases) {
        SCOPED_TRACE(entry.source);
        entry.with([&](HANDLE source) {
            const ReadResult first = Read(source);
            EXPECT_TRUE(first.ok);
            EXPECT_EQ(first.bytes, content);
            for (int again = 0; again < 2; ++again) {
                const ReadResult end = Read(source);
                EXPECT_EQ(end.ok, entry.endOk);
                EXPECT_EQ(end.error, entry.endError);
                EXPECT_EQ(end.bytes, "");
            }
        });
    }
}

// With no reader, the write fails with ERROR_NO_DATA. written starts at 99 to show that it is
// reset to 0.
TEST(PipeWrites, FailOnceTheReaderIsGone)
{
    Pipe pipe;
    pipe.CloseRead();
    DWORD written = 99;
    EXPECT_FALSE(WriteFile(pipe.write, "x", 1, &written, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_DATA));
    EXPECT_EQ(written, 0u);
}

// 5 MiB + 123 bytes is more than the pipe holds, so the write can finish only while the reader
// thread drains it. The reader's result is final only after CloseWrite ends the stream, which is
// why join comes after it.
TEST(PipeWrites, DeliverEverythingInOrder)
{
    Pipe pipe;
    const std::string bytes = Pattern(5 * Megabyte + 123);
    std::string received;
    std::thread reader([&] { received = ReadToEnd(pipe.read); });
    EXPECT_TRUE(WriteAll(pipe.write, bytes));
    pipe.CloseWrite();
    reader.join();
    // A plain == keeps a mismatch from printing megabytes; only the sizes are printed.
    EXPECT_TRUE(received == bytes) << "received " << received.size() << " bytes of " << bytes.size();
}

// A socket counts as a pipe here. GetNamedPipeInfo must succeed exactly for the pipe types, and
// fail with ERROR_INVALID_FUNCTION for the rest.
TEST(FileTypes, TellPipesFilesAndCharacterDevicesApart)
{
    struct TypeCase {
        const char* what;
        std::function<void(const std::function<void(HANDLE)>&)> with;
        DWORD type;
    };
    const TypeCase cases[] = {
        {"pipe, read end",
         [](const auto& check) {
             Pipe pipe;
             check(pipe.read);
         },
         FILE_TYPE_PIPE},
        {"pipe, write end",
         [](const auto& check) {
             Pipe pipe;
             check(pipe.write);
         },
         FILE_TYPE_PIPE},
        {"socket",
         [](const auto& check) {
             int ends[2];
             ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
             HANDLE socket = win32_layer::AdoptDescriptor(ends[0], false);
             check(socket);
             CloseHandle(socket);
             close(ends[1]);
         },
         FILE_TYPE_PIPE},
        {"disk file",
         [](const auto& check) {
             const std::string path = TemporaryFile("x");
             HANDLE file = OpenFile(path);
             check(file);
             CloseHandle(file);
             unlink(path.c_str());
         },
         FILE_TYPE_DISK},
        {"/dev/null",
         [](const auto& check) {
             HANDLE null = OpenFile("/dev/null");
             check(null);
             CloseHandle(null);
         },
         FILE_TYPE_CHAR},
        {"terminal",
         [](const auto& check) {
             Terminal terminal;
             check(terminal.device);
         },
         FILE_TYPE_CHAR},
    };
    for (const TypeCase& entry : cases) {
        SCOPED_TRACE(entry.what);
        entry.with([&](HANDLE handle) {
            EXPECT_EQ(GetFileType(handle), entry.type);
            // Cleared so that the error checked below can only come from GetNamedPipeInfo.
            SetLastError(0);
            const BOOL isPipe = GetNamedPipeInfo(handle, nullptr, nullptr, nullptr, nullptr);
            EXPECT_EQ(isPipe != FALSE, entry.type == FILE_TYPE_PIPE);
            if (!isPipe) {
                EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FUNCTION));
            }
        });
    }
}

// A value that no handle was created as: both calls must reject it with ERROR_INVALID_HANDLE.
TEST(FileTypes, OfNoHandleAreUnknown)
{
    const HANDLE bogus = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(0x7FFFFFF0));
    EXPECT_EQ(GetFileType(bogus), static_cast<DWORD>(FILE_TYPE_UNKNOWN));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(GetNamedPipeInfo(bogus, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

// The default must be 1 MiB, lowered to the system's pipe-max-size when that is smaller. An
// explicit 65536 must be kept exactly. Both directions report the same size.
TEST(PipeSizes, DefaultIsAMegabyteWithinTheSystemLimit)
{
    std::ifstream limitFile("/proc/sys/fs/pipe-max-size");
    DWORD limit = 0;
    limitFile >> limit;
    struct SizeCase {
        DWORD asked;
        DWORD expected;
    };
    for (const SizeCase entry : {SizeCase{0, std::min(Megabyte, limit)}, SizeCase{65536, 65536}}) {
        Pipe pipe(entry.asked);
        DWORD outSize = 0;
        DWORD inSize = 0;
        ASSERT_TRUE(GetNamedPipeInfo(pipe.read, nullptr, &outSize, &inSize, nullptr));
        EXPECT_EQ(outSize, entry.expected) << "asked for " << entry.asked;
        EXPECT_EQ(inSize, entry.expected) << "asked for " << entry.asked;
    }
}

// A read or write that blocks in a thread of its own, to be cancelled.
struct BlockedCall {
    // The pipe end that the thread reads or writes.
    HANDLE handle = nullptr;
    bool write = false;
    std::string data;
    // Points at data by default. A test may point it at a shared buffer instead, to avoid copying
    // a large picture each round.
    const std::string* source = &data;  // what a write writes
    // Set by the thread and polled by the test thread, hence atomic. It is closed by the test.
    std::atomic<HANDLE> self{nullptr};  // the thread's own OpenThread handle
    // result, error and transferred are written by the thread and read only after the wait shows
    // it has ended.
    BOOL result = TRUE;
    DWORD error = 0;
    DWORD transferred = 0;
};

// Publishes the thread's OpenThread handle before starting the call, so the test can cancel
// through that handle. A read asks for at most 4096 bytes. The error is taken right after the
// call, before anything else can change it.
DWORD WINAPI RunBlockedCall(LPVOID parameter)
{
    auto* call = static_cast<BlockedCall*>(parameter);
    call->self = OpenThread(THREAD_TERMINATE, FALSE, GetCurrentThreadId());
    if (call->write) {
        call->result = WriteFile(call->handle, call->source->data(), static_cast<DWORD>(call->source->size()),
                                 &call->transferred, nullptr);
    } else {
        call->data.resize(4096);
        call->result = ReadFile(call->handle, call->data.data(), 4096, &call->transferred, nullptr);
    }
    call->error = GetLastError();
    return 0;
}

TEST(CancelSynchronousIo, ReleasesABlockedReadOrWrite)
{
    struct CancelCase {
        const char* what;
        bool write;
        bool openedByThread;  // the thread's OpenThread handle, as the relay uses
    };
    const CancelCase cases[] = {
        {"read, CreateThread handle", false, false},
        {"read, OpenThread handle", false, true},
        {"write, CreateThread handle", true, false},
        {"write, OpenThread handle", true, true},
    };
    for (const CancelCase& entry : cases) {
        SCOPED_TRACE(entry.what);
        // A 1 MiB pipe, so the 3 MiB write below must block once the pipe is full.
        Pipe pipe(Megabyte);
        BlockedCall call;
        call.write = entry.write;
        call.handle = entry.write ? pipe.write : pipe.read;
        if (entry.write) {
            call.data = Pattern(3 * Megabyte);  // more than the pipe holds
        }
        HANDLE thread = CreateThread(nullptr, 0, RunBlockedCall, &call, 0, nullptr);
        ASSERT_NE(thread, nullptr);
        // Cancels go either to the CreateThread handle or, once published, to the thread's own
        // OpenThread handle.
        HANDLE target = thread;
        if (entry.openedByThread) {
            // Spins until the thread has published its handle.
            while ((target = call.self.load()) == nullptr) {
                Sleep(1);
            }
        }

        bool signalled = false;
        // Cancels every millisecond until the thread ends. A cancel sent before the thread is
        // inside the call finds nothing and fails with ERROR_NOT_FOUND, so it is tried again.
        // signalled records that at least one cancel succeeded.
        while (WaitForSingleObject(thread, 1) == WAIT_TIMEOUT) {
            if (CancelSynchronousIo(target)) {
                signalled = true;
            } else {
                EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_FOUND));
            }
        }
        EXPECT_TRUE(signalled);
        EXPECT_FALSE(call.result);
        EXPECT_EQ(call.error, static_cast<DWORD>(ERROR_OPERATION_ABORTED));

        // Each read is capped at the bytes still owed, so the drain takes exactly transferred
        // bytes and no more.
        if (entry.write) {
            // Exactly the bytes reported as written are in the pipe.
            EXPECT_LT(call.transferred, call.data.size());
            std::string drained;
            while (drained.size() < call.transferred) {
                const ReadResult piece = Read(pipe.read, call.transferred - static_cast<DWORD>(drained.size()));
                ASSERT_TRUE(piece.ok);
                drained += piece.bytes;
            }
            EXPECT_TRUE(drained == call.data.substr(0, call.transferred));
        } else {
            EXPECT_EQ(call.transferred, 0u);
        }
        // The pipe goes on working, and nothing was lost in it.
        ASSERT_TRUE(WriteAll(pipe.write, "after"));
        EXPECT_EQ(Read(pipe.read).bytes, "after");

        // The OpenThread handle is closed as well, when the thread published one.
        CloseHandle(thread);
        if (call.self.load() != nullptr) {
            CloseHandle(call.self.load());
        }
    }
}

// Bytes waiting in a pipe, seen from its read end.
int BytesWaiting(HANDLE readEnd)
{
    // Reads FIONREAD on the descriptor behind the layer's file object. The ioctl result is not
    // checked, so a failure reads as 0 bytes waiting.
    int waiting = 0;
    ::ioctl(win32_layer::LookupAs<win32_layer::FileObject>(readEnd)->fd, FIONREAD, &waiting);
    return waiting;
}

TEST(CancelSynchronousIo, OneCancelAtAnyMomentReleasesAWriteInProgress)
{
    // A whole picture into a pipe nobody reads: the write moves a pipe's
    // worth, then waits for good. One cancel, sent at a random moment once
    // the write has begun, must release it.
    const std::string picture = Pattern(33177600);
    // A fixed seed, so the 300 rounds use the same delays on every run.
    std::mt19937 random(17);
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE(round);
        Pipe pipe(Megabyte);
        BlockedCall call;
        call.write = true;
        call.handle = pipe.write;
        call.source = &picture;
        HANDLE thread = CreateThread(nullptr, 0, RunBlockedCall, &call, 0, nullptr);
        ASSERT_NE(thread, nullptr);
        // Busy-waits until the first bytes are in the pipe, so the cancel cannot come before the
        // write has started.
        while (BytesWaiting(pipe.read) == 0) {
        }
        // Half at once, as the first bytes land; the rest within 2 ms.
        if (round % 2 == 1) {
            // A delay of 0 to 1999 microseconds.
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 2000));
        }
        // Only one cancel is sent in each round, and it must find the write.
        ASSERT_TRUE(CancelSynchronousIo(thread));
        ASSERT_EQ(WaitForSingleObject(thread, 2000), static_cast<DWORD>(WAIT_OBJECT_0)) << "not released";
        EXPECT_FALSE(call.result);
        EXPECT_EQ(call.error, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
        // Nobody reads the pipe, so the count reported as written must equal what sits in it:
        // every byte reported, and no byte more.
        EXPECT_EQ(call.transferred, static_cast<DWORD>(BytesWaiting(pipe.read)));
        CloseHandle(thread);
        // RunBlockedCall always publishes its handle before the write, so it is there to close.
        CloseHandle(call.self.load());
    }
}

TEST(CancelSynchronousIo, FindsNothingOutsideReadsAndWrites)
{
    // The calling thread is in no read or write, so cancelling it must find nothing and fail with
    // ERROR_NOT_FOUND.
    HANDLE self = OpenThread(THREAD_TERMINATE, FALSE, GetCurrentThreadId());
    ASSERT_NE(self, nullptr);
    EXPECT_FALSE(CancelSynchronousIo(self));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_FOUND));
    // A pending request does not spoil a later read.
    Pipe pipe;
    ASSERT_TRUE(WriteAll(pipe.write, "ok"));
    EXPECT_EQ(Read(pipe.read).bytes, "ok");
    CloseHandle(self);
}

struct ThreadProbe {
    HANDLE gate = nullptr;  // the thread reads one byte from it
    // Written by the thread and polled by the test, hence atomic. It stays 0 if the thread never
    // runs.
    std::atomic<DWORD> seenId{0};
};

// Records its id, then blocks on a one-byte read until the gate is written to.
DWORD WINAPI GatedThread(LPVOID parameter)
{
    auto* probe = static_cast<ThreadProbe*>(parameter);
    probe->seenId = GetCurrentThreadId();
    char byte = 0;
    DWORD got = 0;
    ReadFile(probe->gate, &byte, 1, &got, nullptr);
    return 7;
}

TEST(Threads, CanBeWaitedForAndOpenedByTheirId)
{
    Pipe gate;
    ThreadProbe probe;
    probe.gate = gate.read;
    DWORD id = 0;
    HANDLE thread = CreateThread(nullptr, 0, GatedThread, &probe, 0, &id);
    ASSERT_NE(thread, nullptr);
    EXPECT_NE(id, 0u);
    // The thread is held at the gate, so waits of 0 ms and 20 ms both time out.
    EXPECT_EQ(WaitForSingleObject(thread, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(WaitForSingleObject(thread, 20), static_cast<DWORD>(WAIT_TIMEOUT));
    // The thread must have run far enough to record its id before the two ids are compared.
    while (probe.seenId == 0) {
        Sleep(1);
    }
    EXPECT_EQ(probe.seenId.load(), id);
    HANDLE opened = OpenThread(THREAD_TERMINATE, FALSE, id);
    EXPECT_NE(opened, nullptr);

    // One byte lets the thread's read finish and the thread end. Both the handle from CreateThread
    // and the one from OpenThread must then be signalled.
    ASSERT_TRUE(WriteAll(gate.write, "!"));
    EXPECT_EQ(WaitForSingleObject(thread, INFINITE), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_EQ(WaitForSingleObject(opened, 60000), static_cast<DWORD>(WAIT_OBJECT_0));
    CloseHandle(opened);
    CloseHandle(thread);
}

// A stack size the system can't give is a failed start, never a thread on
// a stack of another size: one past every whole number of pages, and one
// past the address space.
TEST(Threads, AStackSizeThatCannotBeHadFailsTheStart)
{
    ThreadProbe probe;
    // The maximum SIZE_T and half of it: two sizes the existing comment above gives as impossible.
    for (const SIZE_T size : {std::numeric_limits<SIZE_T>::max(), std::numeric_limits<SIZE_T>::max() / 2}) {
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(CreateThread(nullptr, size, GatedThread, &probe, 0, nullptr), nullptr) << size;
        EXPECT_NE(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS)) << size;
    }
    // Still 0, so neither start ran the thread function.
    EXPECT_EQ(probe.seenId.load(), 0u);
}

TEST(Handles, ClosedTwiceIsABug)
{
    Pipe pipe;
    HANDLE handle = pipe.read;
    // Cleared so the Pipe destructor does not close the handle a third time.
    pipe.read = nullptr;
    ASSERT_TRUE(CloseHandle(handle));
#ifdef NDEBUG
    EXPECT_FALSE(CloseHandle(handle));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
#else
    EXPECT_DEATH(CloseHandle(handle), "already closed");
#endif
    // A value that was never a handle just fails.
    EXPECT_FALSE(CloseHandle(reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(0x7FFFFFF0))));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    // A null handle fails the same way.
    EXPECT_FALSE(CloseHandle(nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST(Handles, UsedAfterCloseAreInvalid)
{
    Pipe pipe;
    HANDLE handle = pipe.write;
    // Cleared so the Pipe destructor leaves the closed handle alone.
    pipe.write = nullptr;
    CloseHandle(handle);
    DWORD written = 0;
    // The closed handle is rejected with ERROR_INVALID_HANDLE, not taken as a pipe without a
    // reader.
    EXPECT_FALSE(WriteFile(handle, "x", 1, &written, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    // The read end now has no writer.
    EXPECT_EQ(Read(pipe.read).error, static_cast<DWORD>(ERROR_BROKEN_PIPE));
}

}  // namespace
