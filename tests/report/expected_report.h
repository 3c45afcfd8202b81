// The text the relay's failure report gives for a step and an error code,
// with the system's own text for the code as this system words it (Wine's
// texts differ from Windows').
#pragma once

#include <windows.h>

#include <string>

inline std::wstring ExpectedReportText(const wchar_t* label, DWORD code)
{
    wchar_t* systemText = nullptr;
    FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                   code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<LPWSTR>(&systemText), 0, nullptr);
    std::wstring expected = std::wstring(label) + L" failed with error " + std::to_wstring(static_cast<int>(code)) +
                            L": " + (systemText != nullptr ? systemText : L"Unknown error");
    LocalFree(systemText);
    return expected;
}

// Without the line ends and spaces at its end.
inline std::wstring Trimmed(std::wstring text)
{
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) {
        text.pop_back();
    }
    return text;
}
