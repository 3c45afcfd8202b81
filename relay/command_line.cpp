// The child's command line.
//
// The platform's splitter (CommandLineToArgvW) reads a command line by these
// rules, and the quoting below is their inverse:
//   - arguments are separated by unquoted spaces and tabs;
//   - a double quote opens or closes a quoted stretch, in which separators
//     are literal;
//   - 2n backslashes followed by a double quote give n backslashes, and the
//     quote acts as above;
//   - 2n+1 backslashes followed by a double quote give n backslashes and a
//     literal double quote;
//   - backslashes not followed by a double quote are literal.
#include "platform/conventions.h"
#include "relay/relay.h"
#include "report/fatal_error.h"

namespace {

const wchar_t QuoteTriggerSet[] = L" \t\n\v\"";
const wchar_t DoubleQuote = L'"';
const wchar_t Backslash = L'\\';

bool NeedsQuotes(const std::wstring& argument)
{
    return argument.empty() || argument.find_first_of(QuoteTriggerSet) != std::wstring::npos;
}

}  // namespace

void AppendQuotedArgument(std::wstring& commandLine, const std::wstring& argument)
{
    if (!NeedsQuotes(argument)) {
        commandLine += argument;
        commandLine += L' ';
        return;
    }
    commandLine += DoubleQuote;
    for (size_t position = 0;; ++position) {
        size_t backslashes = 0;
        while (position < argument.size() && argument[position] == Backslash) {
            ++position;
            ++backslashes;
        }
        if (position == argument.size()) {
            // Doubled, so that the closing quote stays a quote.
            commandLine.append(2 * backslashes, Backslash);
            break;
        }
        if (argument[position] == DoubleQuote) {
            commandLine.append(2 * backslashes + 1, Backslash);
        } else {
            commandLine.append(backslashes, Backslash);
        }
        commandLine += argument[position];
    }
    commandLine += DoubleQuote;
    commandLine += L' ';
}

std::vector<std::wstring> RelayArguments()
{
    int count = 0;
    LPWSTR* arguments = CommandLineToArgvW(GetCommandLineW(), &count);
    if (arguments == nullptr) {
        // Starting the child without its arguments would run the wrong job.
        ReportFatalError(L"CommandLineToArgvW");
    }
    std::vector<std::wstring> own;
    for (int index = 1; index < count; ++index) {
        own.emplace_back(arguments[index]);
    }
    LocalFree(arguments);
    return own;
}

// "ffmpeg.exe" on Windows, "ffmpeg" on Linux.
const std::wstring ChildProgramName = std::wstring(L"ffmpeg") + ProgramFileSuffix;

std::wstring BuildChildCommandLine(const std::wstring& program)
{
    std::wstring commandLine;
    AppendQuotedArgument(commandLine, program);
    for (const std::wstring& argument : RelayArguments()) {
        AppendQuotedArgument(commandLine, argument);
    }
    return commandLine;
}
