// What the tests script and observe through the substitute calls.
#pragma once

#include "platform/win32.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace seams {

// Standard input as the part under test sees it: a script of reads. Each
// entry is a count of bytes to deliver, or a failure when negative, and
// whether the writer's write goes on past those bytes. A read that asks for
// less than an entry holds takes what it asked for and leaves the rest to
// the next read, as a pipe does.
struct ScriptedRead {
    ScriptedRead(long count, bool goesOn = false) : bytes(count), writeGoesOn(goesOn) {}
    long bytes;
    bool writeGoesOn;
};
const HANDLE ScriptedInput = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(0x5C1F7));
extern std::vector<ScriptedRead> InputScript;
extern bool InputIsPipe;              // what GetNamedPipeInfo says of it
extern std::vector<DWORD> ReadSizes;  // the size each read asked for

// Observed on one watched handle.
extern std::atomic<HANDLE> Watched;
extern std::atomic<int> WritesInFlight;
extern std::atomic<int> Closes;
extern std::atomic<int> ClosesDuringWrite;
// Writes into the watched handle after this many fail (negative: none do).
extern int WritesBeforeFailure;

// What the pump did, in order, one word each: "r5:3" a ReadFile (or a
// TakePiece) of standard input that asked for 5 bytes and got 3 ("r5:fail" one that failed),
// "p5:3" the same through ReadPieceOfWrite, "w3" a write of 3 bytes into
// the watched handle ("w3:fail" one that failed), and "!" for each
// acknowledgement, placed before the first read or write that followed it.
// Standard output must be captured (testing::internal::CaptureStdout) from
// StartTrace on; EndTrace adds the "!"s written since the last word and
// returns the trace.
void StartTrace();
std::string EndTrace();
// Adds a word to the trace while one is being taken (the substitutes do).
void TraceWord(const std::string& word);

// The failure report's world: standard error is scripted when
// `ErrorIsScripted`, and then what is written to it goes to `ErrorText`,
// the system text for every code is `SystemText` (null: there is none),
// the box variable's value is `NoErrorBox` (null: not set); a box is counted in `Boxes` with its text
// and what standard error held as it showed, and ExitProcess throws
// `Exited`.
const HANDLE ScriptedError = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(0x5C1F8));
extern bool ErrorIsScripted;
extern std::string ErrorText;
extern const wchar_t* SystemText;
extern const wchar_t* NoErrorBox;
extern int Boxes;
extern std::wstring BoxText;
extern std::string ErrorTextAtBox;
struct Exited {
    UINT code;
};

// OpenThread fails with this code; 0: it is the real call.
extern DWORD OpenThreadError;

// Allocations of at least `BigAllocation` bytes above this size fail.
extern std::atomic<std::size_t> AllocationLimit;
const std::size_t BigAllocation = 64 * 1024;

void Reset();

}  // namespace seams
