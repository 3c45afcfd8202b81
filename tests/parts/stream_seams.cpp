// The substitute calls. This file sees the real platform calls: it is not
// compiled with the seams' include folder first.
#include "tests/parts/stream_seams.h"

#include "platform/pipe_pieces.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>

// The runtimes name the call that tells a descriptor's position differently.
#ifdef _WIN32
#include <io.h>
// With an offset of 0 and SEEK_CUR the call moves nothing and returns the descriptor's current
// position.
#define SeekDescriptor _lseek
#define DescriptorOf _fileno
#else
#include <unistd.h>
#define SeekDescriptor lseek
#define DescriptorOf fileno
#endif

namespace seams {

// Reads consume entries from the front; an entry is erased once all its bytes are taken.
std::vector<ScriptedRead> InputScript;
bool InputIsPipe = true;
std::vector<DWORD> ReadSizes;
std::atomic<HANDLE> Watched{nullptr};
std::atomic<int> WritesInFlight{0};
std::atomic<int> Closes{0};
std::atomic<int> ClosesDuringWrite{0};
// SIZE_MAX lets every allocation through; see __wrap_malloc for the rule.
std::atomic<std::size_t> AllocationLimit{SIZE_MAX};
// -1 lets every watched write through, 0 fails each one from then on, and a positive count is used
// up one write at a time.
int WritesBeforeFailure = -1;
DWORD OpenThreadError = 0;

namespace {

std::string Trace;
bool Tracing = false;
// The captured output's length when StartTrace ran, so only acknowledgements written since then
// are counted.
long OutputAtStart = 0;
// How many of those acknowledgements already have their "!" in the trace.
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
    // For example, if output grew by 3 bytes since the start and 1 was noted, two "!" are added
    // before the word that follows them.
    for (const long written = CapturedOutputLength() - OutputAtStart; AcknowledgementsNoted < written;
         ++AcknowledgementsNoted) {
        AddToTrace("!");
    }
}

}  // namespace

void TraceWord(const std::string& word)
{
    // Outside a trace, words are dropped, so the substitutes may call this at any time.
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
    // Picks up acknowledgements written after the last traced word.
    NoteAcknowledgements();
    Tracing = false;
    return Trace;
}

bool ErrorIsScripted = false;
std::string ErrorText;
const wchar_t* SystemText = nullptr;
const wchar_t* NoErrorBox = nullptr;
int Boxes = 0;
std::wstring BoxText;
std::string ErrorTextAtBox;

void Reset()
{
    ErrorIsScripted = false;
    ErrorText.clear();
    SystemText = nullptr;
    NoErrorBox = nullptr;
    Boxes = 0;
    BoxText.clear();
    ErrorTextAtBox.clear();
    WritesBeforeFailure = -1;
    // Stops any trace a failed test left running.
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
    OpenThreadError = 0;
}

}  // namespace seams

using namespace seams;

namespace {

// The next read of the script: its bytes (0, 1, 2, ... as bytes), and
// whether the write goes on past them. `kind` names the call in the trace.
BOOL ReadScripted(const char* kind, LPVOID buffer, DWORD size, LPDWORD got, bool& writeGoesOn)
{
    // Every size is recorded, even for a read that fails.
    ReadSizes.push_back(size);
    *got = 0;
    const std::string asked = kind + std::to_string(size) + ":";
    // A negative entry is never erased, so every read after it also fails.
    if (InputScript.empty() || InputScript.front().bytes < 0) {
        TraceWord(asked + "fail");
        SetLastError(ERROR_BROKEN_PIPE);
        return FALSE;
    }
    ScriptedRead& next = InputScript.front();
    // For example, an entry {4096, true} read with a size of 1000 gives 1000 bytes and leaves 3096
    // bytes, and the write goes on because count < bytes.
    const DWORD count = std::min(size, static_cast<DWORD>(next.bytes));
    writeGoesOn = next.writeGoesOn || count < static_cast<DWORD>(next.bytes);
    next.bytes -= static_cast<long>(count);
    // An entry of 0 bytes gives one empty read and is erased; with writeGoesOn false, that read
    // ends a write with no bytes of its own.
    if (next.bytes == 0) {
        InputScript.erase(InputScript.begin());
    }
    // The bytes restart at 0 on each read and wrap at 256.
    for (DWORD i = 0; i < count; ++i) {
        static_cast<unsigned char*>(buffer)[i] = static_cast<unsigned char>(i);
    }
    *got = count;
    TraceWord(asked + std::to_string(count));
    return TRUE;
}

}  // namespace

BOOL SeamReadPieceOfWrite(HANDLE source, LPVOID buffer, DWORD size, LPDWORD got, WriteEnd* why)
{
    // Other handles go to the real call: this file is compiled without the seams' folder first, so
    // the name here is the real ReadPieceOfWrite.
    if (source != ScriptedInput) {
        return ReadPieceOfWrite(source, buffer, size, got, why);
    }
    bool writeGoesOn = false;
    const BOOL ok = ReadScripted("p", buffer, size, got, writeGoesOn);
    *why = writeGoesOn ? WriteEnd::MayGoOn : WriteEnd::ReadIsAWrite;
    return ok;
}

// Declared here because SeamPassPieceOn and SeamTakePiece below call them before their
// definitions.
BOOL SeamWriteFile(HANDLE file, LPCVOID data, DWORD size, LPDWORD written, LPOVERLAPPED overlapped);

BOOL SeamReadFile(HANDLE file, LPVOID buffer, DWORD size, LPDWORD got, LPOVERLAPPED overlapped);

