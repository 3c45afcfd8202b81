// The relay's settings in its environment: the trace a user asks for, the
// chunk size a controller declares, the encoder a user chooses.
// (FFRELAY_NO_ERROR_BOX is the failure report's own: it is read there,
// where any failure may need it.)
#include "relay/relay.h"
#include "report/fatal_error.h"
#include "report/trace.h"

#include <cstdint>
#include <string>

namespace {

const wchar_t TraceVariable[] = L"FFRELAY_TRACE";
const wchar_t ChunkBytesVariable[] = L"FFRELAY_CHUNK_BYTES";
const wchar_t EncoderVariable[] = L"FFRELAY_FFMPEG";
const std::uint64_t LargestChunkBytes = 0xFFFFFFFF;
// Room for a short value; a longer one is read again into a buffer of the
// size the platform asks for.
const DWORD FirstReadSize = 16;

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

// A refused value, reported under its variable's name with what it is and
// what the relay takes: NAME="VALUE"; ACCEPTED.
[[noreturn]] void RefuseVariable(const wchar_t* name, const std::wstring& value, const wchar_t* accepted)
{
    const std::wstring detail = std::wstring(name) + L"=\"" + value + L"\"; " + accepted;
    ReportFatalError(name, detail.c_str());
}

}  // namespace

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

void StartTraceIfAsked()
{
    std::wstring path;
    if (!ReadVariable(TraceVariable, path)) {
        return;
    }
    const wchar_t* accepted = L"a regular file the relay can append to";
    if (path.empty()) {
        SetLastError(ERROR_INVALID_DATA);  // names no file
        RefuseVariable(TraceVariable, path, accepted);
    }
    if (!OpenTrace(path.c_str())) {
        RefuseVariable(TraceVariable, path, accepted);
    }
    // Several runs may share the file: their threads' ids tell them apart
    // from here on.
    Trace("trace started in process {}", GetCurrentProcessId());
}

DWORD DeclaredChunkBytes()
{
    std::wstring text;
    if (!ReadVariable(ChunkBytesVariable, text)) {
        return 0;
    }
    DWORD bytes = 0;
    if (!ParseChunkBytes(text, bytes)) {
        SetLastError(ERROR_INVALID_DATA);
        RefuseVariable(ChunkBytesVariable, text, L"a whole number from 1 to 4294967295");
    }
    return bytes;
}

bool ChosenEncoder(std::wstring& program)
{
    return ReadVariable(EncoderVariable, program);
}
