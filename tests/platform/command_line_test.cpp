// The command line: the splitter's rules, the program's own command line,
// and the byte-exact text conversion under both.
#include "platform/posix/layer.h"
#include "relay/relay.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <random>

namespace {

// Wraps CommandLineToArgvW: the strings are copied out, the array's entry at count must be null,
// and the whole array is released by one LocalFree. On failure the result is empty, so the
// comparison that follows shows the failure.
std::vector<std::wstring> Split(const wchar_t* commandLine)
{
    int count = 0;
    LPWSTR* arguments = CommandLineToArgvW(commandLine, &count);
    EXPECT_NE(arguments, nullptr);
    std::vector<std::wstring> result;
    if (arguments != nullptr) {
        result.assign(arguments, arguments + count);
        EXPECT_EQ(arguments[count], nullptr);
        LocalFree(arguments);
    }
    return result;
}

// rule is streamed as the failure message, so a failing row names the rule it checks.
struct SplitCase {
    const char* rule;
    const wchar_t* commandLine;
    std::vector<std::wstring> expected;
};

// The program name follows its own rules: no backslash escapes, and quotes only count at its
// start. Later tokens follow the backslash rules. For example, the C++ text a\\\\\\\\\"b c\" is a,
// four backslashes, a quote, b c, and a quote. Four is 2n with n=2, so two backslashes are kept,
// the quote opens, and the space stays inside, giving the token a\\b c with two backslashes.
const SplitCase SplitCases[] = {
    {"spaces separate", L"prog a b c", {L"prog", L"a", L"b", L"c"}},
    {"runs of spaces and tabs separate once; trailing ones are ignored", L"prog  a\t\tb  \t", {L"prog", L"a", L"b"}},
    {"line feeds do not separate", L"prog a\nb", {L"prog", L"a\nb"}},
    {"a quoted program name runs to the next quote",
     L"\"C:\\Program Files\\x.exe\" a",
     {L"C:\\Program Files\\x.exe", L"a"}},
    {"the next argument may start right after the program's closing quote", L"\"prog\"arg", {L"prog", L"arg"}},
    {"an unquoted program name runs to the next space; its quotes are literal", L"pro\"g a\"b c", {L"pro\"g", L"ab c"}},
    {"backslashes in the program name are literal", L"C:\\dir\\prog\\\" a", {L"C:\\dir\\prog\\\"", L"a"}},
    {"an unterminated quoted program name runs to the end", L"\"my prog", {L"my prog"}},
    {"leading whitespace makes the program name empty", L" a b", {L"", L"a", L"b"}},
    {"quotes make separators literal", L"prog \"a b\" c", {L"prog", L"a b", L"c"}},
    {"a tab inside quotes is kept", L"prog \"x\ty\"", {L"prog", L"x\ty"}},
    {"quoted and unquoted stretches join", L"prog a\"b\"c d", {L"prog", L"abc", L"d"}},
    {"an empty quoted argument counts", L"prog \"\" x", {L"prog", L"", L"x"}},
    {"a final empty quoted argument counts", L"prog \"\"", {L"prog", L""}},
    {"an unterminated quote runs to the end", L"prog \"open end", {L"prog", L"open end"}},
    {"backslashes not before a quote are literal", L"prog a\\\\b\\", {L"prog", L"a\\\\b\\"}},
    {"2n backslashes and a quote: n backslashes, and the quote opens",
     L"prog a\\\\\\\\\"b c\"",
     {L"prog", L"a\\\\b c"}},
    {"2n backslashes and a quote: n backslashes, and the quote closes",
     L"prog \"a b\\\\\" c",
     {L"prog", L"a b\\", L"c"}},
    {"2n+1 backslashes and a quote: n backslashes and a literal quote", L"prog a\\\\\\\"b", {L"prog", L"a\\\"b"}},
    {"one backslash and a quote: a literal quote", L"prog \\\"a", {L"prog", L"\"a"}},
    {"a literal quote inside quotes", L"prog \"a\\\"b c\"", {L"prog", L"a\"b c"}},
    {"\"\" inside quotes is a literal quote, and the quotes end", L"prog \"a\"\"b c\"", {L"prog", L"a\"b", L"c"}},
    {"a quote after \"\" inside quotes opens them again", L"prog a\"\"\"\"b c", {L"prog", L"a\"b c"}},
    {"\"\"\"\" is one literal quote", L"prog \"\"\"\"", {L"prog", L"\""}},
    {"six quotes are two literal quotes", L"prog \"\"\"\"\"\"", {L"prog", L"\"\""}},
};

TEST(CommandLineSplitting, FollowsThePlatformRules)
{
    for (const SplitCase& rule : SplitCases) {
        EXPECT_EQ(Split(rule.commandLine), rule.expected) << rule.rule;
    }
}

// readlink writes no terminator, so its returned length sizes the string. The path goes through
// WideFromBytes, as the layer converts its text.
TEST(CommandLineSplitting, EmptyLineGivesTheRunningProgram)
{
    std::string path(4096, '\0');
    path.resize(static_cast<std::size_t>(readlink("/proc/self/exe", path.data(), path.size())));
    EXPECT_EQ(Split(L""), std::vector<std::wstring>{win32_layer::WideFromBytes(path)});
}

// Random arguments built from these characters, quoted with AppendQuotedArgument, must split back
// exactly; the first one is a program name and is quoted the same way. The fixed seed repeats the
// same 2000 lines on every run. length(random) % 4 gives 0 to 3 arguments after the name, and each
// is 0 to 8 characters. ASSERT stops at the first mismatch and prints that line as bytes.
TEST(CommandLineSplitting, UndoesTheRelaysQuoting)
{
    // Arguments made of the characters that matter to the rules.
    const wchar_t alphabet[] = {L'a', L' ', L'\t', L'"', L'\\', L'\n', L'\v', L'\r'};
    std::mt19937 random(20240601);
    std::uniform_int_distribution<int> pick(0, static_cast<int>(std::size(alphabet)) - 1);
    std::uniform_int_distribution<int> length(0, 8);
    for (int round = 0; round < 2000; ++round) {
        std::vector<std::wstring> arguments{L"ffmpeg.exe"};
        std::wstring commandLine;
        AppendQuotedArgument(commandLine, arguments[0]);
        for (int count = length(random) % 4; count > 0; --count) {
            std::wstring argument;
            for (int size = length(random); size > 0; --size) {
                argument += alphabet[pick(random)];
            }
            arguments.push_back(argument);
            AppendQuotedArgument(commandLine, argument);
        }
        ASSERT_EQ(Split(commandLine.c_str()), arguments) << "line: " << win32_layer::BytesFromWide(commandLine);
    }
}

// Last error is zeroed first, so a stale ERROR_INVALID_PARAMETER cannot pass the check.
TEST(CommandLineSplitting, NeedsSomewhereForTheCount)
{
    SetLastError(0);
    EXPECT_EQ(CommandLineToArgvW(L"prog", nullptr), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// /proc/self/cmdline holds each argument followed by a NUL. The loop cuts at each NUL and restarts
// just after it, so "a\0bc\0" gives "a" and "bc".
TEST(ProgramCommandLine, SplitsBackIntoTheProgramsArguments)
{
    std::ifstream file("/proc/self/cmdline", std::ios::binary);
    const std::string all{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    std::vector<std::wstring> expected;
    for (std::size_t start = 0; start < all.size();) {
        const std::size_t end = all.find('\0', start);
        expected.push_back(win32_layer::WideFromBytes(all.substr(start, end - start)));
        start = end + 1;
    }
    ASSERT_GE(expected.size(), 1u);
    EXPECT_EQ(Split(GetCommandLineW()), expected);
    // The same text every time.
    EXPECT_EQ(GetCommandLineW(), GetCommandLineW());
}

struct TextCase {
    const char* what;
    std::string bytes;
    std::wstring text;
};

// Valid UTF-8 decodes to its code point. Every byte outside a valid sequence becomes U+DC00 plus
// that byte, so 0x80 gives 0xDC80. Overlong forms, encoded surrogates and values past U+10FFFF are
// escaped byte by byte. The "\xe2\x82" "A" row is split into two literals because \x82A would
// otherwise be read as one hex escape.
const TextCase TextCases[] = {
    {"ASCII", "plain text", L"plain text"},
    {"two-byte UTF-8", "caf\xc3\xa9", L"caf\u00e9"},
    {"four-byte UTF-8", "\xf0\x9f\x98\x80", L"\U0001F600"},
    {"the last code point", "\xf4\x8f\xbf\xbf", L"\U0010FFFF"},
    {"a stray continuation byte", "a\x80z", L"a\xDC80z"},
    {"a byte never in UTF-8", "\xff\xfe", L"\xDCFF\xDCFE"},
    {"a cut sequence",
     "\xe2\x82"
     "A",
     L"\xDCE2\xDC82"
     L"A"},
    {"a cut sequence at the end", "x\xc3", L"x\xDCC3"},
    {"an overlong form", "\xc0\xaf", L"\xDCC0\xDCAF"},
    {"an encoded surrogate", "\xed\xa0\x80", L"\xDCED\xDCA0\xDC80"},
    {"past the last code point", "\xf4\x90\x80\x80", L"\xDCF4\xDC90\xDC80\xDC80"},
};

// Each row is checked both ways: bytes to text, and text back to the same bytes.
TEST(ArgumentText, DecodesUtf8AndEscapesEveryOtherByte)
{
    for (const TextCase& entry : TextCases) {
        EXPECT_EQ(win32_layer::WideFromBytes(entry.bytes), entry.text) << entry.what;
        EXPECT_EQ(win32_layer::BytesFromWide(entry.text), entry.bytes) << entry.what;
    }
}

// Lengths run 0 to 11 (round % 12) and bytes 1 to 255; since each bad byte keeps its own escape,
// any such string must come back unchanged.
TEST(ArgumentText, EveryByteStringRoundTrips)
{
    std::mt19937 random(7);
    std::uniform_int_distribution<int> byte(1, 255);
    for (int round = 0; round < 5000; ++round) {
        std::string bytes;
        for (int size = round % 12; size > 0; --size) {
            bytes += static_cast<char>(byte(random));
        }
        ASSERT_EQ(win32_layer::BytesFromWide(win32_layer::WideFromBytes(bytes)), bytes);
    }
}

}  // namespace
