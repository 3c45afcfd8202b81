// Byte patterns and a checksum shared by the stand-in child and the tests,
// so that both sides can tell exactly which bytes arrived, in which order.
#pragma once

#include <cstddef>
#include <cstdint>

// A stream of bytes that depends on the position and on a seed, so that a
// lost, repeated or reordered piece changes the bytes seen.
inline unsigned char PatternByte(std::uint64_t position, std::uint32_t seed)
{
    std::uint64_t x = position * 0x9E3779B97F4A7C15ull + seed * 0xBF58476D1CE4E5B9ull;
    x ^= x >> 29;
    return static_cast<unsigned char>(x ^ (x >> 11));
}

inline void FillPattern(unsigned char* out, std::size_t count, std::uint64_t start, std::uint32_t seed)
{
    for (std::size_t i = 0; i < count; ++i) {
        out[i] = PatternByte(start + i, seed);
    }
}

// CRC-32 (the zlib one), so that a controller in any language can check it.
inline std::uint32_t ChecksumAdd(std::uint32_t crc, const unsigned char* data, std::size_t count)
{
    static const auto table = [] {
        struct Table {
            std::uint32_t entry[256];
        } t{};
        for (std::uint32_t n = 0; n < 256; ++n) {
            std::uint32_t c = n;
            for (int k = 0; k < 8; ++k) {
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            }
            t.entry[n] = c;
        }
        return t;
    }();
    crc = ~crc;
    for (std::size_t i = 0; i < count; ++i) {
        crc = table.entry[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    }
    return ~crc;
}
