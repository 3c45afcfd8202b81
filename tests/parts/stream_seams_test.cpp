// The input pump and the hand-over of the child's input, with the child's
// input a real pipe and standard input, the heap and the close observed or
// scripted through substitute calls.
#include "tests/parts/stream_seams.h"
#include "platform/conventions.h"
#include "streams/streams.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <random>
#include <string>
#include <thread>

using namespace std::chrono_literals;

namespace {

unsigned char StreamByte(std::uint64_t position)
{
    return static_cast<unsigned char>(position * 7 + (position >> 9));
}

// The child's side of its input pipe: reads until the pipe ends, checks that
// the bytes are the stream's, in order, and counts them.
struct ChildReader {
    HANDLE pipe = nullptr;
    std::atomic<bool> paused{false};
    std::uint64_t received = 0;
    bool inOrder = true;
    bool sawEnd = false;

    void Run()
    {
        std::vector<unsigned char> buffer(1 << 14);
        DWORD got = 0;
        for (;;) {
            while (paused.load()) {
                std::this_thread::sleep_for(1ms);
            }
            if (!ReadFile(pipe, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) {
                sawEnd = GetLastError() == ERROR_BROKEN_PIPE;
                break;
            }
            for (DWORD i = 0; i < got; ++i) {
                inOrder = inOrder && buffer[i] == StreamByte(received + i);
            }
            received += got;
        }
        CloseHandle(pipe);
    }
};

// ---- the hand-over --------------------------------------------------------

enum class ChildBehaviour { ReadsOn, StopsReading };

struct HandOverRound {
    std::uint64_t acknowledged = 0;
    bool pumpReleased = false;
};

// The pump writes chunks until its input is taken away; the output relay
// closes the child's input after a random delay, from its own thread.
HandOverRound RunHandOver(ChildBehaviour behaviour, std::chrono::microseconds closeAfter, ChildReader& child,
                          std::mt19937& random)
{
    HANDLE writeEnd = nullptr;
    EXPECT_TRUE(CreatePipe(&child.pipe, &writeEnd, nullptr, 0));
    seams::Reset();
    seams::Watched = writeEnd;
    child.paused = behaviour == ChildBehaviour::StopsReading;
    std::thread reader([&] { child.Run(); });

    HandOverRound round;
    std::promise<void> writerReady;
    std::promise<void> pumpDone;
    const unsigned seed = static_cast<unsigned>(random());
    std::thread pump([&] {
        BeginChildInput();
        writerReady.set_value();
        std::mt19937 sizes(seed);
        std::vector<unsigned char> chunk(1 << 18);
        std::uint64_t position = 0;
        for (;;) {
            const DWORD size = 1 + static_cast<DWORD>(sizes() % chunk.size());
            for (DWORD i = 0; i < size; ++i) {
                chunk[i] = StreamByte(position + i);
            }
            PieceOfWrite piece;  // in the buffer, as a copied piece is
            piece.buffer = chunk.data();
            piece.capacity = static_cast<DWORD>(chunk.size());
            piece.size = size;
            if (!PassPieceToChildInput(writeEnd, &piece)) {
                break;
            }
            position += size;
            round.acknowledged = position;
        }
        CloseChildInput(writeEnd);
        pumpDone.set_value();
    });
    writerReady.get_future().wait();
    std::thread outputRelay([&] {
        std::this_thread::sleep_for(closeAfter);
        CloseChildInput(writeEnd);
    });

    round.pumpReleased = pumpDone.get_future().wait_for(20s) == std::future_status::ready;
    if (!round.pumpReleased) {
        std::abort();  // a pump stuck for good: nothing sensible is left to check
    }
    outputRelay.join();
    child.paused = false;
    reader.join();
    pump.join();
    return round;
}

TEST(HandOver, ChildInputClosedExactlyOnceNeverDuringAWriteUnderManyTimings)
{
    std::mt19937 random(7);
    for (int i = 0; i < 300; ++i) {
        const ChildBehaviour behaviour = i % 2 == 0 ? ChildBehaviour::ReadsOn : ChildBehaviour::StopsReading;
        const std::chrono::microseconds closeAfter(random() % 3000);
        ChildReader child;
        const HandOverRound round = RunHandOver(behaviour, closeAfter, child, random);
        ASSERT_EQ(seams::Closes.load(), 1) << "round " << i;
        ASSERT_EQ(seams::ClosesDuringWrite.load(), 0) << "round " << i;
        // The child saw its input end, and got every acknowledged byte in
        // order (a write cut short by the release may have added more).
        ASSERT_TRUE(child.sawEnd) << "round " << i;
        ASSERT_TRUE(child.inOrder) << "round " << i;
        ASSERT_GE(child.received, round.acknowledged) << "round " << i;
    }
}

// Without a handle to the writing thread no write could be released: the
// hand-over does not begin, and the set-up step is reported as failed.
TEST(HandOver, BeginsOnlyWithTheWritersHandle)
{
    seams::Reset();
    seams::ErrorIsScripted = true;
    seams::NoErrorBox = L"1";
    seams::SystemText = L"Not enough memory resources are available to process this command.\r\n";
    seams::OpenThreadError = ERROR_NOT_ENOUGH_MEMORY;
    UINT code = 0;
    try {
        BeginChildInput();
    } catch (const seams::Exited& exited) {
        code = exited.code;
    }
    EXPECT_EQ(code, 1u);
    EXPECT_EQ(seams::ErrorText, std::string("OpenThread failed with error 8: Not enough memory resources are "
                                            "available to process this command.") +
                                    TextLineEnd);

    seams::OpenThreadError = 0;
    seams::ErrorText.clear();
    BeginChildInput();
    EXPECT_EQ(seams::ErrorText, "");
    seams::Reset();
}

// ---- the input pump --------------------------------------------------------

struct PumpCase {
    const char* name;
    std::vector<seams::ScriptedRead> reads;  // bytes per read; negative fails
    bool inputIsPipe;
    std::string acks;
    std::uint64_t forwarded;
};

class Pump : public testing::TestWithParam<PumpCase> {};

// Runs the pump on scripted standard input into a real pipe to a child,
// tracing what it does (seams::StartTrace); returns its standard output.
std::string PumpScripted(ChildReader& child, CountedChunks counted = {}, std::string* trace = nullptr)
{
    HANDLE writeEnd = nullptr;
    EXPECT_TRUE(CreatePipe(&child.pipe, &writeEnd, nullptr, 0));
    seams::Watched = writeEnd;
    std::thread reader([&] { child.Run(); });
    BeginChildInput();
    testing::internal::CaptureStdout();
    seams::StartTrace();
    PumpInput(writeEnd, counted);
    const std::string traced = seams::EndTrace();
    std::string acks = testing::internal::GetCapturedStdout();
    reader.join();
    if (trace != nullptr) {
        *trace = traced;
    }
    return acks;
}

TEST_P(Pump, AcknowledgesForwardedAndEmptyReadsOfAPipeOnly)
{
    seams::Reset();
    seams::InputScript = GetParam().reads;
    seams::InputIsPipe = GetParam().inputIsPipe;
    ChildReader child;
    EXPECT_EQ(PumpScripted(child), GetParam().acks);
    EXPECT_EQ(child.received, GetParam().forwarded);
    EXPECT_TRUE(child.sawEnd);
    EXPECT_EQ(seams::Closes.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, Pump,
    testing::Values(
        PumpCase{"one_read", {10, -1}, true, "!", 10},
        PumpCase{"empty_reads_of_a_pipe", {5, 0, 0, 3, -1}, true, "!!!!", 8},
        PumpCase{"empty_read_of_other_input_ends_it", {5, 0, 0, 3, -1}, false, "!", 5},
        PumpCase{"empty_other_input", {0}, false, "", 0}, PumpCase{"failed_first_read", {-1}, true, "", 0},
        // Parts of one write go on as they come; the write's last
        // part earns its only "!".
        PumpCase{"a_write_in_parts", {{4096, true}, {4096, true}, 10, 7, -1}, true, "!!", 8209},
        PumpCase{"a_write_cut_off_by_the_end", {{4096, true}, -1}, true, "", 4096},
        // The end of a write may come with no bytes of its own.
        PumpCase{"a_write_whose_end_comes_alone", {{4096, true}, {4096, true}, 0, 10, -1}, true, "!!", 8202},
        PumpCase{"a_chunk_whose_end_comes_alone", {{InputChunkSize, true}, 0, -1}, true, "!", InputChunkSize},
        // A write longer than a chunk: a "!" per whole chunk and one
        // for the rest, none for nothing.
        PumpCase{
            "a_write_of_a_chunk_and_more", {{20000000, true}, {20000000, true}, 5000000, -1}, true, "!!", 45000000},
        PumpCase{"a_write_of_two_chunks",
                 {{InputChunkSize, true}, InputChunkSize, -1},
                 true,
                 "!!",
                 2 * std::uint64_t{InputChunkSize}}),
    [](const testing::TestParamInfo<PumpCase>& param) { return std::string(param.param.name); });

// A declared chunk size: a "!" right after the write that completes each
// chunk, however the reads cut the input, and one for a forwarded rest. A
// raw picture's size counts the same, but a picture larger than the most
// one "!" stands for gets one per InputChunkSize bytes and one for the rest.
// The trace's words are in seams::StartTrace's comment: "r10:4" asked for
// 10 and got 4, "w4" wrote 4 into the child's input.
struct DeclaredCase {
    const char* name;
    DWORD chunkBytes;
    std::vector<seams::ScriptedRead> reads;  // bytes waiting per read; negative fails
    int writesBeforeFailure;                 // negative: every write goes through
    bool inputIsPipe;
    std::string trace;
    std::uint64_t forwarded;
    bool pictures = false;  // the size is a raw picture's, not a declared one
};

class DeclaredChunks : public testing::TestWithParam<DeclaredCase> {};

TEST_P(DeclaredChunks, OneAckRightAfterEachChunksLastByteIsWritten)
{
    seams::Reset();
    seams::InputScript = GetParam().reads;
    seams::InputIsPipe = GetParam().inputIsPipe;
    seams::WritesBeforeFailure = GetParam().writesBeforeFailure;
    ChildReader child;
    std::string trace;
    const std::string acks = PumpScripted(child, {GetParam().chunkBytes, GetParam().pictures}, &trace);
    EXPECT_EQ(trace, GetParam().trace);
    EXPECT_EQ(acks, std::string(static_cast<std::size_t>(std::count(trace.begin(), trace.end(), '!')), '!'));
    EXPECT_EQ(child.received, GetParam().forwarded);
    EXPECT_TRUE(child.sawEnd);
    EXPECT_EQ(seams::Closes.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, DeclaredChunks,
    testing::Values(
        DeclaredCase{"chunks_cut_anywhere_by_the_reads",
                     10,
                     {4, 3, 8, 5, -1},
                     -1,
                     true,
                     "r10:4 w4 r6:3 w3 r3:3 w3 ! r10:5 w5 r5:5 w5 ! r10:fail",
                     20},
        // Never a read across a chunk's end, though more is waiting.
        DeclaredCase{
            "several_chunks_waiting_at_once", 3, {8, -1}, -1, true, "r3:3 w3 ! r3:3 w3 ! r3:2 w2 r1:fail !", 8},
        DeclaredCase{"a_rest_at_the_end", 10, {10, 4, -1}, -1, true, "r10:10 w10 ! r10:4 w4 r6:fail !", 14},
        DeclaredCase{"no_rest_no_ack_at_the_end", 5, {5, 5, -1}, -1, true, "r5:5 w5 ! r5:5 w5 ! r5:fail", 10},
        DeclaredCase{"one_byte_chunks", 1, {3, -1}, -1, true, "r1:1 w1 ! r1:1 w1 ! r1:1 w1 ! r1:fail", 3},
        // The second chunk's write fails: no "!" for it, none for a rest.
        DeclaredCase{"a_failed_write_into_the_child", 5, {5, 3, 2, -1}, 1, true, "r5:5 w5 ! r5:3 w3:fail", 5},
        // Empty reads count no bytes; from a source that is no pipe they
        // end the input.
        DeclaredCase{"empty_reads_of_a_pipe_earn_nothing",
                     4,
                     {2, 0, 2, 0, -1},
                     -1,
                     true,
                     "r4:2 w2 r2:0 r2:2 w2 ! r4:0 r4:fail",
                     4},
        DeclaredCase{"an_empty_read_of_other_input_ends_it", 4, {2, 0, 2, -1}, -1, false, "r4:2 w2 r2:0 !", 2},
        // A chunk larger than the buffer takes several reads.
        DeclaredCase{"a_chunk_larger_than_the_buffer",
                     InputChunkSize + 5,
                     {InputChunkSize + 5, -1},
                     -1,
                     true,
                     "r33177600:33177600 w33177600 r5:5 w5 ! r33177600:fail",
                     std::uint64_t{InputChunkSize} + 5},
        DeclaredCase{"pictures_counted_as_declared_chunks",
                     6,
                     {4, 3, 8, 2, -1},
                     -1,
                     true,
                     "r6:4 w4 r2:2 w2 ! r6:1 w1 r5:5 w5 ! r6:3 w3 r3:2 w2 r1:fail !",
                     17,
                     true},
        // Two pictures larger than a read, in one write: each in a part of
        // InputChunkSize bytes and its rest.
        DeclaredCase{"pictures_larger_than_a_read",
                     InputChunkSize + 5,
                     {2 * (InputChunkSize + 5), -1},
                     -1,
                     true,
                     "r33177600:33177600 w33177600 ! r5:5 w5 ! r33177600:33177600 w33177600 ! r5:5 w5 ! "
                     "r33177600:fail",
                     2 * (std::uint64_t{InputChunkSize} + 5),
                     true}),
    [](const testing::TestParamInfo<DeclaredCase>& param) { return std::string(param.param.name); });

struct MemoryCase {
    const char* name;
    std::size_t limit;
    DWORD chunk;  // 0: no buffer at all
};

class PumpMemory : public testing::TestWithParam<MemoryCase> {};

TEST_P(PumpMemory, SmallerChunksWhenTheWholeBufferIsRefused)
{
    seams::Reset();
    seams::InputScript = {7, 7, -1};
    seams::AllocationLimit = GetParam().limit;
    ChildReader child;
    const std::string acks = PumpScripted(child);
    seams::AllocationLimit = SIZE_MAX;
    if (GetParam().chunk == 0) {
        EXPECT_TRUE(seams::ReadSizes.empty());
        EXPECT_EQ(acks, "");
        EXPECT_EQ(child.received, 0u);
    } else {
        ASSERT_FALSE(seams::ReadSizes.empty());
        EXPECT_EQ(seams::ReadSizes.front(), GetParam().chunk);
        EXPECT_EQ(acks, "!!");
        EXPECT_EQ(child.received, 14u);
    }
    EXPECT_TRUE(child.sawEnd);
    EXPECT_EQ(seams::Closes.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(Streams, PumpMemory,
                         testing::Values(MemoryCase{"whole_picture", SIZE_MAX, 33177600},
                                         MemoryCase{"half", 20000000, 16588800},
                                         MemoryCase{"a_thirty_second", 1100000, 1036800},
                                         MemoryCase{"the_least", 100000, 65536}, MemoryCase{"none", 0, 0}),
                         [](const testing::TestParamInfo<MemoryCase>& param) { return std::string(param.param.name); });

}  // namespace
