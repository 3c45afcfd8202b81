// Runs the fuzz target where libFuzzer is not available (g++ builds): on
// each file given, then on COUNT inputs made by a fixed pseudo-random
// generator from SEED, with the bytes the target treats specially made
// common.
//   quoting_replay [--generate COUNT SEED] [FILE...]
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

int main(int argc, char** argv)
{
    unsigned long generated = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--generate") == 0 && i + 2 < argc) {
            const unsigned long count = std::strtoul(argv[i + 1], nullptr, 10);
            std::mt19937 random(static_cast<std::uint32_t>(std::strtoul(argv[i + 2], nullptr, 10)));
            std::vector<std::uint8_t> input;
            for (unsigned long n = 0; n < count; ++n) {
                input.resize(random() % 64);
                for (std::uint8_t& byte : input) {
                    const auto pick = static_cast<std::uint32_t>(random());
                    // Half special bytes (0 ends an argument, below 0x20
                    // picks a special unit), half any byte.
                    byte = static_cast<std::uint8_t>(pick % 2 == 0 ? (pick >> 8) % 0x20 : pick >> 8);
                }
                LLVMFuzzerTestOneInput(input.data(), input.size());
            }
            generated += count;
            i += 2;
            continue;
        }
        std::ifstream file(argv[i], std::ios::binary);
        if (!file) {
            std::fprintf(stderr, "cannot read %s\n", argv[i]);
            return 2;
        }
        const std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    }
    std::printf("%lu generated inputs: every list came back\n", generated);
    return 0;
}