BOOL SeamTakePiece(HANDLE source, PieceOfWrite* piece)
{
    if (source != ScriptedInput) {
        return TakePiece(source, piece);
    }
    // Marks the piece as bytes in its buffer, so SeamPassPieceOn sends it through SeamWriteFile,
    // where it is traced and may fail.
    piece->heldInPipe = -1;
    // A plain take of scripted input is traced as "r", as a ReadFile is.
    return SeamReadFile(source, piece->buffer, piece->capacity, &piece->size, nullptr);
}

BOOL SeamTakePieceOfWrite(HANDLE source, PieceOfWrite* piece, WriteEnd* why)
{
    if (source != ScriptedInput) {
        return TakePieceOfWrite(source, piece, why);
    }
    piece->heldInPipe = -1;
    return SeamReadPieceOfWrite(source, piece->buffer, piece->capacity, &piece->size, why);
}

BOOL SeamPassPieceOn(HANDLE target, PieceOfWrite* piece)
{
    // Only buffered pieces bound for the watched handle are substituted; a piece held in the pipe
    // goes through the real call.
    if (target != Watched.load() || piece->heldInPipe >= 0) {
        return PassPieceOn(target, piece);
    }
    DWORD written = 0;
    return SeamWriteFile(target, piece->buffer, piece->size, &written, nullptr);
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
    if (file == ScriptedError) {
        // Scripted standard error collects every byte and never fails.
        ErrorText.append(static_cast<const char*>(data), size);
        *written = size;
        return TRUE;
    }
    const bool watched = file == Watched.load();
    if (!watched) {
        return WriteFile(file, data, size, written, overlapped);
    }
    // For example, with 1 the first write passes and sets the count to 0, and the second fails
    // with ERROR_NO_DATA.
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
    // The count brackets the real write, so a SeamCloseHandle on another thread can tell that it
    // closed during a write.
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
    // The real close happens whether or not the handle is watched.
    return CloseHandle(handle);
}

HANDLE SeamGetStdHandle(DWORD which)
{
    if (which == STD_ERROR_HANDLE && ErrorIsScripted) {
        return ScriptedError;
    }
    // Standard input is always the scripted input, whether or not standard error is scripted.
    return which == STD_INPUT_HANDLE ? ScriptedInput : GetStdHandle(which);
}

DWORD SeamFormatMessageW(DWORD flags, LPCVOID source, DWORD code, DWORD language, LPWSTR buffer, DWORD size,
                         va_list* arguments)
{
    if (!ErrorIsScripted) {
        return FormatMessageW(flags, source, code, language, buffer, size, arguments);
    }
    // No text: the call fails the way the real one does for a code it has no message for.
    if (SystemText == nullptr) {
        SetLastError(ERROR_MR_MID_NOT_FOUND);
        return 0;
    }
    // Only the report's way: a block allocated for the caller.
    const std::size_t length = std::wcslen(SystemText);
    // The flags are not checked: the block is always allocated with LocalAlloc, and buffer is
    // taken as the pointer-to-pointer that FORMAT_MESSAGE_ALLOCATE_BUFFER makes of it.
    auto* block = static_cast<wchar_t*>(LocalAlloc(LMEM_FIXED, (length + 1) * sizeof(wchar_t)));
    std::wmemcpy(block, SystemText, length + 1);
    *reinterpret_cast<wchar_t**>(buffer) = block;
    // Like the real call, the length excludes the terminator.
    return static_cast<DWORD>(length);
}

DWORD SeamGetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size)
{
    // Only the box variable is scripted, and only while standard error is.
    if (!ErrorIsScripted || std::wcscmp(name, L"FFRELAY_NO_ERROR_BOX") != 0) {
        return GetEnvironmentVariableW(name, buffer, size);
    }
    if (NoErrorBox == nullptr) {
        SetLastError(ERROR_ENVVAR_NOT_FOUND);
        return 0;
    }
    const DWORD length = static_cast<DWORD>(std::wcslen(NoErrorBox));
    // A buffer too small gets the size needed including the terminator; a success returns the
    // length without it.
    if (length + 1 > size) {
        return length + 1;
    }
    std::wmemcpy(buffer, NoErrorBox, length + 1);
    return length;
}

int SeamMessageBoxW(HWND, LPCWSTR text, LPCWSTR, UINT)
{
    ++Boxes;
    BoxText = text;
    // This snapshot lets a test check that the line was written before the box appeared.
    ErrorTextAtBox = ErrorText;
    // No window is shown; the box counts as dismissed.
    return IDOK;
}

void SeamExitProcess(UINT code)
{
    // Throwing keeps the call from returning, so the test catches Exited and reads the exit code.
    throw Exited{code};
}

HANDLE SeamOpenThread(DWORD access, BOOL inherit, DWORD threadId)
{
    if (OpenThreadError != 0) {
        SetLastError(OpenThreadError);
        return nullptr;
    }
    return OpenThread(access, inherit, threadId);
}

BOOL SeamGetNamedPipeInfo(HANDLE pipe, LPDWORD flags, LPDWORD outSize, LPDWORD inSize, LPDWORD instances)
{
    if (pipe == ScriptedInput) {
        // Not a pipe: the call fails and leaves the out-parameters untouched.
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
    // Small allocations always pass so the runtime keeps working; for example, with a limit of
    // 20000000 a request for 33177600 bytes is refused and one for 16588800 bytes passes, while a
    // limit of 0 refuses every big one.
    if (size >= BigAllocation && size > AllocationLimit.load()) {
        return nullptr;
    }
    return __real_malloc(size);
}
