// Output of the differential runs: plain text on standard output, and
// UTF-16 text written out unit by unit, so a lone surrogate shows as itself.
#pragma once

#include "relay/relay.h"

#include <cstdint>
#include <cstdio>
#include <string>

inline void Print(const std::string& text)
{
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

inline std::string Hex(const std::wstring& text)
{
    std::string hex;
    char unit[8];
    for (const wchar_t c : text) {
        std::snprintf(unit, sizeof unit, " %04x", static_cast<unsigned>(static_cast<std::uint16_t>(c)));
        hex += unit;
    }
    return hex;
}
