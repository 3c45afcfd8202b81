// How a failed call is told to a user: by a code and the system's text for
// it. On Windows that is the last error and FormatMessageW's text. On Linux
// it is the errno behind the last error and the C library's text
// (strerror): what a Linux user knows and looks up; the code above still
// compares the Windows codes the layer sets.
#pragma once

#include "platform/win32.h"

#ifdef _WIN32
inline DWORD FailureCode(DWORD lastError)
{
    return lastError;
}

// The text for FailureCode's code, allocated by the system (LocalFree), or
// null when it has none.
inline wchar_t* FailureText(DWORD code)
{
    wchar_t* text = nullptr;
    const DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
    // With ALLOCATE_BUFFER the buffer argument receives the text's address.
    if (FormatMessageW(flags, nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<LPWSTR>(&text),
                       0, nullptr) == 0) {
        return nullptr;
    }
    return text;
}
#else
// `lastError` is what GetLastError returned, asked just before: the errno
// behind it, or its Linux counterpart.
DWORD FailureCode(DWORD lastError);
// The text for FailureCode's code, allocated with LocalAlloc, or null.
wchar_t* FailureText(DWORD code);
#endif
