// The substitute calls. This file sees the real platform calls: it is not
// compiled with the seams' include folder first.
#include "tests/parts/stream_seams.h"

#include "platform/pipe_reads.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// The runtimes name the call that tells a descriptor's position differently.
#ifdef _WIN32
#include <io.h>
#define SeekDescriptor _lseek
#define DescriptorOf _fileno
#else
#include <unistd.h>
#define SeekDescriptor lseek
#define DescriptorOf fileno
#endif

namespace seams {

std::vector<ScriptedRead> InputScript;
bool InputIsPipe = true;
std::vector<DWORD> ReadSizes;
std::atomic<HANDLE> Watched{nullptr};
std::atomic<int> WritesInFlight{0};
std::atomic<int> Closes{0};
std::atomic<int> ClosesDuringWrite{0};
std::atomic<std::size_t> AllocationLimit{SIZE_MAX};
int WritesBeforeFailure = -1;

namespace {

std::string Trace;
bool Tracing = false;
long OutputAtStart = 0;
long AcknowledgementsNoted = 0;

// Every "!" is flushed as it is written, so the captured output's length
// is the count so far.
long CapturedOutputLength()
{
    return static_cast<long>(SeekDescriptor(DescriptorOf(stdout), 0, SEEK_CUR));
}

void AddToTrace(const std::string& word)
{
    if (!Trace.empty()) {
        Trace += ' ';
    }
    Trace += word;
}

void NoteAcknowledgements()
{
    for (const long written = CapturedOutputLength() - OutputAtStart; AcknowledgementsNoted < written;
         ++AcknowledgementsNoted) {
        AddToTrace("!");
    }
}

}  // namespace

void TraceWord(const std::string& word)
{
    if (Tracing) {
        NoteAcknowledgements();
        AddToTrace(word);
    }
}

void StartTrace()
{
    Trace.clear();
    OutputAtStart = CapturedOutputLength();
    AcknowledgementsNoted = 0;
    Tracing = true;
}

std::string EndTrace()
{
    NoteAcknowledgements();
    Tracing = false;
    return Trace;
}

void Reset()
{
    WritesBeforeFailure = -1;
    Tracing = false;
    Trace.clear();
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
// whether the write goes on past them. `kind` names the call in the trace.
BOOL ReadScripted(const char* kind, LPVOID buffer, DWORD size, LPDWORD got, bool& writeGoesOn)
{
    ReadSizes.push_back(size);
    *got = 0;
    const std::string asked = kind + std::to_string(size) + ":";
    if (InputScript.empty() || InputScript.front().bytes < 0) {
        TraceWord(asked + "fail");
        SetLastError(ERROR_BROKEN_PIPE);
        return FALSE;
    }
    ScriptedRead& next = InputScript.front();
    const DWORD count = std::min(size, static_cast<DWORD>(next.bytes));
    writeGoesOn = next.writeGoesOn || count < static_cast<DWORD>(next.bytes);
    next.bytes -= static_cast<long>(count);
    if (next.bytes == 0) {
        InputScript.erase(InputScript.begin());
    }
    for (DWORD i = 0; i < count; ++i) {
        static_cast<unsigned char*>(buffer)[i] = static_cast<unsigned char>(i);
    }
    *got = count;
    TraceWord(asked + std::to_string(count));
    return TRUE;
}

}  // namespace

BOOL SeamReadPieceOfWrite(HANDLE source, LPVOID buffer, DWORD size, LPDWORD got, bool* endsAWrite)
{
    if (source != ScriptedInput) {
        return ReadPieceOfWrite(source, buffer, size, got, endsAWrite);
    }
    bool writeGoesOn = false;
    const BOOL ok = ReadScripted("p", buffer, size, got, writeGoesOn);
    *endsAWrite = !writeGoesOn;
    return ok;
}

BOOL SeamReadFile(HANDLE file, LPVOID buffer, DWORD size, LPDWORD got, LPOVERLAPPED overlapped)
{
    if (file != ScriptedInput) {
        return ReadFile(file, buffer, size, got, overlapped);
    }
    bool writeGoesOn = false;
    return ReadScripted("r", buffer, size, got, writeGoesOn);
}

BOOL SeamWriteFile(HANDLE file, LPCVOID data, DWORD size, LPDWORD written, LPOVERLAPPED overlapped)
{
    const bool watched = file == Watched.load();
    if (!watched) {
        return WriteFile(file, data, size, written, overlapped);
    }
    if (WritesBeforeFailure == 0) {
        TraceWord("w" + std::to_string(size) + ":fail");
        *written = 0;
        SetLastError(ERROR_NO_DATA);
        return FALSE;
    }
    if (WritesBeforeFailure > 0) {
        --WritesBeforeFailure;
    }
    TraceWord("w" + std::to_string(size));
    ++WritesInFlight;
    const BOOL ok = WriteFile(file, data, size, written, overlapped);
    --WritesInFlight;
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
