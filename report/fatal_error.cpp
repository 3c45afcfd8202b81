#include "report/fatal_error.h"

#include <cstdarg>
#include <cwchar>

namespace {

const size_t MaxBoundedCapacity = 2147483647;
// Beyond the label and the system's text: the format's own 21 characters
// (" failed with error " and ": "), at most 11 for the code in decimal and
// the terminator make 33; 40 leaves room to spare.
const int MessageOverhead = 40;
const wchar_t MessageFormat[] = L"%s failed with error %d: %s";
const wchar_t UnknownErrorText[] = L"Unknown error";

// The system's text for an error code, allocated by the system, or null.
wchar_t* LookUpSystemText(DWORD code)
{
    wchar_t* text = nullptr;
    const DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                        FORMAT_MESSAGE_IGNORE_INSERTS;
    // With ALLOCATE_BUFFER the buffer argument receives the text's address.
    if (FormatMessageW(flags, nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                       reinterpret_cast<LPWSTR>(&text), 0, nullptr) == 0) {
        return nullptr;
    }
    return text;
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
    // First, before any other call can replace it.
    const DWORD code = GetLastError();
    wchar_t* systemText = LookUpSystemText(code);
    const wchar_t* shownText = systemText != nullptr ? systemText : UnknownErrorText;

    const int length = lstrlenW(shownText) + lstrlenW(label) + MessageOverhead;
    auto* message = static_cast<wchar_t*>(LocalAlloc(LMEM_ZEROINIT, length * sizeof(wchar_t)));
    // Without a block the capacity is 0: nothing is written, the box is empty.
    BoundedFormat(message, LocalSize(message) / sizeof(wchar_t), MessageFormat, label, code,
                  shownText);
    MessageBoxW(nullptr, message, L"Error", MB_OK);

    LocalFree(systemText);
    LocalFree(message);
    ExitProcess(1);
}
