// Prints RawPictureSize for argument lists, so that a test can hold it
// against the real ffmpeg.
//
//   raw_video_probe ARGUMENT...   one list: its own arguments
//   raw_video_probe --lines       a list for each line of standard input,
//                                 its arguments UTF-8 and separated by
//                                 U+001F (an empty line is no arguments)
//
// For each list one line: the bytes, a tab, and the reason when 0.
#include "relay/relay.h"

#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

namespace {

const char ArgumentSeparator = '\x1f';

// The test writes valid UTF-8 only.
std::wstring WideFromUtf8(const std::string& bytes)
{
    std::wstring text;
    for (size_t i = 0; i < bytes.size();) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        const size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        char32_t codePoint = length == 1 ? lead : lead & (0x7F >> length);
        for (size_t k = 1; k < length && i + k < bytes.size(); ++k) {
            codePoint = (codePoint << 6) | (static_cast<unsigned char>(bytes[i + k]) & 0x3F);
        }
        text += static_cast<wchar_t>(codePoint);
        i += length;
    }
    return text;
}

void PrintSize(const std::vector<std::wstring>& arguments)
{
    const PictureSize size = RawPictureSize(arguments);
    std::cout << size.bytes << '\t' << size.whyNot << '\n';
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && std::string(argv[1]) == "--lines") {
        std::string line;
        while (std::getline(std::cin, line)) {
            std::vector<std::wstring> arguments;
            for (size_t start = 0; !line.empty() && start <= line.size();) {
                const size_t end = std::min(line.find(ArgumentSeparator, start), line.size());
                arguments.push_back(WideFromUtf8(line.substr(start, end - start)));
                start = end + 1;
            }
            PrintSize(arguments);
        }
        return 0;
    }
    std::vector<std::wstring> arguments;
    for (int index = 1; index < argc; ++index) {
        arguments.push_back(WideFromUtf8(argv[index]));
    }
    PrintSize(arguments);
    return 0;
}
