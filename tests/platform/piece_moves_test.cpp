// Pieces taken from a pipe and passed on into another (TakePieceOfWrite,
// PassPieceOn), as the relay's pump moves them: by splice where the system
// takes it, by copying where it refuses, and from splicing to copying in
// the middle of a run. The writer is the test child in lock-step; the
// target is a real pipe that a thread of the test drains.
//
// The system's splice refuses only descriptors it can't splice (a device
// such as /dev/null), which a pipe never is, so this program puts a splice
// of its own before the system's: it passes each call on until the test
// says, then refuses as the system does (EINVAL).
#include "platform/pipe_pieces.h"
#include "platform/posix/layer.h"
#include "tests/platform/child_run.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// The way in (from the source into the layer's own pipe) and the way out
// (from there into the target), counted apart: calls, and those that moved.
struct Way {
    // Calls are refused once this many have moved bytes; -1: none is. Calls
    // that find nothing to move yet don't count: a wait that polls for a
    // cancel makes them as often as it looks, however slow the writer.
    std::atomic<int> refuseFromCall{-1};
    std::atomic<int> calls{0};
    std::atomic<int> moved{0};
    std::atomic<int> refused{0};
};
Way In;
Way Out;
std::atomic<int> SourceFd{-1};
std::atomic<int> AllCalls{0};
std::atomic<int> CallsAtRefusal{-1};  // all calls up to the first refusal

}  // namespace

extern "C" ssize_t splice(int from, loff_t* fromOffset, int into, loff_t* intoOffset, size_t count, unsigned int flags)
{
    Way& way = from == SourceFd.load() ? In : Out;
    ++way.calls;
    const int made = ++AllCalls;
    if (way.refuseFromCall.load() >= 0 && way.moved.load() >= way.refuseFromCall.load()) {
        if (way.refused++ == 0) {
            CallsAtRefusal = made;
        }
        errno = EINVAL;
        return -1;
    }
    const ssize_t moved = syscall(SYS_splice, from, fromOffset, into, intoOffset, count, flags);
    if (moved > 0) {
        ++way.moved;
    }
    return moved;
}

