// The relay as a whole, as its controller and its child see it: a real
// relay process, the stand-in child as its encoder, real pipes.
#include "tests/program/relay_harness.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <iterator>
#include <memory>
#include <thread>

namespace {

const std::size_t ChunkSize = 33177600;
// Runs of each owed "!" case: a relay under Wine takes far longer to start.
#ifdef _WIN32
const int OwedAckRuns = 15;
#else
const int OwedAckRuns = 60;
#endif

bool OnlyAcks(const std::string& output)
{
    return output.find_first_not_of('!') == std::string::npos;
}

std::string InterleavedWrites(std::size_t outBytes, std::size_t errBytes, int rounds)
{
    std::string expected;
    for (int round = 0; round < rounds; ++round) {
        expected += PatternBytes(outBytes, std::uint64_t(round) * outBytes, 1);
        expected += PatternBytes(errBytes, std::uint64_t(round) * errBytes, 2);
    }
    return expected;
}

// ---- exit codes ----------------------------------------------------------

class ExitCodes : public testing::TestWithParam<DWORD> {};

TEST_P(ExitCodes, ChildCodeArrivesWhole)
{
    const RelayResult run = RunRelay({L"exit", std::to_wstring(GetParam())});
    ASSERT_TRUE(run.ended);
    EXPECT_EQ(run.exitCode, AsSeen(GetParam()));
    EXPECT_EQ(run.output, "");
}

// Small codes by their decimal value, the others in hex as statuses are written.
std::string CodeName(const testing::TestParamInfo<DWORD>& info)
{
    if (info.param < 0x10000) {
        return "code_" + std::to_string(info.param);
    }
    char hex[24];
    std::snprintf(hex, sizeof hex, "code_0x%08lX", static_cast<unsigned long>(info.param));
    return hex;
}

INSTANTIATE_TEST_SUITE_P(Relay, ExitCodes, testing::Values(0u, 1u, 255u, 256u, 259u, 0x12345678u, 0xC0000005u),
                         CodeName);

// ---- arguments -----------------------------------------------------------

class ArgumentRoundTrip : public testing::TestWithParam<std::vector<std::wstring>> {};

// Names the lists below, in their order.
std::string ArgumentListName(const testing::TestParamInfo<std::vector<std::wstring>>& info)
{
    static const char* const names[] = {"none",   "one_empty",   "three_empty", "encoder_options", "control_characters",
                                        "quotes", "backslashes", "beyond_ascii"};
    return info.index < std::size(names) ? std::string(names[info.index]) : "list_" + std::to_string(info.index);
}

TEST_P(ArgumentRoundTrip, ChildGetsExactlyTheRelaysArguments)
{
    std::vector<std::wstring> arguments = {L"args"};
    arguments.insert(arguments.end(), GetParam().begin(), GetParam().end());
    const RelayResult run = RunRelay(arguments);
    ASSERT_TRUE(run.ended);
    EXPECT_EQ(run.exitCode, 0u);
    EXPECT_EQ(ParseArgumentDump(run.error), GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    Relay, ArgumentRoundTrip,
    testing::Values(std::vector<std::wstring>{}, std::vector<std::wstring>{L""},
                    std::vector<std::wstring>{L"", L"", L""},
                    std::vector<std::wstring>{L"-i", L"-", L"-f", L"rawvideo", L"out file.mp4"},
                    std::vector<std::wstring>{L"a\tb", L"c\nd", L"e\vf", L"g\rh", L"\f"},
                    std::vector<std::wstring>{L"\"", L"\"\"", L"a\"b\"c", L"\\\"", L"\\\\\"x"},
                    std::vector<std::wstring>{L"C:\\dir\\", L"C:\\my dir\\", L"end\\\\", L"a\\\\ b", L"\\\\\\"},
                    std::vector<std::wstring>{L"é", L"日本語 テキスト", L"\U0001F600 \U00010348", L"\"\U0001F600\\"}),
    ArgumentListName);

// The child's command line may be as long as the platform launches, and no
// longer: one past the limit is refused and reported, never started cut.
// Each raw \" reaches the relay as a lone quote, which it passes on as
// "\"" : so the child's line outgrows the relay's own.
class CommandLineLimit : public testing::TestWithParam<std::size_t> {};

TEST_P(CommandLineLimit, LaunchedWholeOrRefused)
{
    const std::size_t quotes = 6000;
    const std::size_t childLength = GetParam();
    // "ffmpeg.exe args " ("ffmpeg args " on Linux) and 5 characters for
    // each quote, a space after each.
    const std::size_t padding = childLength - (EncoderName + L" args ").size() - 5 * quotes - 1;
    RelayOptions options;
    options.rawArguments = std::wstring(padding, L'x') + L" ";
    for (std::size_t i = 0; i < quotes; ++i) {
        options.rawArguments += L"\\\" ";
    }
    RelayProcess relay({L"args"}, options);
    ASSERT_TRUE(relay.Started());
    relay.CloseInput();
    ASSERT_TRUE(relay.AwaitExit(60s));
    const std::vector<std::wstring> received = ParseArgumentDump(relay.Error());
    if (childLength < 32767) {
        EXPECT_EQ(relay.ExitCode(), 0u);
        ASSERT_EQ(received.size(), quotes + 1);
        EXPECT_EQ(received.front(), std::wstring(padding, L'x'));
        EXPECT_EQ(received.back(), L"\"");
    } else {
        EXPECT_EQ(relay.ExitCode(), 1u);
        EXPECT_EQ(received.size(), 0u);
        EXPECT_EQ(relay.Output(), "");
        EXPECT_EQ(relay.Error(), ReportLine(L"CreateProcess", ERROR_FILENAME_EXCED_RANGE,
                                            "7: Argument list too long (a command line of " +
                                                std::to_string(childLength) + " characters; at most 32766)"));
    }
}

INSTANTIATE_TEST_SUITE_P(Arguments, CommandLineLimit, testing::Values(32766u, 32767u, 40000u),
                         [](const testing::TestParamInfo<std::size_t>& param) {
                             return "length_" + std::to_string(param.param);
                         });

// ---- the acknowledgement protocol ----------------------------------------

TEST(Protocol, OneAckForASmallWriteAndItsBytesReachTheChild)
{
    RelayProcess relay({L"sum"});
    ASSERT_TRUE(relay.Started());
    const std::string chunk = PatternBytes(10, 0, 7);
    ASSERT_TRUE(relay.Write(chunk));
    ASSERT_TRUE(relay.AwaitOutput(1, 20s));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(relay.Output(), "!");
    relay.CloseInput();
    ASSERT_TRUE(relay.AwaitExit(30s));
    // The end of the input gets no acknowledgement.
    EXPECT_EQ(relay.Output(), "!");
    EXPECT_EQ(relay.Error(), SumLine(chunk));
    EXPECT_EQ(relay.ExitCode(), 0u);
}

TEST(Protocol, EachWriteIsAcknowledgedBeforeTheNext)
{
    RelayProcess relay({L"sum"});
    ASSERT_TRUE(relay.Started());
    std::string sent;
    for (std::size_t round = 1; round <= 5; ++round) {
        const std::string chunk = PatternBytes(1000 * round, sent.size(), 3);
        ASSERT_TRUE(relay.Write(chunk));
        sent += chunk;
        ASSERT_TRUE(relay.AwaitOutput(round, 20s)) << "round " << round;
    }
    relay.CloseInput();
    ASSERT_TRUE(relay.AwaitExit(30s));
    EXPECT_EQ(relay.Output(), "!!!!!");
    EXPECT_EQ(relay.Error(), SumLine(sent));
}

TEST(Protocol, MoreThanAChunkArrivesWholeAndInOrder)
{
    const std::string input = PatternBytes(2 * ChunkSize + 12345, 0, 9);
    const RelayResult run = RunRelay({L"sum"}, input, {}, 180s);
    ASSERT_TRUE(run.ended);
    EXPECT_EQ(run.exitCode, 0u);
    EXPECT_EQ(run.error, SumLine(input));
    EXPECT_GE(run.output.size(), 3u);
    EXPECT_TRUE(OnlyAcks(run.output)) << run.output.substr(0, 80);
}

TEST(Protocol, EmptyInputGivesNoAckAndClosesTheChildsInput)
{
    const RelayResult run = RunRelay({L"sum", L"6"});
    ASSERT_TRUE(run.ended);
    EXPECT_EQ(run.exitCode, 6u);
    EXPECT_EQ(run.output, "");
    EXPECT_EQ(run.error, SumLine(""));
}

#ifdef _WIN32
// A controller in lock-step on pipes of its own, as a Windows controller
// has: each chunk in one write, then its "!" awaited (one per 33,177,600
// bytes and one for the rest). A Windows pipe hands a write over whole, so
// the count is exact. Linux pipes hand a large write over in pieces; the
// Linux lock-step controllers are tests/program/lockstep_test.py.
class LockStep : public testing::TestWithParam<std::size_t> {};

TEST_P(LockStep, EachChunkEarnsItsAcknowledgementsAndArrivesWhole)
{
    const std::size_t size = GetParam();
    const std::size_t acksPerChunk = (size + ChunkSize - 1) / ChunkSize;
    const std::size_t chunks = 3;
    const std::string stream = PatternBytes(chunks * size, 0, 11);
    RelayProcess relay({L"sum"});
    ASSERT_TRUE(relay.Started());
    for (std::size_t chunk = 0; chunk < chunks; ++chunk) {
        ASSERT_TRUE(relay.Write(stream.substr(chunk * size, size))) << "chunk " << chunk;
        ASSERT_TRUE(relay.AwaitOutput((chunk + 1) * acksPerChunk, 60s)) << "chunk " << chunk;
    }
    relay.CloseInput();
    ASSERT_TRUE(relay.AwaitExit(60s));
    EXPECT_EQ(relay.ExitCode(), 0u);
    EXPECT_EQ(relay.Output(), std::string(chunks * acksPerChunk, '!'));
    EXPECT_EQ(relay.Error(), SumLine(stream));
}

INSTANTIATE_TEST_SUITE_P(Protocol, LockStep, testing::Values(10u, 4096u, 65537u, 1048576u, ChunkSize, 40000000u),
                         [](const testing::TestParamInfo<std::size_t>& param) {
                             return "bytes_" + std::to_string(param.param);
                         });
#endif

// ---- a declared chunk size -----------------------------------------------

RelayOptions DeclaringChunkBytes(const std::string& value)
{
    RelayOptions options;
    options.environment = {{"FFRELAY_CHUNK_BYTES", value}};
    return options;
}

struct ChunkBytesValue {
    const char* name;
    std::string value;
    std::string acks;  // for 20 bytes in one write; empty: refused
};

class DeclaredChunkBytes : public testing::TestWithParam<ChunkBytesValue> {};

// A whole number from 1 to 4,294,967,295 in decimal digits, or the relay
// refuses to start: exit code 1, the report naming the variable, and no
// encoder started (it would have exited with 7 and reported its input).
TEST_P(DeclaredChunkBytes, WholeNumbersInRangeOnlyAnyOtherIsReportedBeforeTheEncoderStarts)
{
    const std::string input = PatternBytes(20, 0, 5);
    const RelayResult run = RunRelay({L"sum", L"7"}, input, DeclaringChunkBytes(GetParam().value));
    ASSERT_TRUE(run.ended);
    if (!GetParam().acks.empty()) {
        EXPECT_EQ(run.exitCode, 7u);
        EXPECT_EQ(run.output, GetParam().acks);
        EXPECT_EQ(run.error, SumLine(input));
        return;
    }
    EXPECT_EQ(run.exitCode, 1u);
    EXPECT_EQ(run.output, "");
    EXPECT_EQ(run.error, ReportLine(L"FFRELAY_CHUNK_BYTES", ERROR_INVALID_DATA,
                                    "22: Invalid argument (FFRELAY_CHUNK_BYTES=\"" + GetParam().value +
                                        "\"; a whole number from 1 to 4294967295)"));
}

INSTANTIATE_TEST_SUITE_P(
    Protocol, DeclaredChunkBytes,
    testing::Values(ChunkBytesValue{"zero", "0", ""}, ChunkBytesValue{"past_32_bits", "4294967296", ""},
                    ChunkBytesValue{"negative", "-1", ""}, ChunkBytesValue{"with_a_plus", "+5", ""},
                    ChunkBytesValue{"with_a_space", " 5", ""}, ChunkBytesValue{"with_a_unit", "5x", ""},
                    ChunkBytesValue{"in_hex", "0x10", ""}, ChunkBytesValue{"empty", "", ""},
                    // Two chunks of 7 and the rest of 6.
                    ChunkBytesValue{"leading_zeros", "007", "!!!"}, ChunkBytesValue{"the_largest", "4294967295", "!"}),
    [](const testing::TestParamInfo<ChunkBytesValue>& param) { return std::string(param.param.name); });

// Cut at 1 byte, a seventh and a half: up to four uneven pieces.
std::vector<std::size_t> UnevenPieces(std::size_t size)
{
    std::vector<std::size_t> pieces;
    std::size_t done = 0;
    for (const std::size_t cut : {std::size_t{1}, size / 7, size / 2, size}) {
        if (cut > done) {
            pieces.push_back(cut - done);
            done = cut;
        }
    }
    return pieces;
}

class DeclaredLockStep : public testing::TestWithParam<std::size_t> {};

// A controller that declares its chunk size writes each chunk in several
// calls of uneven sizes, pausing between some, and then waits for the
// chunk's "!": exactly one, only once the chunk's last piece is written;
// a shorter rest at the end gets one too. Every byte reaches the child, in
// order.
TEST_P(DeclaredLockStep, OneAckPerChunkWrittenInPieces)
{
    const std::size_t size = GetParam();
    const std::size_t chunks = 3;
    const std::size_t rest = size / 3 + 1;
    const std::string stream = PatternBytes(chunks * size + rest, 0, 13);
    RelayProcess relay({L"sum"}, DeclaringChunkBytes(std::to_string(size)));
    ASSERT_TRUE(relay.Started());
    std::size_t sent = 0;
    for (std::size_t chunk = 0; chunk < chunks; ++chunk) {
        const std::vector<std::size_t> pieces = UnevenPieces(size);
        for (std::size_t piece = 0; piece < pieces.size(); ++piece) {
            if (piece + 1 == pieces.size()) {
                std::this_thread::sleep_for(20ms);
                ASSERT_EQ(relay.Output().size(), chunk) << "a \"!\" before chunk " << chunk << " was whole";
            }
            ASSERT_TRUE(relay.Write(stream.substr(sent, pieces[piece]))) << "chunk " << chunk;
            sent += pieces[piece];
            if (piece == 0) {
                std::this_thread::sleep_for(20ms);
            }
        }
        ASSERT_TRUE(relay.AwaitOutput(chunk + 1, 60s)) << "chunk " << chunk;
    }
    ASSERT_TRUE(relay.Write(stream.substr(sent)));
    relay.CloseInput();
    ASSERT_TRUE(relay.AwaitExit(60s));
    EXPECT_EQ(relay.ExitCode(), 0u);
    EXPECT_EQ(relay.Output(), std::string(chunks + 1, '!'));
    EXPECT_EQ(relay.Error(), SumLine(stream));
}

INSTANTIATE_TEST_SUITE_P(Protocol, DeclaredLockStep,
                         testing::Values(10u, 4096u, 65537u, 1048579u, ChunkSize, 40000000u),
                         [](const testing::TestParamInfo<std::size_t>& param) {
                             return "bytes_" + std::to_string(param.param);
                         });

// ---- the output path -----------------------------------------------------

TEST(Output, LargeOutputArrivesWholeOnStandardError)
{
    const RelayResult run = RunRelay({L"write", L"1000000", L"0", L"1"});
    ASSERT_TRUE(run.ended);
    EXPECT_EQ(run.exitCode, 0u);
    EXPECT_EQ(run.output, "");
    EXPECT_TRUE(run.error == InterleavedWrites(1000000, 0, 1)) << run.error.size() << " bytes";
}

TEST(Output, BothStreamsInterleavedAsWritten)
{
    const RelayResult run = RunRelay({L"write", L"3000", L"5000", L"6"});
    ASSERT_TRUE(run.ended);
    EXPECT_EQ(run.output, "");
    EXPECT_TRUE(run.error == InterleavedWrites(3000, 5000, 6)) << run.error.size() << " bytes";
}

// A disk file as standard error, as a controller may give one instead of
// draining a pipe: every byte, in order, and the child's code.
TEST(Output, DiskFileAsStandardErrorGetsEveryByte)
{
    RelayOptions options;
    options.error = StreamSetup::File;
    const RelayResult run = RunRelay({L"write", L"60000", L"8", L"3", L"23"}, {}, options);
    ASSERT_TRUE(run.ended);
    EXPECT_EQ(run.exitCode, 23u);
    EXPECT_EQ(run.output, "");
    EXPECT_TRUE(run.error == InterleavedWrites(60000, 8, 3)) << run.error.size() << " bytes";
}

// A controller that closes the relay's input and waits before it reads
// standard error, as many do, reads the encoder's last lines then. The
// child writes N bytes to its output and 8 to its error and ends at once,
// before the reader has begun; the cases of one timing run side by side.
struct ReaderTiming {
    std::string name;
    std::chrono::milliseconds firstReadAfter;
    bool pastTheDrainLimit;
};

std::ostream& operator<<(std::ostream& out, const ReaderTiming& timing)
{
    return out << timing.name;
}

// The relay waits for a reader up to 10 s after the encoder has ended.
const auto PastTheDrainLimit = 12s;
// What a pipe of the default size holds (Wine's, measured; one page).
const std::size_t DefaultPipeHolds = 4096;
const DWORD PipeForTheWholeOutput = 1 << 20;

class LateReader : public testing::TestWithParam<ReaderTiming> {};

TEST_P(LateReader, GetsTheEncodersLastOutput)
{
    struct Case {
        std::size_t outBytes;
        DWORD errorPipeSize;
        std::unique_ptr<RelayProcess> relay;
    };
    std::vector<Case> cases;
    for (const std::size_t outBytes : {1000, 5000, 8000, 60000}) {
        cases.push_back({outBytes, 0, nullptr});
        if (GetParam().pastTheDrainLimit) {
            // Past the limit the relay has ended, and only what its pipe
            // holds is left: a controller that reads that late sizes it so.
            cases.push_back({outBytes, PipeForTheWholeOutput, nullptr});
        }
    }
    // Started one at a time: a launch inherits every inheritable handle,
    // those of a neighbour's pipes too.
    for (Case& each : cases) {
        RelayOptions options;
        options.errorFirstReadAfter = GetParam().firstReadAfter;
        options.errorPipeSize = each.errorPipeSize;
        each.relay = std::make_unique<RelayProcess>(
            std::vector<std::wstring>{L"write", std::to_wstring(each.outBytes), L"8", L"1", L"23"}, options);
        each.relay->CloseInput();
    }
    for (Case& each : cases) {
        SCOPED_TRACE(testing::Message() << each.outBytes << " + 8 bytes, standard error's pipe of "
                                        << (each.errorPipeSize == 0 ? "the default size" : "1 MiB"));
        ASSERT_TRUE(each.relay->Started());
        ASSERT_TRUE(each.relay->AwaitExit(60s));
        EXPECT_EQ(each.relay->ExitCode(), 23u);
        EXPECT_EQ(each.relay->Output(), "");
        const std::string expected = InterleavedWrites(each.outBytes, 8, 1);
        const std::string error = each.relay->Error();
        if (GetParam().pastTheDrainLimit && each.errorPipeSize == 0) {
            // The relay no longer waits: what the pipe took arrives.
            EXPECT_GE(error.size(), std::min(expected.size(), DefaultPipeHolds));
            EXPECT_TRUE(expected.compare(0, error.size(), error) == 0) << "not the first bytes written";
        } else {
            EXPECT_TRUE(error == expected) << error.size() << " of " << expected.size() << " bytes";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Output, LateReader,
                         testing::Values(ReaderTiming{"at_once", 0ms, false},
                                         ReaderTiming{"four_seconds_late", 4000ms, false},
                                         ReaderTiming{"past_the_drain_limit", PastTheDrainLimit, true}),
                         [](const testing::TestParamInfo<ReaderTiming>& param) { return param.param.name; });

// ---- faults --------------------------------------------------------------

TEST(Faults, ChildThatExitsWithoutReadingEndsTheRelayWithItsCode)
{
    const RelayResult run = RunRelay({L"exit", L"3"}, PatternBytes(3 * ChunkSize, 0, 1));
    ASSERT_TRUE(run.ended);
    EXPECT_EQ(run.exitCode, 3u);
    EXPECT_TRUE(OnlyAcks(run.output));
}

// The child stops its output but reads on: it must see the end of its input,
// and the relay must end with it though the controller's input stays open.
TEST(Faults, ChildThatClosesItsOutputEndsTheRelayWhileInputStaysOpen)
{
    RelayProcess relay({L"closeout", L"42"});
    ASSERT_TRUE(relay.Started());
    relay.Write(PatternBytes(1000, 0, 1));
    ASSERT_TRUE(relay.AwaitExit(30s));
    EXPECT_EQ(relay.ExitCode(), 42u);
    EXPECT_TRUE(OnlyAcks(relay.Output()));
}

TEST(Faults, ChildThatEndsWhileTheControllerIsSilentEndsTheRelay)
{
    RelayProcess relay({L"sleep", L"200", L"9"});
    ASSERT_TRUE(relay.Started());
    ASSERT_TRUE(relay.AwaitExit(30s));
    EXPECT_EQ(relay.ExitCode(), 9u);
    EXPECT_EQ(relay.Output(), "");
}

// The encoder takes one chunk and exits with 7 while its controller waits
// for that chunk's "!". The chunk went into the encoder's input, so its "!"
// is owed: every run gets it, then the end of standard output, then the
// code, however the end of the encoder races the "!". The controller either
// waits at once or works (spins) 20 ms between its write and its wait; a
// writer seen busy keeps a Linux relay from settling the chunk until the
// encoder is long gone. Per write, declared size and raw pictures (one per
// chunk, on Linux counted by the arguments; on Windows a read is a write).
struct OwedAck {
    const char* name;
    std::vector<std::wstring> encoderArguments;  // after the stand-in's script
    const char* declaredChunkBytes;              // null: none declared
    std::chrono::milliseconds work;
};

void PrintTo(const OwedAck& owed, std::ostream* out)
{
    *out << owed.name;
}

class OwedAcknowledgement : public testing::TestWithParam<OwedAck> {};

void Spin(std::chrono::milliseconds span)
{
    const auto until = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < until) {
    }
}

TEST_P(OwedAcknowledgement, ComesBeforeTheRelayEndsWithTheEncodersCode)
{
    const OwedAck& owed = GetParam();
    std::vector<std::wstring> arguments = {L"script", L"read:1000", L"exit:7"};
    arguments.insert(arguments.end(), owed.encoderArguments.begin(), owed.encoderArguments.end());
    RelayOptions options;
    if (owed.declaredChunkBytes != nullptr) {
        options.environment = {{"FFRELAY_CHUNK_BYTES", owed.declaredChunkBytes}};
    }
    const int runs = OwedAckRuns;
    int missing = 0;
    for (int run = 0; run < runs; ++run) {
        RelayProcess relay(arguments, options);
        ASSERT_TRUE(relay.Started());
        ASSERT_TRUE(relay.Write(PatternBytes(1000, 0, 5)));
        Spin(owed.work);
        // The "!" first, and only then the end of the output and the code.
        const bool acknowledged = relay.AwaitOutput(1, 30s);
        ASSERT_TRUE(relay.AwaitExit(30s));
        EXPECT_EQ(relay.ExitCode(), 7u) << "run " << run;
        EXPECT_EQ(relay.Output(), acknowledged ? "!" : "") << "run " << run;
        missing += acknowledged ? 0 : 1;
    }
    EXPECT_EQ(missing, 0) << "of " << runs << " runs";
}

const std::vector<std::wstring> OnePicturePer1000Bytes = {L"-f", L"rawvideo", L"-pix_fmt", L"gray",
                                                          L"-s", L"40x25",    L"-i",       L"-"};

INSTANTIATE_TEST_SUITE_P(Faults, OwedAcknowledgement,
                         testing::Values(OwedAck{"per_write", {}, nullptr, 0ms},
                                         OwedAck{"per_write_after_work", {}, nullptr, 20ms},
                                         OwedAck{"declared_size", {}, "1000", 0ms},
                                         OwedAck{"declared_size_after_work", {}, "1000", 20ms},
                                         OwedAck{"raw_pictures", OnePicturePer1000Bytes, nullptr, 0ms},
                                         OwedAck{"raw_pictures_after_work", OnePicturePer1000Bytes, nullptr, 20ms}),
                         [](const testing::TestParamInfo<OwedAck>& param) { return std::string(param.param.name); });

std::string StreamSetupName(const testing::TestParamInfo<StreamSetup>& info)
{
    switch (info.param) {
    case StreamSetup::Pipe:
        return "pipe";
    case StreamSetup::Broken:
        return "broken";
    case StreamSetup::Absent:
        return "absent";
    case StreamSetup::File:
        return "file";
    case StreamSetup::NullDevice:
        return "null_device";
    }
    return "setup_" + std::to_string(info.index);
}

// Standard error gone: the copy stops and the child's writes fail rather
// than block, so the relay still ends with the child's code.
class LostStandardError : public testing::TestWithParam<StreamSetup> {};

TEST_P(LostStandardError, CopyStopsAndTheChildsWritesFail)
{
    RelayOptions options;
    options.error = GetParam();
    const RelayResult run = RunRelay({L"write", L"100000", L"100000", L"20"}, {}, options);
    ASSERT_TRUE(run.ended);
    EXPECT_EQ(run.exitCode, 0u);
    EXPECT_EQ(run.output, "");
}

INSTANTIATE_TEST_SUITE_P(Faults, LostStandardError, testing::Values(StreamSetup::Broken, StreamSetup::Absent),
                         StreamSetupName);

// Standard output gone: the acknowledgements are lost, the forwarding goes on.
class LostStandardOutput : public testing::TestWithParam<StreamSetup> {};

TEST_P(LostStandardOutput, AcksAreLostButForwardingGoesOn)
{
    RelayOptions options;
    options.output = GetParam();
    const std::string input = PatternBytes(5000000, 0, 4);
    const RelayResult run = RunRelay({L"sum"}, input, options);
    ASSERT_TRUE(run.ended);
    EXPECT_EQ(run.exitCode, 0u);
    EXPECT_EQ(run.error, SumLine(input));
}

INSTANTIATE_TEST_SUITE_P(Faults, LostStandardOutput, testing::Values(StreamSetup::Broken, StreamSetup::Absent),
                         StreamSetupName);

TEST(Faults, NoStandardInputClosesTheChildsInputAtOnce)
{
    RelayOptions options;
    options.input = StreamSetup::Absent;
    const RelayResult run = RunRelay({L"sum", L"11"}, {}, options);
    ASSERT_TRUE(run.ended);
    EXPECT_EQ(run.exitCode, 11u);
    EXPECT_EQ(run.output, "");
    EXPECT_EQ(run.error, SumLine(""));
}

// FFRELAY_FFMPEG names the encoder to start, by its path alone: the one
// there runs, though none is where the relay would look for its own; one
// that is not there is reported with the value, and nothing starts.
TEST(Launch, TheChosenEncoderIsStartedByItsPathAlone)
{
    RelayOptions options;
    options.withChild = false;
    options.chosenEncoder = std::wstring(L"chosen/other") + ProgramFileSuffix;
    const std::string input = PatternBytes(3000, 0, 9);
    const RelayResult run = RunRelay({L"sum", L"5"}, input, options);
    ASSERT_TRUE(run.ended);
    EXPECT_EQ(run.exitCode, 5u);
    EXPECT_EQ(run.output, "!");
    EXPECT_EQ(run.error, SumLine(input));

    options.chosenEncoderMissing = true;
    RelayProcess missing({L"sum"}, options);
    ASSERT_TRUE(missing.Started());
    missing.CloseInput();
    ASSERT_TRUE(missing.AwaitExit(60s));
    EXPECT_EQ(missing.ExitCode(), 1u);
    EXPECT_EQ(missing.Output(), "");
    EXPECT_EQ(missing.Error(),
              ReportLine(L"CreateProcess", ERROR_FILE_NOT_FOUND,
                         "2: No such file or directory (FFRELAY_FFMPEG=\"" +
                             (missing.Directory() / options.chosenEncoder).string() + "\", started as named)"));
}

// Whether or not the box is asked away (Wine with no display and Linux show
// none either way), the reason is one line on standard error.
class NoEncoderToStart : public testing::TestWithParam<const char*> {};

TEST_P(NoEncoderToStart, IsReportedOnStandardErrorAndEndsWithOne)
{
    RelayOptions options;
    options.withChild = false;
    if (GetParam() != nullptr) {
        options.environment = {{"FFRELAY_NO_ERROR_BOX", GetParam()}};
    }
    RelayProcess relay({L"sum"}, options);
    ASSERT_TRUE(relay.Started());
    relay.Write(PatternBytes(100, 0, 1));
    relay.CloseInput();
    ASSERT_TRUE(relay.AwaitExit(60s));
    EXPECT_EQ(relay.ExitCode(), 1u);
    EXPECT_EQ(relay.Output(), "");
    EXPECT_EQ(relay.Error(), ReportLine(L"CreateProcess", ERROR_FILE_NOT_FOUND,
                                        "2: No such file or directory (ffmpeg, looked for on PATH=\"" +
                                            relay.Directory().string() + "\")"));
}

INSTANTIATE_TEST_SUITE_P(Faults, NoEncoderToStart, testing::Values(nullptr, "1"),
                         [](const testing::TestParamInfo<const char*>& param) {
                             return std::string(param.param == nullptr ? "box_as_set" : "no_box");
                         });

// A descendant of the child keeps the output pipe open and silent: the relay
// ends soon after the child, with the child's code.
TEST(Faults, SilentDescendantHoldingTheOutputDoesNotKeepTheRelay)
{
    const RelayResult run = RunRelay({L"grandchild", L"5", L"sleep", L"12000"}, {}, {}, 30s);
    ASSERT_TRUE(run.ended);
    EXPECT_EQ(run.exitCode, 5u);
    EXPECT_LT(run.seconds, 20.0);
}

// A descendant that keeps talking is copied for a while, in order, and then
// cut off: the relay does not wait for it without bound.
TEST(Faults, TalkingDescendantIsCopiedThenCutOff)
{
    const RelayResult run = RunRelay({L"grandchild", L"5", L"trickle", L"40", L"300"}, {}, {}, 60s);
    ASSERT_TRUE(run.ended);
    EXPECT_EQ(run.exitCode, 5u);
    std::string expected;
    int ticks = 0;
    while (run.error.size() > expected.size()) {
        expected += "tick " + std::to_string(ticks++) + "\n";
    }
    EXPECT_EQ(run.error, expected);
    EXPECT_GE(ticks, 10);
    EXPECT_LT(ticks, 40);
}

}  // namespace
