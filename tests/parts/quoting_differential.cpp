// Differential run of the child's command line against the platform's own
// splitter: generated argument lists, quoted by the relay's quoting into one
// line, split back by the real CommandLineToArgvW. Every list must come back
// exactly. Prints the count of lists and of differences; each difference is
// written out as UTF-16 hex, the sent list and the line.
//   quoting_differential [COUNT [SEED]]
#include "relay/relay.h"
#include "tests/fuzz/argument_lists.h"
#include "tests/platform/differential_output.h"

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

// Pieces that meet each other in random order: backslash runs before
// quotes, separators and the end, characters the rules leave alone, and
// UTF-16 beyond the BMP, paired and lone.
std::vector<std::wstring> PieceList(std::mt19937& random)
{
    static const std::wstring pieces[] = {L"\\",
                                          L"\\",
                                          L"\\\\",
                                          L"\\\\\\",
                                          L"\"",
                                          L"\"\"",
                                          L" ",
                                          L"  ",
                                          L"\t",
                                          L"\n",
                                          L"\v",
                                          L"\r",
                                          L"\f",
                                          L"a",
                                          L"Z",
                                          L"-i",
                                          L"=",
                                          L"\x00e9",
                                          L"\x65e5\x672c",
                                          L"\xd83d\xde00",
                                          std::wstring(1, wchar_t(0xd800)),
                                          std::wstring(1, wchar_t(0xdc00)),
                                          L"''",
                                          L"^",
                                          L"%PATH%",
                                          L"\x3000",
                                          L"\x00a0",
                                          L"\xfeff"};
    std::vector<std::wstring> arguments(random() % 9);
    for (std::wstring& argument : arguments) {
        for (unsigned n = random() % 13; n > 0; --n) {
            argument += pieces[random() % std::size(pieces)];
        }
        if (random() % 16 == 0) {
            const wchar_t any = static_cast<wchar_t>(1 + random() % 0xFFFF);
            argument.insert(random() % (argument.size() + 1), 1, any);
        }
    }
    return arguments;
}

// The fuzz target's decoding, on random bytes.
std::vector<std::wstring> ByteList(std::mt19937& random)
{
    std::vector<std::uint8_t> bytes(random() % 48);
    for (std::uint8_t& byte : bytes) {
        const auto pick = static_cast<std::uint32_t>(random());
        byte = static_cast<std::uint8_t>(pick % 2 == 0 ? (pick >> 8) % 0x20 : pick >> 8);
    }
    return fuzz::WideArguments(bytes.data(), bytes.size());
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    const unsigned long count = argc > 1 ? std::wcstoul(argv[1], nullptr, 10) : 100000;
    const unsigned long seed = argc > 2 ? std::wcstoul(argv[2], nullptr, 10) : 20260101;
    std::mt19937 random(static_cast<std::uint32_t>(seed));
    unsigned long differences = 0;
    unsigned long long arguments = 0;
    for (unsigned long n = 0; n < count; ++n) {
        const std::vector<std::wstring> sent = n % 2 == 0 ? PieceList(random) : ByteList(random);
        arguments += sent.size();
        std::wstring line;
        AppendQuotedArgument(line, L"ffmpeg.exe");
        for (const std::wstring& argument : sent) {
            AppendQuotedArgument(line, argument);
        }
        int splitCount = 0;
        LPWSTR* split = CommandLineToArgvW(line.c_str(), &splitCount);
        std::vector<std::wstring> back;
        if (split != nullptr) {
            back.assign(split, split + splitCount);
            LocalFree(split);
        }
        if (back.empty() || back[0] != L"ffmpeg.exe" ||
            std::vector<std::wstring>(back.begin() + 1, back.end()) != sent) {
            if (++differences <= 10) {
                std::string report = "difference in list " + std::to_string(n) + "\n";
                for (const std::wstring& argument : sent) {
                    report += "  sent:" + Hex(argument) + "\n";
                }
                report += "  line:" + Hex(line) + "\n";
                for (const std::wstring& argument : back) {
                    report += "  back:" + Hex(argument) + "\n";
                }
                Print(report);
            }
        }
    }
    Print("lists=" + std::to_string(count) + " arguments=" + std::to_string(arguments) +
          " differences=" + std::to_string(differences) + "\n");
    return differences == 0 ? 0 : 1;
}
