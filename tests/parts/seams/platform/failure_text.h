// The report's code and text for a failure, over the substitute calls: the
// last error itself and FormatMessageW's text for it, on every build, so
// that a test scripts both (seams::SystemText).
#pragma once

#include "platform/win32.h"

inline DWORD FailureCode(DWORD lastError)
{
    return lastError;
}

inline wchar_t* FailureText(DWORD code)
{
    wchar_t* text = nullptr;
    const DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
    if (FormatMessageW(flags, nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<LPWSTR>(&text),
                       0, nullptr) == 0) {
        return nullptr;
    }
    return text;
}
