// The chunk size a controller may declare in the relay's environment.
#include "relay/relay.h"
#include "report/fatal_error.h"

#include <cstdint>
#include <string>

namespace {

const wchar_t ChunkBytesVariable[] = L"FFRELAY_CHUNK_BYTES";
const std::uint64_t LargestChunkBytes = 0xFFFFFFFF;
// Room for any value in range without leading zeros; a longer one is read
// again into a buffer of the size the platform asks for.
const DWORD FirstReadSize = 16;

// The variable's value; false when it is not set at all.
bool ReadVariable(const wchar_t* name, std::wstring& value)
{
    value.assign(FirstReadSize, L'\0');
    for (;;) {
        // An empty value also reads as 0, without an error of its own.
        SetLastError(ERROR_SUCCESS);
        const DWORD length = GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
        if (length == 0) {
            value.clear();
            return GetLastError() != ERROR_ENVVAR_NOT_FOUND;
        }
        if (length < value.size()) {
            value.resize(length);
            return true;
        }
        // Too small: `length` is the size needed, terminator included.
        value.assign(length, L'\0');
    }
}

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