namespace {

char StepByte(std::uint64_t position)
{
    return static_cast<char>(position * 7 + (position >> 12));
}

// What the thread that drains the target has read, and whether in order.
// It reads under `lock`, and only once bytes are there, so that under the
// lock every byte passed on is either counted or still in the pipe.
struct Drained {
    std::mutex lock;
    std::uint64_t bytes = 0;
    bool inOrder = true;
};

void Drain(int targetFd, Drained& drained)
{
    std::vector<char> buffer(1 << 16);
    for (;;) {
        pollfd ready{targetFd, POLLIN, 0};
        if (poll(&ready, 1, -1) < 0) {
            continue;  // interrupted
        }
        std::lock_guard<std::mutex> counting(drained.lock);
        const ssize_t got = read(targetFd, buffer.data(), buffer.size());
        if (got <= 0) {
            return;  // every writer has gone
        }
        for (ssize_t i = 0; i < got; ++i) {
            drained.inOrder = drained.inOrder && buffer[i] == StepByte(drained.bytes + i);
        }
        drained.bytes += static_cast<std::uint64_t>(got);
    }
}

// Bytes that have reached the target's reader: read, or waiting in its pipe.
std::uint64_t Reached(Drained& drained, int targetFd)
{
    std::lock_guard<std::mutex> counting(drained.lock);
    int waiting = 0;
    ioctl(targetFd, FIONREAD, &waiting);
    return drained.bytes + static_cast<std::uint64_t>(waiting);
}

struct Moved {
    std::vector<std::uint64_t> ends;  // the stream's offset at each end
    std::uint64_t bytes = 0;
    bool endsAfterTheirBytes = true;  // every end's bytes had reached the target
    bool inOrder = false;
    DWORD writerExit = 999;
};

// The writer writes `steps` into a pipe; the pieces go on into a second
// pipe. At each end of a write, the test checks what has reached that
// pipe's reader and acknowledges.
Moved MoveThrough(const std::vector<std::wstring>& steps)
{
    SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, nullptr, TRUE};
    HANDLE sourceRead = nullptr;
    HANDLE sourceWrite = nullptr;
    HANDLE acknowledgementsIn = nullptr;
    HANDLE acknowledge = nullptr;
    HANDLE targetRead = nullptr;
    HANDLE targetWrite = nullptr;
    EXPECT_TRUE(CreatePipe(&sourceRead, &sourceWrite, &inheritable, 0));
    EXPECT_TRUE(CreatePipe(&acknowledgementsIn, &acknowledge, &inheritable, 0));
    EXPECT_TRUE(CreatePipe(&targetRead, &targetWrite, nullptr, 0));
    SetHandleInformation(sourceRead, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(acknowledge, HANDLE_FLAG_INHERIT, 0);
    SourceFd = win32_layer::LookupAs<win32_layer::FileObject>(sourceRead)->fd;
    const int targetFd = win32_layer::LookupAs<win32_layer::FileObject>(targetRead)->fd;

    const PROCESS_INFORMATION writer = StartWriter(sourceWrite, acknowledgementsIn, steps);

    Drained drained;
    std::thread drain(Drain, targetFd, std::ref(drained));
    std::vector<char> buffer(33177600);
    PieceOfWrite piece;
    piece.buffer = buffer.data();
    piece.capacity = static_cast<DWORD>(buffer.size());
    Moved moved;
    WriteEnd why = WriteEnd::MayGoOn;
    while (TakePieceOfWrite(sourceRead, &piece, &why)) {
        if (piece.size > 0 && !PassPieceOn(targetWrite, &piece)) {
            ADD_FAILURE() << "a piece was not passed on: error " << GetLastError();
            break;
        }
        moved.bytes += piece.size;
        if (EndsAWrite(why)) {
            moved.ends.push_back(moved.bytes);
            moved.endsAfterTheirBytes = moved.endsAfterTheirBytes && Reached(drained, targetFd) == moved.bytes;
            DWORD written = 0;
            WriteFile(acknowledge, "!", 1, &written, nullptr);
        }
    }
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
    CloseHandle(targetWrite);
    drain.join();
    CloseHandle(targetRead);
    moved.inOrder = drained.inOrder && drained.bytes == moved.bytes;
    WaitForSingleObject(writer.hProcess, INFINITE);
    GetExitCodeProcess(writer.hProcess, &moved.writerExit);
    CloseHandle(writer.hProcess);
    CloseHandle(sourceRead);
    CloseHandle(acknowledge);
    return moved;
}

struct RefusalCase {
    const char* name;
    int refuseInFrom;   // refused on the way in once this many calls moved bytes; -1: never
    int refuseOutFrom;  // ... on the way out
};

void Reset(Way& way, int refuseFromCall)
{
    AllCalls = 0;
    CallsAtRefusal = -1;
    way.refuseFromCall = refuseFromCall;
    way.calls = 0;
    way.moved = 0;
    way.refused = 0;
}

class PieceMoves : public testing::TestWithParam<RefusalCase> {};

// Whole pictures, a whole number of pipes, odd sizes: the target gets every
// byte in order, each write ends where the writer's did and only once its
// bytes are in the target's pipe, however the pieces move. Splice serves
// until it is refused; after a refusal either way, nothing is spliced
// again and the rest is copied.
TEST_P(PieceMoves, EveryByteInOrderAndEachEndAfterItsBytes)
{
    const RefusalCase& refusal = GetParam();
    Reset(In, refusal.refuseInFrom);
    Reset(Out, refusal.refuseOutFrom);
    const Moved moved = MoveThrough(
        {L"w33177600", L"a", L"w1048576", L"a", L"w10", L"a", L"w3149824", L"a", L"w33177600", L"a", L"w4096", L"a"});
    const int firstRefusedIn = refusal.refuseInFrom;
    const int firstRefusedOut = refusal.refuseOutFrom;
    In.refuseFromCall = -1;
    Out.refuseFromCall = -1;
    EXPECT_EQ(moved.writerExit, 0u);
    EXPECT_TRUE(moved.inOrder);
    EXPECT_TRUE(moved.endsAfterTheirBytes);
    EXPECT_EQ(moved.ends, (std::vector<std::uint64_t>{33177600, 34226176, 34226186, 37376010, 70553610, 70557706}));
    if (firstRefusedIn < 0 && firstRefusedOut < 0) {
        // Spliced both ways throughout: a 33,177,600-byte write comes in
        // more than 30 pieces of a pipe of at most 1 MiB.
        EXPECT_EQ(In.refused.load() + Out.refused.load(), 0);
        EXPECT_GE(In.moved.load(), 60);
        EXPECT_GE(Out.moved.load(), In.moved.load());
        return;
    }
    EXPECT_EQ(In.refused.load() + Out.refused.load(), 1);
    EXPECT_EQ(AllCalls.load(), CallsAtRefusal.load());  // none tried after it
    EXPECT_EQ(In.moved.load() > 0, firstRefusedIn != 0);
}

INSTANTIATE_TEST_SUITE_P(Layer, PieceMoves,
                         testing::Values(RefusalCase{"spliced", -1, -1}, RefusalCase{"refused_from_the_first", 0, -1},
                                         RefusalCase{"refused_on_the_way_in_midway", 20, -1},
                                         RefusalCase{"refused_on_the_way_out_midway", -1, 20}),
                         [](const testing::TestParamInfo<RefusalCase>& param) { return param.param.name; });

// TakePiece, the pump's way for a declared chunk size, copies where the
// system refuses the splice, and from then on without trying again.
TEST(TakePieces, CopiedOnceTheSpliceIsRefused)
{
    HANDLE sourceRead = nullptr;
    HANDLE sourceWrite = nullptr;
    ASSERT_TRUE(CreatePipe(&sourceRead, &sourceWrite, nullptr, 0));
    SourceFd = win32_layer::LookupAs<win32_layer::FileObject>(sourceRead)->fd;
    Reset(In, 0);
    std::vector<char> buffer(1 << 20);
    PieceOfWrite piece;
    piece.buffer = buffer.data();
    piece.capacity = static_cast<DWORD>(buffer.size());
    DWORD written = 0;
    for (const std::string bytes : {"first", "second"}) {
        SCOPED_TRACE(bytes);
        ASSERT_TRUE(WriteFile(sourceWrite, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
        ASSERT_TRUE(TakePiece(sourceRead, &piece));
        EXPECT_EQ(piece.heldInPipe, -1);
        EXPECT_TRUE(piece.copyOnly);
        EXPECT_EQ(std::string(buffer.data(), piece.size), bytes);
        EXPECT_EQ(In.calls.load(), 1);  // the refused one alone
    }
    In.refuseFromCall = -1;
    CloseHandle(sourceRead);
    CloseHandle(sourceWrite);
}

// A piece that can't move: the source has none yet, or the target is full
// or has lost its reader, as the relay's pump meets them when the child
// stops reading or ends.
enum class Stuck { TakeFromEmptySource, TakeWriteFromEmptySource, PassIntoFullTarget, PassIntoTargetWithoutReader };

struct StuckCase {
    const char* name;
    Stuck stuck;
    bool cancelled;  // released by CancelSynchronousIo; otherwise it fails by itself
    DWORD error;
};

struct StuckCall {
    HANDLE source = nullptr;
    HANDLE target = nullptr;
    PieceOfWrite* piece = nullptr;
    Stuck stuck = Stuck::TakeFromEmptySource;
    BOOL result = TRUE;
    DWORD error = 0;
};

DWORD WINAPI RunStuckCall(LPVOID parameter)
{
    auto* call = static_cast<StuckCall*>(parameter);
    WriteEnd why = WriteEnd::MayGoOn;
    switch (call->stuck) {
    case Stuck::TakeFromEmptySource:
        call->result = TakePiece(call->source, call->piece);
        break;
    case Stuck::TakeWriteFromEmptySource:
        call->result = TakePieceOfWrite(call->source, call->piece, &why);
        break;
    case Stuck::PassIntoFullTarget:
    case Stuck::PassIntoTargetWithoutReader:
        call->result = PassPieceOn(call->target, call->piece);
        break;
    }
    call->error = GetLastError();
    return 0;
}

class StuckPieces : public testing::TestWithParam<StuckCase> {};

TEST_P(StuckPieces, EndAsReadsAndWritesEnd)
{
    In.refuseFromCall = -1;
    Out.refuseFromCall = -1;
    const bool passing =
        GetParam().stuck == Stuck::PassIntoFullTarget || GetParam().stuck == Stuck::PassIntoTargetWithoutReader;
    HANDLE sourceRead = nullptr;
    HANDLE sourceWrite = nullptr;
    HANDLE targetRead = nullptr;
    HANDLE targetWrite = nullptr;
    ASSERT_TRUE(CreatePipe(&sourceRead, &sourceWrite, nullptr, 0));
    ASSERT_TRUE(CreatePipe(&targetRead, &targetWrite, nullptr, 0));
    SourceFd = win32_layer::LookupAs<win32_layer::FileObject>(sourceRead)->fd;
    std::vector<char> buffer(1 << 20);
    PieceOfWrite piece;
    piece.buffer = buffer.data();
    piece.capacity = static_cast<DWORD>(buffer.size());
    DWORD written = 0;
    if (passing) {
        // A piece held in the layer's pipe, without a copy.
        ASSERT_TRUE(WriteFile(sourceWrite, buffer.data(), 4096, &written, nullptr));
        ASSERT_TRUE(TakePiece(sourceRead, &piece));
        ASSERT_EQ(piece.size, 4096u);
        ASSERT_GE(piece.heldInPipe, 0);
    }
    if (GetParam().stuck == Stuck::PassIntoFullTarget) {
        DWORD targetSize = 0;
        ASSERT_TRUE(GetNamedPipeInfo(targetWrite, nullptr, &targetSize, nullptr, nullptr));
        const std::vector<char> filling(targetSize);
        ASSERT_TRUE(WriteFile(targetWrite, filling.data(), targetSize, &written, nullptr));
    }
    if (GetParam().stuck == Stuck::PassIntoTargetWithoutReader) {
        CloseHandle(targetRead);
        targetRead = nullptr;
    }

    StuckCall call;
    call.source = sourceRead;
    call.target = targetWrite;
    call.piece = &piece;
    call.stuck = GetParam().stuck;
    HANDLE thread = CreateThread(nullptr, 0, RunStuckCall, &call, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    if (GetParam().cancelled) {
        while (WaitForSingleObject(thread, 1) == WAIT_TIMEOUT) {
            CancelSynchronousIo(thread);
        }
    }
    ASSERT_EQ(WaitForSingleObject(thread, INFINITE), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_FALSE(call.result);
    EXPECT_EQ(call.error, GetParam().error);
    if (!passing) {
        // Nothing was taken: a later piece is the writer's next bytes, whole.
        EXPECT_EQ(piece.size, 0u);
        ASSERT_TRUE(WriteFile(sourceWrite, "after", 5, &written, nullptr));
        ASSERT_TRUE(TakePiece(sourceRead, &piece));
        ASSERT_EQ(piece.size, 5u);
        ASSERT_TRUE(PassPieceOn(targetWrite, &piece));
        char after[5] = {};
        DWORD got = 0;
        ASSERT_TRUE(ReadFile(targetRead, after, 5, &got, nullptr));
        EXPECT_EQ(std::string(after, got), "after");
    }
    CloseHandle(thread);
    for (HANDLE handle : {sourceRead, sourceWrite, targetRead, targetWrite}) {
        if (handle != nullptr) {
            CloseHandle(handle);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Layer, StuckPieces,
    testing::Values(
        StuckCase{"take_cancelled", Stuck::TakeFromEmptySource, true, ERROR_OPERATION_ABORTED},
        StuckCase{"take_of_a_write_cancelled", Stuck::TakeWriteFromEmptySource, true, ERROR_OPERATION_ABORTED},
        StuckCase{"pass_into_a_full_target_cancelled", Stuck::PassIntoFullTarget, true, ERROR_OPERATION_ABORTED},
        StuckCase{"pass_into_a_target_without_reader", Stuck::PassIntoTargetWithoutReader, false, ERROR_NO_DATA}),
    [](const testing::TestParamInfo<StuckCase>& param) { return param.param.name; });

}  // namespace
