// The relay under faults of its child, its controller and its streams: one
// table, each row a case, run on every build against a real relay process
// with the stand-in child as its encoder.
//
// For every row: the relay ends within a bound, with the right exit code;
// its standard output holds nothing but acknowledgements, never more than
// the chunks sent; every acknowledged byte reached the child, in order; and
// where the controller ends the input and the child reads to its end, the
// child received exactly the acknowledged bytes. The child reports what it
// read into a file, so that the report survives its closed streams.
#include "tests/program/relay_harness.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <random>
#include <thread>

namespace {

// At most one atomic pipe write: each chunk is taken by one read of the
// relay and acknowledged by one "!".
const std::size_t MaxAckedChunk = 4096;
const std::size_t MiB = 1 << 20;

enum class Feed {
    AckedThenEnd,   // chunks, each after the previous one's "!"; then the end
    AckedKeptOpen,  // the same, with the input left open until the relay ends
    AllThenEnd,     // the whole stream at once, then the end
    None,           // the relay's input is not a pipe of ours
};

enum class Received {
    Exactly,    // the acknowledged bytes, no more
    AtLeast,    // every acknowledged byte, in order; a cut write may add some
    Counted,    // the stream's first `childReads` bytes (the child stopped)
    Whole,      // the whole stream (acknowledgements could not be counted)
    Unchecked,  // the child reads nothing and reports nothing
};

enum class ErrorCheck { Any, Flood, ArgumentDump, Empty };

struct FaultRow {
    std::string name;
    std::vector<std::wstring> child;  // the stand-in's arguments; "{report}" is the report file
    Feed feed = Feed::AckedThenEnd;
    std::size_t streamBytes = 0;
    RelayOptions options;
    DWORD exitCode = 0;
    DWORD windowsExitCode = 0;  // where the Windows code differs; else 0
    Received received = Received::Exactly;
    std::size_t childReads = 0;
    ErrorCheck error = ErrorCheck::Any;
    std::size_t floodBytes = 0;
    std::vector<std::wstring> argumentsBack;
};

FaultRow Row(std::string name, std::vector<std::wstring> child)
{
    FaultRow row;
    row.name = std::move(name);
    row.child = std::move(child);
    return row;
}

std::ostream& operator<<(std::ostream& out, const FaultRow& row)
{
    return out << row.name;
}

// A child command line of exactly `length` characters, "ffmpeg.exe args "
// ("ffmpeg args " on Linux) and its padding included, made longer than the relay's own by quotes
// that the relay must escape.
FaultRow LengthRow(const std::string& name, std::size_t length)
{
    const std::size_t quotes = 6000;
    const std::size_t padding = length - (EncoderName + L" args ").size() - 5 * quotes - 1;
    FaultRow row = Row(name, {L"args"});
    row.options.rawArguments = std::wstring(padding, L'x') + L" ";
    for (std::size_t i = 0; i < quotes; ++i) {
        row.options.rawArguments += L"\\\" ";
    }
    row.feed = Feed::AllThenEnd;
    row.received = Received::Unchecked;
    if (length < 32767) {
        row.error = ErrorCheck::ArgumentDump;
        row.argumentsBack.assign(quotes + 1, L"\"");
        row.argumentsBack.front() = std::wstring(padding, L'x');
    } else {
        row.exitCode = 1;
    }
    return row;
}

std::vector<FaultRow> Rows()
{
    std::vector<FaultRow> rows;
    auto add = [&](FaultRow row) -> FaultRow& { return rows.emplace_back(std::move(row)); };

    FaultRow& crash = add(Row("child_crashes_mid_stream", {L"script", L"read:200000", L"report:{report}", L"trap"}));
    crash.feed = Feed::AckedKeptOpen;
    crash.streamBytes = 4 * MiB;
    crash.exitCode = 128 + 4;            // SIGILL
    crash.windowsExitCode = 0xC000001D;  // illegal instruction
    crash.received = Received::Counted;
    crash.childReads = 200000;

    FaultRow& early = add(Row("child_exits_at_once_without_reading", {L"script", L"report:{report}", L"exit:3"}));
    early.feed = Feed::AckedKeptOpen;
    early.streamBytes = 4 * MiB;
    early.exitCode = 3;
    early.received = Received::Counted;

    FaultRow& deaf = add(Row("child_never_reads", {L"script", L"sleep:1500", L"report:{report}", L"exit:4"}));
    deaf.feed = Feed::AckedKeptOpen;
    deaf.streamBytes = 4 * MiB;
    deaf.exitCode = 4;
    deaf.received = Received::Counted;

    FaultRow& mute =
        add(Row("child_closes_output_reads_on", {L"script", L"closeout", L"readall", L"report:{report}", L"exit:42"}));
    mute.feed = Feed::AckedKeptOpen;
    mute.streamBytes = 4 * MiB;
    mute.exitCode = 42;
    mute.received = Received::AtLeast;

    FaultRow& idle = add(
        Row("child_closes_both_and_runs_on", {L"script", L"closeout", L"sleep:1500", L"report:{report}", L"exit:7"}));
    idle.feed = Feed::AckedKeptOpen;
    idle.streamBytes = 4 * MiB;
    idle.exitCode = 7;
    idle.received = Received::Counted;

    FaultRow& heir = add(Row("grandchild_holds_the_output",
                             {L"grandchild", L"5", L"script", L"readall", L"report:{report}", L"exit:0"}));
    heir.feed = Feed::AckedKeptOpen;
    heir.streamBytes = 1 * MiB;
    heir.exitCode = 5;
    heir.received = Received::AtLeast;

    const std::vector<std::wstring> flood = {L"script", L"flood:2000000", L"readall", L"report:{report}", L"exit:0"};
    FaultRow& slow = add(Row("flood_into_slow_standard_error", flood));
    slow.streamBytes = 256 * 1024;
    slow.options.errorEachReadAfter = 1ms;
    slow.error = ErrorCheck::Flood;
    slow.floodBytes = 2000000;

    FaultRow& full = add(Row("flood_into_full_standard_error", flood));
    full.streamBytes = 256 * 1024;
    full.options.errorFirstReadAfter = 2000ms;
    full.error = ErrorCheck::Flood;
    full.floodBytes = 2000000;

    // Standard error unread until well after the child has ended: a slow
    // reader, not an idle child, so all of the output is still copied.
    FaultRow& late = add(Row("flood_into_standard_error_read_late", flood));
    late.streamBytes = 256 * 1024;
    late.options.errorFirstReadAfter = 4000ms;
    late.error = ErrorCheck::Flood;
    late.floodBytes = 2000000;

    for (const StreamSetup lost : {StreamSetup::Broken, StreamSetup::Absent}) {
        FaultRow& closed = add(Row(
            lost == StreamSetup::Broken ? "flood_into_closed_standard_error" : "flood_without_standard_error", flood));
        closed.feed = Feed::AckedKeptOpen;
        closed.streamBytes = 4 * MiB;
        closed.options.error = lost;
        closed.received = Received::AtLeast;
        closed.error = ErrorCheck::Empty;

        FaultRow& unheard = add(
            Row(lost == StreamSetup::Broken ? "acknowledgements_into_closed_output" : "acknowledgements_without_output",
                {L"script", L"readall", L"report:{report}", L"exit:0"}));
        unheard.feed = Feed::AllThenEnd;
        unheard.streamBytes = 5 * MiB + 3;
        unheard.options.output = lost;
        unheard.received = Received::Whole;
    }

    FaultRow& noInput = add(Row("no_standard_input", {L"script", L"readall", L"report:{report}", L"exit:11"}));
    noInput.feed = Feed::None;
    noInput.options.input = StreamSetup::Absent;
    noInput.exitCode = 11;
    noInput.received = Received::Counted;

    FaultRow& file = add(Row("standard_input_a_disk_file", {L"script", L"readall", L"report:{report}", L"exit:0"}));
    file.feed = Feed::None;
    file.streamBytes = 300001;
    file.options.input = StreamSetup::File;
    file.received = Received::Whole;

    FaultRow& empty = add(Row("standard_input_an_empty_file", {L"script", L"readall", L"report:{report}", L"exit:0"}));
    empty.feed = Feed::None;
    empty.options.input = StreamSetup::File;
    empty.received = Received::Whole;

    FaultRow& null = add(Row("standard_input_the_null_device", {L"script", L"readall", L"report:{report}", L"exit:0"}));
    null.feed = Feed::None;
    null.options.input = StreamSetup::NullDevice;
    null.received = Received::Whole;

    add(LengthRow("arguments_at_the_launch_limit", 32766));
    add(LengthRow("arguments_one_past_the_launch_limit", 32767));

    // Not UTF-8 on Linux (U+DC80 + byte is a raw byte there), lone
    // surrogates on Windows; and characters beyond the BMP.
    const std::vector<std::wstring> unusual = {std::wstring{wchar_t(0xDCC3), L'('},
                                               std::wstring{wchar_t(0xDCFF), wchar_t(0xDC80)}, L"\U0001F600",
                                               L"a \U00010348\"\\", L"\U0010FFFD"};
    FaultRow& words = add(Row("non_utf8_and_non_bmp_arguments", {L"args"}));
    words.child.insert(words.child.end(), unusual.begin(), unusual.end());
    words.feed = Feed::AllThenEnd;
    words.received = Received::Unchecked;
    words.error = ErrorCheck::ArgumentDump;
    words.argumentsBack = unusual;
    return rows;
}

std::filesystem::path ReportPath()
{
    std::random_device entropy;
    return std::filesystem::temp_directory_path() /
           ("relay-fault-report-" + std::to_string(entropy()) + std::to_string(entropy()) + ".txt");
}

std::string ReadFileBytes(const std::filesystem::path& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// The child's report, waited for: a grandchild writes it after the relay
// has gone.
std::string AwaitReport(const std::filesystem::path& path, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string report;
    while ((report = ReadFileBytes(path)).find('\n') == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    return report;
}

std::size_t ReportedBytes(const std::string& report)
{
    return report.rfind("bytes=", 0) == 0 ? static_cast<std::size_t>(std::stoull(report.substr(6))) : std::string::npos;
}

// What the controller did: where each chunk it wrote ends in the stream.
struct Fed {
    std::vector<std::size_t> chunkEnds;
    std::size_t sent = 0;
};

void FeedRelay(RelayProcess& relay, const FaultRow& row, const std::string& stream, Fed& fed)
{
    if (row.feed == Feed::None) {
        return;
    }
    if (row.feed == Feed::AllThenEnd) {
        if (relay.Write(stream)) {
            fed.sent = stream.size();
        }
        relay.CloseInput();
        return;
    }
    std::mt19937 sizes(static_cast<std::uint32_t>(stream.size()));
    while (fed.sent < stream.size()) {
        const std::size_t size = std::min<std::size_t>(1 + sizes() % MaxAckedChunk, stream.size() - fed.sent);
        if (!relay.Write(stream.substr(fed.sent, size))) {
            break;
        }
        fed.sent += size;
        fed.chunkEnds.push_back(fed.sent);
        if (!relay.AwaitOutput(fed.chunkEnds.size(), 30s)) {
            break;  // the relay has ended
        }
    }
    if (row.feed == Feed::AckedThenEnd) {
        relay.CloseInput();
    }
}

class FaultMatrix : public testing::TestWithParam<FaultRow> {};

TEST_P(FaultMatrix, EndsInTimeWithTheRightCodeAndLosesNoAcknowledgedByte)
{
    const FaultRow& row = GetParam();
    const std::filesystem::path reportPath = ReportPath();
    std::vector<std::wstring> child = row.child;
    for (std::wstring& argument : child) {
        if (const std::size_t at = argument.find(L"{report}"); at != std::wstring::npos) {
            argument.replace(at, 8, reportPath.wstring());
        }
    }
    const std::string stream = PatternBytes(row.streamBytes, 0, 5);
    RelayOptions options = row.options;
    if (options.input == StreamSetup::File) {
        options.inputFile = stream;
    }

    RelayProcess relay(child, options);
    ASSERT_TRUE(relay.Started());
    Fed fed;
    std::thread controller([&] { FeedRelay(relay, row, stream, fed); });
    const bool ended = relay.AwaitExit(60s);
    controller.join();
    relay.CloseInput();
    ASSERT_TRUE(ended) << "the relay did not end within the bound";

#ifdef _WIN32
    const DWORD expectedCode = row.windowsExitCode != 0 ? row.windowsExitCode : row.exitCode;
#else
    const DWORD expectedCode = row.exitCode;
#endif
    EXPECT_EQ(relay.ExitCode(), AsSeen(expectedCode));

    const std::string output = relay.Output();
    EXPECT_EQ(output.find_first_not_of('!'), std::string::npos) << output.substr(0, 80);
    std::size_t acknowledged = 0;
    if (row.feed == Feed::AckedThenEnd || row.feed == Feed::AckedKeptOpen) {
        ASSERT_LE(output.size(), fed.chunkEnds.size()) << "more acknowledgements than chunks";
        acknowledged = output.empty() ? 0 : fed.chunkEnds[output.size() - 1];
    }

    const std::string report = row.received == Received::Unchecked ? "" : AwaitReport(reportPath, 15s);
    std::error_code ignored;
    std::filesystem::remove(reportPath, ignored);
    if (row.received != Received::Unchecked) {
        const std::size_t received = ReportedBytes(report);
        ASSERT_NE(received, std::string::npos) << "no report from the child: " << report;
        ASSERT_LE(received, stream.size());
        // In order: the bytes the child got are the stream's first bytes.
        EXPECT_EQ(report, SumLine(stream.substr(0, received)));
        switch (row.received) {
        case Received::Exactly:
            EXPECT_EQ(received, acknowledged);
            EXPECT_EQ(received, fed.sent);
            break;
        case Received::AtLeast:
            EXPECT_GE(received, acknowledged);
            break;
        case Received::Counted:
            EXPECT_EQ(received, row.childReads);
            break;
        case Received::Whole:
            EXPECT_EQ(received, stream.size());
            break;
        case Received::Unchecked:
            break;
        }
    }

    switch (row.error) {
    case ErrorCheck::Flood:
        EXPECT_TRUE(relay.Error() == PatternBytes(row.floodBytes, 0, 1)) << relay.Error().size() << " bytes";
        break;
    case ErrorCheck::ArgumentDump:
        EXPECT_EQ(ParseArgumentDump(relay.Error()), row.argumentsBack);
        break;
    case ErrorCheck::Empty:
        EXPECT_EQ(relay.Error(), "");
        break;
    case ErrorCheck::Any:
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(Relay, FaultMatrix, testing::ValuesIn(Rows()),
                         [](const testing::TestParamInfo<FaultRow>& param) { return param.param.name; });

}  // namespace
