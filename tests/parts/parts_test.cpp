// The relay's text logic: the child's command line and the bounded
// formatter of the fatal error report.
#include "relay/relay.h"
#include "report/fatal_error.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <iterator>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

// ---- quoting --------------------------------------------------------------

struct QuotingCase {
    // The raw text handed to AppendQuotedArgument, before any quoting.
    std::wstring argument;
    // The exact text expected after the program name, in every case ending in the single space
    // that each append adds.
    std::wstring appended;
};

class Quoting : public testing::TestWithParam<QuotingCase> {};

// The argument spelled out in letters, digits and words: "C:\my dir" is
// C_colon_backslash_my_space_dir.
std::string ArgumentName(const testing::TestParamInfo<QuotingCase>& info)
{
    static const std::pair<wchar_t, const char*> words[] = {{L' ', "space"}, {L'"', "quote"},   {L'\\', "backslash"},
                                                            {L':', "colon"}, {L'\t', "tab"},    {L'\n', "newline"},
                                                            {L'\v', "vtab"}, {L'\r', "return"}, {L'\f', "formfeed"}};
    std::string name;
    bool inWord = false;
    for (const wchar_t c : info.param.argument) {
        // The check below 128 keeps isalnum to ASCII codes, where its argument is in range and the
        // name stays plain ASCII.
        const bool alphanumeric = c < 128 && std::isalnum(static_cast<int>(c));
        // An underscore goes before every piece but the first, except between letters or digits of
        // one run: C:\my dir gives C, _colon, _backslash, _my, _space, _dir.
        if (!name.empty() && !(alphanumeric && inWord)) {
            name += '_';
        }
        inWord = alphanumeric;
        if (alphanumeric) {
            name += static_cast<char>(c);
            continue;
        }
        const auto word = std::find_if(std::begin(words), std::end(words), [c](const auto& w) { return w.first == c; });
        name += word != std::end(words) ? word->second : "U" + std::to_string(static_cast<unsigned>(c));
    }
    // Test names may not be empty, so the empty argument is named empty.
    return name.empty() ? "empty" : name;
}

TEST_P(Quoting, AppendsTheArgumentsForm)
{
    std::wstring commandLine = L"ffmpeg.exe ";
    AppendQuotedArgument(commandLine, GetParam().argument);
    EXPECT_EQ(commandLine, L"ffmpeg.exe " + GetParam().appended);
}

INSTANTIATE_TEST_SUITE_P(CommandLine, Quoting,
                         testing::Values(QuotingCase{L"abc", L"abc "}, QuotingCase{L"", L"\"\" "},
                                         QuotingCase{L"a b", L"\"a b\" "}, QuotingCase{L"a\"b", L"\"a\\\"b\" "},
                                         QuotingCase{L"a\\b", L"a\\b "}, QuotingCase{L"C:\\dir\\", L"C:\\dir\\ "},
                                         QuotingCase{L"C:\\my dir\\", L"\"C:\\my dir\\\\\" "},
                                         QuotingCase{L"a\\\"b", L"\"a\\\\\\\"b\" "},
                                         QuotingCase{L"a\\\\ b", L"\"a\\\\ b\" "}, QuotingCase{L"\"", L"\"\\\"\" "},
                                         QuotingCase{L"end\\\\", L"end\\\\ "}, QuotingCase{L"a\tb", L"\"a\tb\" "},
                                         QuotingCase{L"a\nb", L"\"a\nb\" "}, QuotingCase{L"a\vb", L"\"a\vb\" "},
                                         QuotingCase{L"a\rb", L"a\rb "}, QuotingCase{L"a\fb", L"a\fb "}),
                         ArgumentName);

// The program name goes through the same quoting, and the trailing space left by the last argument
// stays on the line.
TEST(CommandLine, ArgumentsFollowTheProgramNameEachWithASpace)
{
    std::wstring commandLine;
    for (const wchar_t* word : {L"ffmpeg.exe", L"-a", L"1", L"two words"}) {
        AppendQuotedArgument(commandLine, word);
    }
    EXPECT_EQ(commandLine, L"ffmpeg.exe -a 1 \"two words\" ");
}

// Arguments made of the characters the splitting rules care about, in
// random runs, so that backslash runs meet quotes, separators and the end.
std::vector<std::wstring> RandomArguments(std::mt19937& random)
{
    // Backslash appears twice and as a run of three so backslash runs are common; the accented
    // letter and the character outside the BMP, two UTF-16 units here, must pass through
    // untouched.
    static const std::wstring alphabet[] = {L"\\", L"\\", L"\\\\\\", L"\"", L" ",          L"\t", L"\n",
                                            L"\v", L"\r", L"a",      L"é",  L"\U0001F600", L"-",  L"''"};
    // Zero to five arguments of zero to seven pieces each, so empty lists and empty arguments both
    // occur.
    std::vector<std::wstring> arguments(random() % 6);
    for (std::wstring& argument : arguments) {
        for (unsigned pieces = random() % 8; pieces > 0; --pieces) {
            argument += alphabet[random() % std::size(alphabet)];
        }
    }
    return arguments;
}

