// CommandLineToArgvW on arbitrary command lines, not only on lines the
// relay's quoting builds. Lines are generated from a seed, split, and each
// block of lines is folded into one digest. The digests Wine's own splitter
// gives are kept in split_digests.inc; both builds check theirs against
// them, so the Linux layer's splitter is held to Wine's on the same lines.
//   split_differential                  check against the kept digests
//   split_differential --record         print the digests, in the kept form
//   split_differential --show FIRST LAST  print those lines and their splits
#include "relay/relay.h"
#include "tests/platform/differential_output.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr std::uint32_t Seed = 20261212;
constexpr unsigned long LinesPerBlock = 100;

const std::uint32_t KeptDigests[] = {
#include "split_digests.inc"
};
constexpr unsigned long BlockCount = sizeof KeptDigests / sizeof KeptDigests[0];

// A line of pieces in random order: separators of every kind at the start,
// between and at the end; quotes alone, doubled and tripled; backslash runs
// before quotes and elsewhere; a quoted or bare program name, or none.
std::wstring RandomLine(std::mt19937& random)
{
    static const std::wstring pieces[] = {L" ",
                                          L"  ",
                                          L"\t",
                                          L"\n",
                                          L"\r",
                                          L"\v",
                                          L"\"",
                                          L"\"",
                                          L"\"\"",
                                          L"\"\"\"",
                                          L"\\",
                                          L"\\\\",
                                          L"\\\\\\",
                                          L"\\\"",
                                          L"\\\\\"",
                                          L"a",
                                          L"bc",
                                          L"-i",
                                          L"x.exe",
                                          L"C:\\dir\\",
                                          L"\x00e9",
                                          L"\xd83d\xde00",
                                          std::wstring(1, wchar_t(0xd800)),
                                          L"\x3000",
                                          L"\x00a0"};
    std::wstring line;
    for (auto n = 1 + random() % 24; n > 0; --n) {
        line += pieces[random() % std::size(pieces)];
    }
    return line;
}

std::vector<std::wstring> Split(const std::wstring& line)
{
    int count = 0;
    LPWSTR* split = CommandLineToArgvW(line.c_str(), &count);
    std::vector<std::wstring> arguments;
    if (split != nullptr) {
        arguments.assign(split, split + count);
        LocalFree(split);
    }
    return arguments;
}

// FNV-1a over the count, then each argument's length and 16-bit units.
void Fold(std::uint32_t& digest, std::uint32_t value)
{
    for (int shift = 0; shift < 32; shift += 8) {
        digest = (digest ^ ((value >> shift) & 0xFF)) * 16777619u;
    }
}

std::uint32_t Digest(const std::vector<std::wstring>& arguments, std::uint32_t digest)
{
    Fold(digest, static_cast<std::uint32_t>(arguments.size()));
    for (const std::wstring& argument : arguments) {
        Fold(digest, static_cast<std::uint32_t>(argument.size()));
        for (const wchar_t c : argument) {
            Fold(digest, static_cast<std::uint16_t>(c));
        }
    }
    return digest;
}

std::vector<std::uint32_t> BlockDigests(std::vector<std::wstring>* lines = nullptr)
{
    std::mt19937 random(Seed);
    std::vector<std::uint32_t> digests;
    for (unsigned long block = 0; block < BlockCount; ++block) {
        std::uint32_t digest = 2166136261u;
        for (unsigned long n = 0; n < LinesPerBlock; ++n) {
            const std::wstring line = RandomLine(random);
            digest = Digest(Split(line), digest);
            if (lines != nullptr) {
                lines->push_back(line);
            }
        }
        digests.push_back(digest);
    }
    return digests;
}

void Show(unsigned long first, unsigned long last)
{
    std::vector<std::wstring> lines;
    BlockDigests(&lines);
    for (unsigned long n = first; n <= last && n < lines.size(); ++n) {
        std::string report = "line " + std::to_string(n) + ":" + Hex(lines[n]) + "\n";
        for (const std::wstring& argument : Split(lines[n])) {
            report += "  arg:" + Hex(argument) + "\n";
        }
        Print(report);
    }
}

}  // namespace

int wmain(int argc, wchar_t** argv, wchar_t**)
{
    if (argc > 1 && std::wcscmp(argv[1], L"--record") == 0) {
        for (const std::uint32_t digest : BlockDigests()) {
            char entry[16];
            std::snprintf(entry, sizeof entry, "0x%08x,\n", static_cast<unsigned>(digest));
            Print(entry);
        }
        return 0;
    }
    if (argc > 3 && std::wcscmp(argv[1], L"--show") == 0) {
        Show(std::wcstoul(argv[2], nullptr, 10), std::wcstoul(argv[3], nullptr, 10));
        return 0;
    }
    const std::vector<std::uint32_t> digests = BlockDigests();
    unsigned long differing = 0;
    for (unsigned long block = 0; block < BlockCount; ++block) {
        if (digests[block] != KeptDigests[block] && ++differing <= 5) {
            Print("block " + std::to_string(block) + " differs (lines " + std::to_string(block * LinesPerBlock) +
                  " to " + std::to_string((block + 1) * LinesPerBlock - 1) + ")\n");
        }
    }
    Print("lines=" + std::to_string(BlockCount * LinesPerBlock) + " differing_blocks=" + std::to_string(differing) +
          "\n");
    return differing == 0 ? 0 : 1;
}
