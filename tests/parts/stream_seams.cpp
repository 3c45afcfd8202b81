// The substitute calls. This file sees the real platform calls: it is not
// compiled with the seams' include folder first.
#include "tests/parts/stream_seams.h"

#include "platform/pipe_reads.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace seams {

std::vector<ScriptedRead> InputScript;
bool InputIsPipe = true;
std::vector<DWORD> ReadSizes;
std::atomic<HANDLE> Watched{nullptr};
std::atomic<int> WritesInFlight{0};
std::atomic<int> Closes{0};
std::atomic<int> ClosesDuringWrite{0};
std::atomic<std::size_t> AllocationLimit{SIZE_MAX};

void Reset()
{
    InputScript.clear();
    InputIsPipe = true;
    ReadSizes.clear();
    Watched = nullptr;
    WritesInFlight = 0;
    Closes = 0;
    ClosesDuringWrite = 0;
    AllocationLimit = SIZE_MAX;
}

}  // namespace seams

using namespace seams;

namespace {

// The next read of the script: its bytes (0, 1, 2, ... as bytes), and
// whether the write goes on past them.
BOOL ReadScripted(LPVOID buffer, DWORD size, LPDWORD got, bool& writeGoesOn)
{
    ReadSizes.push_back(size);
    *got = 0;
    if (InputScript.empty() || InputScript.front().bytes < 0) {
        SetLastError(ERROR_BROKEN_PIPE);
        return FALSE;
    }
    const DWORD count = std::min(size, static_cast<DWORD>(InputScript.front().bytes));
    writeGoesOn = InputScript.front().writeGoesOn;
    InputScript.erase(InputScript.begin());
    for (DWORD i = 0; i < count; ++i) {
        static_cast<unsigned char*>(buffer)[i] = static_cast<unsigned char>(i);
    }
    *got = count;
    return TRUE;
}

}  // namespace

BOOL SeamReadPieceOfWrite(HANDLE source, LPVOID buffer, DWORD size, LPDWORD got, bool* endsAWrite)
{
    if (source != ScriptedInput) {
        return ReadPieceOfWrite(source, buffer, size, got, endsAWrite);
    }
    bool writeGoesOn = false;
    const BOOL ok = ReadScripted(buffer, size, got, writeGoesOn);
    *endsAWrite = !writeGoesOn;
    return ok;
}

BOOL SeamWriteFile(HANDLE file, LPCVOID data, DWORD size, LPDWORD written, LPOVERLAPPED overlapped)
{
    const bool watched = file == Watched.load();
    if (watched) {
        ++WritesInFlight;
    }
    const BOOL ok = WriteFile(file, data, size, written, overlapped);
    if (watched) {
        --WritesInFlight;
    }
    return ok;
}

BOOL SeamCloseHandle(HANDLE handle)
{
    if (handle == Watched.load()) {
        ++Closes;
        if (WritesInFlight.load() != 0) {
            ++ClosesDuringWrite;
        }
    }
    return CloseHandle(handle);
}

HANDLE SeamGetStdHandle(DWORD which)
{
    return which == STD_INPUT_HANDLE ? ScriptedInput : GetStdHandle(which);
}

BOOL SeamGetNamedPipeInfo(HANDLE pipe, LPDWORD flags, LPDWORD outSize, LPDWORD inSize, LPDWORD instances)
{
    if (pipe == ScriptedInput) {
        if (!InputIsPipe) {
            SetLastError(ERROR_INVALID_FUNCTION);
        }
        return InputIsPipe ? TRUE : FALSE;
    }
    return GetNamedPipeInfo(pipe, flags, outSize, inSize, instances);
}

// Linked with --wrap=malloc: big allocations fail past the test's limit.
extern "C" void* __real_malloc(std::size_t size);
extern "C" void* __wrap_malloc(std::size_t size)
{
    if (size >= BigAllocation && size > AllocationLimit.load()) {
        return nullptr;
    }
    return __real_malloc(size);
}
