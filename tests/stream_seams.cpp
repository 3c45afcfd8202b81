// The substitute calls. This file sees the real platform calls: it is not
// compiled with the seams' include folder first.
#include "tests/stream_seams.h"

#include "platform/pipe_reads.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace seams {

// Entries are used front first, one per scripted read, and each read erases its entry. A negative
// byte count, or an empty script, makes that read fail with ERROR_BROKEN_PIPE.
std::vector<ScriptedRead> InputScript;
// This is taken from the entry just read, and SeamLastReadEndedAWrite reports its negation.
bool LastReadGoesOn = false;
bool InputIsPipe = true;
// One entry for every read on the scripted handle, failing reads included, holding the buffer size
// the caller offered.
std::vector<DWORD> ReadSizes;
std::atomic<HANDLE> Watched{nullptr};
// This counts writes on the Watched handle that are still inside WriteFile, so a close can tell
// that it overlapped one.
std::atomic<int> WritesInFlight{0};
std::atomic<int> Closes{0};
std::atomic<int> ClosesDuringWrite{0};
std::atomic<std::size_t> AllocationLimit{SIZE_MAX};

void Reset()
{
    InputScript.clear();
    LastReadGoesOn = false;
    InputIsPipe = true;
    ReadSizes.clear();
    Watched = nullptr;
    WritesInFlight = 0;
    Closes = 0;
    ClosesDuringWrite = 0;
    // SIZE_MAX means no allocation is refused.
    AllocationLimit = SIZE_MAX;
}

}  // namespace seams

using namespace seams;

BOOL SeamReadFile(HANDLE file, LPVOID buffer, DWORD size, LPDWORD got, LPOVERLAPPED overlapped)
{
    if (file != ScriptedInput) {
        return ReadFile(file, buffer, size, got, overlapped);
    }
    // The size is recorded before the failure check, so a read that breaks the pipe still leaves
    // its size behind.
    ReadSizes.push_back(size);
    *got = 0;
    if (InputScript.empty() || InputScript.front().bytes < 0) {
        SetLastError(ERROR_BROKEN_PIPE);
        return FALSE;
    }
    // The entry is erased whole even when it is cut short. For example, a 4096-byte buffer and an
    // entry of 10000 give 4096 bytes, and the other 5904 never arrive.
    const DWORD count = std::min(size, static_cast<DWORD>(InputScript.front().bytes));
    LastReadGoesOn = InputScript.front().writeGoesOn;
    InputScript.erase(InputScript.begin());
    for (DWORD i = 0; i < count; ++i) {
        // Each read starts its byte values again at zero, wrapping at 256.
        static_cast<unsigned char*>(buffer)[i] = static_cast<unsigned char>(i);
    }
    *got = count;
    return TRUE;
}

bool SeamLastReadEndedAWrite(HANDLE source)
{
    return source == ScriptedInput ? !LastReadGoesOn : LastReadEndedAWrite(source);
}

BOOL SeamWriteFile(HANDLE file, LPCVOID data, DWORD size, LPDWORD written, LPOVERLAPPED overlapped)
{
    // Watched is loaded once, so the increment and decrement always pair up even if Watched
    // changes during the write.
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
    // Standard input is always the scripted handle. Other standard handles are the real ones.
    return which == STD_INPUT_HANDLE ? ScriptedInput : GetStdHandle(which);
}

BOOL SeamGetNamedPipeInfo(HANDLE pipe, LPDWORD flags, LPDWORD outSize, LPDWORD inSize, LPDWORD instances)
{
    if (pipe == ScriptedInput) {
        // As a pipe it returns TRUE without filling any out-parameter. Otherwise it fails with
        // ERROR_INVALID_FUNCTION.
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
    // Only requests of at least BigAllocation that also exceed the limit fail. Smaller requests
    // always reach the real malloc.
    if (size >= BigAllocation && size > AllocationLimit.load()) {
        return nullptr;
    }
    return __real_malloc(size);
}
