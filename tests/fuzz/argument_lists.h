// Turns fuzz bytes into argument lists, in two forms: wide text made mostly
// of the characters the splitting rules care about, and raw argument bytes
// as a Linux program receives them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fuzz {

// Byte 0 ends an argument. Bytes below 0x20 pick a unit from a small set of
// separators, quotes, backslashes and units beyond ASCII (lone surrogates
// and the layer's escapes among them); byte 0x1F takes the next two bytes
// as one code unit; every other byte is that character.
inline std::vector<std::wstring> WideArguments(const std::uint8_t* data, std::size_t size)
{
    static const wchar_t special[] = {L'\\',
                                      L'\\',
                                      L'"',
                                      L' ',
                                      L'\t',
                                      L'\n',
                                      L'\v',
                                      L'\r',
                                      L'\f',
                                      L'a',
                                      wchar_t(0xE9),
                                      wchar_t(0x65E5),
                                      wchar_t(0xD83D),
                                      wchar_t(0xDE00),
                                      wchar_t(0xDC80),
                                      wchar_t(0xDCFF),
                                      wchar_t(0xFFFD),
                                      wchar_t(0xFEFF),
                                      L'^',
                                      L'%',
                                      L'\'',
                                      wchar_t(0x7F),
                                      wchar_t(0xA0),
                                      wchar_t(0x3000)};
    std::vector<std::wstring> arguments;
    if (size == 0) {
        return arguments;
    }
    arguments.emplace_back();
    for (std::size_t i = 0; i < size; ++i) {
        const std::uint8_t byte = data[i];
        if (byte == 0) {
            arguments.emplace_back();
        } else if (byte == 0x1F && i + 2 < size) {
            const wchar_t unit = static_cast<wchar_t>(data[i + 1] << 8 | data[i + 2]);
            i += 2;
            if (unit != 0) {
                arguments.back() += unit;
            }
        } else if (byte < 0x20) {
            arguments.back() += special[byte % (sizeof special / sizeof special[0])];
        } else {
            arguments.back() += static_cast<wchar_t>(byte);
        }
    }
    return arguments;
}

// Byte 0 ends an argument; every other byte is itself.
inline std::vector<std::string> ByteArguments(const std::uint8_t* data, std::size_t size)
{
    std::vector<std::string> arguments;
    if (size == 0) {
        return arguments;
    }
    arguments.emplace_back();
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            arguments.emplace_back();
        } else {
            arguments.back() += static_cast<char>(data[i]);
        }
    }
    return arguments;
}

}  // namespace fuzz
