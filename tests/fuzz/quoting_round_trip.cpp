// The child's command line, round trip: an argument list, quoted into one
// line by the relay's own quoting and split back by the layer's splitter
// (CommandLineToArgvW, which CreateProcessW also splits by), must come back
// exactly. The second half takes the Linux road whole: argument bytes, to
// wide text, quoted, split, and back to the bytes the child receives.
#include "platform/posix/layer.h"
#include "relay/relay.h"
#include "tests/fuzz/argument_lists.h"

#include <cstdio>
#include <cstdlib>

namespace {

const wchar_t Program[] = L"ffmpeg.exe";

std::vector<std::wstring> SplitBack(const std::wstring& commandLine)
{
    int count = 0;
    LPWSTR* split = CommandLineToArgvW(commandLine.c_str(), &count);
    if (split == nullptr) {
        std::fprintf(stderr, "CommandLineToArgvW failed with %u\n", GetLastError());
        std::abort();
    }
    std::vector<std::wstring> arguments(split, split + count);
    LocalFree(split);
    return arguments;
}

std::wstring QuotedLine(const std::vector<std::wstring>& arguments)
{
    std::wstring line;
    AppendQuotedArgument(line, Program);
    for (const std::wstring& argument : arguments) {
        AppendQuotedArgument(line, argument);
    }
    return line;
}

void Dump(const char* what, const std::wstring& text)
{
    std::fprintf(stderr, "%s:", what);
    for (const wchar_t unit : text) {
        std::fprintf(stderr, " %04lx", static_cast<unsigned long>(unit));
    }
    std::fprintf(stderr, "\n");
}

[[noreturn]] void Mismatch(const std::vector<std::wstring>& sent, const std::wstring& line,
                           const std::vector<std::wstring>& back)
{
    std::fprintf(stderr, "round trip lost the argument list: %zu sent, %zu back\n", sent.size(),
                 back.empty() ? 0 : back.size() - 1);
    for (const std::wstring& argument : sent) {
        Dump("sent", argument);
    }
    Dump("line", line);
    for (const std::wstring& argument : back) {
        Dump("back", argument);
    }
    std::abort();
}

void CheckWide(const std::vector<std::wstring>& arguments)
{
    const std::wstring line = QuotedLine(arguments);
    const std::vector<std::wstring> back = SplitBack(line);
    if (back.empty() || back[0] != Program ||
        !std::equal(arguments.begin(), arguments.end(), back.begin() + 1, back.end())) {
        Mismatch(arguments, line, back);
    }
}

void CheckBytes(const std::vector<std::string>& arguments)
{
    std::vector<std::wstring> wide;
    for (const std::string& argument : arguments) {
        wide.push_back(win32_layer::WideFromBytes(argument));
    }
    const std::wstring line = QuotedLine(wide);
    const std::vector<std::wstring> back = SplitBack(line);
    bool same = back.size() == arguments.size() + 1 && back[0] == Program;
    for (std::size_t i = 0; same && i < arguments.size(); ++i) {
        same = win32_layer::BytesFromWide(back[i + 1]) == arguments[i];
    }
    if (!same) {
        Mismatch(wide, line, back);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    CheckWide(fuzz::WideArguments(data, size));
    CheckBytes(fuzz::ByteArguments(data, size));
    return 0;
}
