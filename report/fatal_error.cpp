#include "report/fatal_error.h"

#include "platform/conventions.h"
#include "platform/failure_text.h"
#include "report/trace.h"

#include <cstdarg>
#include <cstring>
#include <cwchar>

namespace {

const size_t MaxBoundedCapacity = 2147483647;
// Beyond the label, the system's text and any detail: the format's own 24
// characters (" failed with error ", ": ", " (" and ")"), at most 11 for
// the code in decimal and the terminator make 36; 40 leaves room to spare.
const int MessageOverhead = 40;
const wchar_t MessageFormat[] = L"%s failed with error %d: %s";
// What the relay knows of the failure follows the system's text (Linux).
const wchar_t MessageFormatWithDetail[] = L"%s failed with error %d: %s (%s)";
const wchar_t UnknownErrorText[] = L"Unknown error";
// Set to exactly "1", the report shows no box: nobody may be there to
// dismiss it (a service, a scheduled task, a windowless caller). Read here,
// and not with the relay's other settings: a failure may come before any
// of them is read (a refused one among them), and the report must know
// then.
const wchar_t NoErrorBoxVariable[] = L"FFRELAY_NO_ERROR_BOX";

bool IsLineEnd(char c)
{
    return c == '\r' || c == '\n';
}

// Makes UTF-8 text one line in place: the line ends at its end go, and each
// run of them inside it becomes one space. Returns the new length.
int JoinIntoOneLine(char* text, int length)
{
    while (length > 0 && IsLineEnd(text[length - 1])) {
        --length;
    }
    int kept = 0;
    bool afterLineEnd = false;
    for (int i = 0; i < length; ++i) {
        const bool lineEnd = IsLineEnd(text[i]);
        if (!lineEnd) {
            text[kept++] = text[i];
        } else if (!afterLineEnd) {
            text[kept++] = ' ';
        }
        afterLineEnd = lineEnd;
    }
    return kept;
}

// Writes all of it, in as many calls as the handle takes; gives up on a
// failed or empty write.
void WriteAll(HANDLE destination, const char* bytes, int length)
{
    while (length > 0) {
        DWORD written = 0;
        if (!WriteFile(destination, bytes, static_cast<DWORD>(length), &written, nullptr) || written == 0) {
            return;
        }
        bytes += written;
        length -= static_cast<int>(written);
    }
}

// The message as one line of UTF-8 on standard error, for a caller that
// logs it: the box may have nobody to read it. The trace, if any, gets it
// too, as why the relay ends.
void WriteReasonLine(const wchar_t* message)
{
    const int characters = lstrlenW(message);
    if (characters == 0) {
        return;
    }
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, message, characters, nullptr, 0, nullptr, nullptr);
    const int lineEndBytes = static_cast<int>(sizeof TextLineEnd) - 1;
    auto* line = static_cast<char*>(LocalAlloc(LMEM_FIXED, bytes + lineEndBytes));
    if (bytes == 0 || line == nullptr) {
        LocalFree(line);
        return;
    }
    WideCharToMultiByte(CP_UTF8, 0, message, characters, line, bytes, nullptr, nullptr);
    const int length = JoinIntoOneLine(line, bytes);
    std::memcpy(line + length, TextLineEnd, lineEndBytes);
    WriteAll(GetStdHandle(STD_ERROR_HANDLE), line, length + lineEndBytes);
    line[length] = '\0';  // the text alone for the trace, in place of the line end
    Trace("the relay ends: {}", line);
    LocalFree(line);
}

bool ErrorBoxTurnedOff()
{
    wchar_t value[2] = {};
    return GetEnvironmentVariableW(NoErrorBoxVariable, value, 2) == 1 && value[0] == L'1';
}

}  // namespace

HRESULT BoundedFormat(wchar_t* destination, size_t capacity, const wchar_t* format, ...)
{
    if (capacity == 0 || capacity > MaxBoundedCapacity) {
        return BoundedFormatInvalidArgument;
    }
    const size_t limit = capacity - 1;
    va_list arguments;
    va_start(arguments, format);
    const int written = _vsnwprintf(destination, limit, format, arguments);
    va_end(arguments);
    if (written < 0 || static_cast<size_t>(written) > limit) {
        destination[limit] = L'\0';
        return BoundedFormatTruncated;
    }
    if (static_cast<size_t>(written) == limit) {
        // The formatter leaves an exact fit unterminated.
        destination[limit] = L'\0';
    }
    return 0;
}

void ReportFatalError(const wchar_t* label)
{
    ReportFatalError(label, nullptr);
}

void ReportFatalError(const wchar_t* label, const wchar_t* detail)
{
    // First, before any other call can replace it.
    const DWORD code = FailureCode(GetLastError());
    wchar_t* systemText = FailureText(code);
    const wchar_t* shownText = systemText != nullptr ? systemText : UnknownErrorText;
    if (!FailureLinesCarryDetail || detail == nullptr) {
        detail = L"";
    }
    const wchar_t* format = *detail != L'\0' ? MessageFormatWithDetail : MessageFormat;

    const int length = lstrlenW(shownText) + lstrlenW(label) + lstrlenW(detail) + MessageOverhead;
    auto* message = static_cast<wchar_t*>(LocalAlloc(LMEM_ZEROINIT, length * sizeof(wchar_t)));
    // Without a block the capacity is 0: nothing is written, the box is empty.
    BoundedFormat(message, LocalSize(message) / sizeof(wchar_t), format, label, code, shownText, detail);
    WriteReasonLine(message);
    if (!ErrorBoxTurnedOff()) {
        MessageBoxW(nullptr, message, L"Error", MB_OK);
    }

    LocalFree(systemText);
    LocalFree(message);
    ExitProcess(1);
}
