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

// FNV-1a, 64 bits.
const std::uint64_t ChecksumStart = 0xCBF29CE484222325ull;

inline std::uint64_t ChecksumAdd(std::uint64_t sum, const unsigned char* data, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i) {
        sum = (sum ^ data[i]) * 0x100000001B3ull;
    }
    return sum;
}
