// What a "!" stands for: the chunk size a controller may declare in the
// relay's environment, or a raw picture's size from the encoder's arguments.
#include "platform/conventions.h"
#include "relay/relay.h"
#include "report/fatal_error.h"
#include "report/trace.h"

#include <cstdint>
#include <string>

namespace {

const wchar_t ChunkBytesVariable[] = L"FFRELAY_CHUNK_BYTES";
const std::uint64_t LargestChunkBytes = 0xFFFFFFFF;

// Decimal digits only, from 1 to LargestChunkBytes: no sign, no spaces, no
// other base. Leading zeros change nothing.
bool ParseChunkBytes(const std::wstring& text, DWORD& bytes)
{
    std::uint64_t value = 0;
    for (const wchar_t digit : text) {
        if (digit < L'0' || digit > L'9') {
            return false;
        }
        value = value * 10 + static_cast<std::uint64_t>(digit - L'0');
        if (value > LargestChunkBytes) {
            return false;
        }
    }
    bytes = static_cast<DWORD>(value);
    return value > 0;
}

}  // namespace

DWORD DeclaredChunkBytes()
{
    std::wstring text;
    if (!ReadVariable(ChunkBytesVariable, text)) {
        return 0;
    }
    DWORD bytes = 0;
    if (!ParseChunkBytes(text, bytes)) {
        SetLastError(ERROR_INVALID_DATA);
        ReportFatalError(ChunkBytesVariable);
    }
    return bytes;
}

CountedChunks ChunksToCount()
{
    CountedChunks counted;
    counted.bytes = DeclaredChunkBytes();
    if (counted.bytes != 0 || PipeReadsTakeWholeWrites) {
        return counted;
    }
    const PictureSize picture = RawPictureSize(RelayArguments());
    if (picture.bytes == 0) {
        Trace("no raw pictures to count: {}", picture.whyNot.c_str());
        return counted;
    }
    counted.bytes = picture.bytes;
    counted.pictures = true;
    return counted;
}