TEST(CommandLine, PlatformSplitGivesBackEveryGeneratedList)
{
    // A fixed seed makes every round repeatable, and the failing round's number is printed.
    std::mt19937 random(20261212);
    for (int round = 0; round < 5000; ++round) {
        const std::vector<std::wstring> arguments = RandomArguments(random);
        std::wstring commandLine;
        AppendQuotedArgument(commandLine, L"ffmpeg.exe");
        for (const std::wstring& argument : arguments) {
            AppendQuotedArgument(commandLine, argument);
        }
        int count = 0;
        // The platform's splitter is the reference; back is copied before LocalFree releases the
        // block that holds all the split strings.
        LPWSTR* split = CommandLineToArgvW(commandLine.c_str(), &count);
        ASSERT_NE(split, nullptr);
        std::vector<std::wstring> back(split + 1, split + count);
        EXPECT_EQ(std::wstring(split[0]), L"ffmpeg.exe");
        LocalFree(split);
        // ASSERT ends the loop at the first list that does not survive, so one failure is reported
        // rather than thousands.
        ASSERT_EQ(back, arguments) << "round " << round;
    }
}

// ---- the bounded formatter ---------------------------------------------

struct FormatCase {
    size_t capacity;
    HRESULT status;
    std::wstring text;  // what the buffer holds afterwards
};

class Bounded : public testing::TestWithParam<FormatCase> {};

TEST_P(Bounded, FormatsCutsOrRefuses)
{
    // Sixteen marker characters show which cells the call wrote; each capacity tried is at most
    // the buffer's size.
    std::wstring buffer(16, L'#');
    const FormatCase& c = GetParam();
    const HRESULT status = BoundedFormat(buffer.data(), c.capacity, L"%s-%d", L"abc", 42);
    EXPECT_EQ(status, c.status);
    // Read up to the first NUL: when the call writes nothing, this reads the untouched markers.
    EXPECT_EQ(std::wstring(buffer.c_str()), c.text);
    // Nothing past the capacity is touched.
    EXPECT_EQ(buffer.substr(std::min<size_t>(c.capacity, buffer.size())),
              std::wstring(buffer.size() - std::min<size_t>(c.capacity, buffer.size()), L'#'));
}

// Capacity n keeps at most n - 1 characters and a terminator: abc-42 needs 7, so 6 leaves abc-4
// and 1 leaves only the terminator, each reported as truncated; 0 has no room even for the
// terminator and is refused with the buffer untouched.
INSTANTIATE_TEST_SUITE_P(Report, Bounded,
                         testing::Values(FormatCase{0, BoundedFormatInvalidArgument, std::wstring(16, L'#')},
                                         FormatCase{1, BoundedFormatTruncated, L""},
                                         FormatCase{4, BoundedFormatTruncated, L"abc"},
                                         FormatCase{6, BoundedFormatTruncated, L"abc-4"},
                                         FormatCase{7, 0, L"abc-42"},  // exact fit: 6 characters and the terminator
                                         FormatCase{8, 0, L"abc-42"}, FormatCase{16, 0, L"abc-42"}),
                         [](const testing::TestParamInfo<FormatCase>& param) {
                             return "capacity_" + std::to_string(param.param.capacity);
                         });

TEST(Report, CapacityPastTheSignedRangeIsRefused)
{
    wchar_t buffer[4] = {L'#', L'#', L'#', L'#'};
    // 2147483648 is one past the largest 32-bit signed value; such a capacity is refused before
    // anything is written.
    EXPECT_EQ(BoundedFormat(buffer, size_t{2147483648u}, L"%s", L"x"), BoundedFormatInvalidArgument);
    EXPECT_EQ(buffer[0], L'#');
}

TEST(Report, MessageReadsWideTextAndSignedCodes)
{
    wchar_t buffer[128];
    EXPECT_EQ(BoundedFormat(buffer, 128, L"%s failed with error %d: %s", L"Stdin CreatePipe", DWORD{8},
                            L"Not enough memory."),
              0);
    EXPECT_EQ(std::wstring(buffer), L"Stdin CreatePipe failed with error 8: Not enough memory.");
    // 0xC0000005 is 3221225477 unsigned; read by %d as a signed 32-bit int it is 3221225477 -
    // 4294967296 = -1073741819.
    EXPECT_EQ(BoundedFormat(buffer, 128, L"%s failed with error %d: %s", L"CreateProcess", DWORD{0xC0000005}, L"x"), 0);
    EXPECT_EQ(std::wstring(buffer), L"CreateProcess failed with error -1073741819: x");
}

}  // namespace
