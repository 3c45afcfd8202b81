// What the tests script and observe through the substitute calls.
#pragma once

#include "platform/win32.h"

#include <atomic>
#include <cstdint>
#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

namespace seams {

// Standard input as the part under test sees it: a script of reads. Each
// entry is a count of bytes to deliver, or a failure when negative, and
// whether the writer's write goes on past those bytes.
struct ScriptedRead {
    ScriptedRead(long count, bool goesOn = false) : bytes(count), writeGoesOn(goesOn) {}
    long bytes;
    bool writeGoesOn;
};
const HANDLE ScriptedInput = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(0x5C1F7));
extern std::vector<ScriptedRead> InputScript;
extern bool InputIsPipe;            // what GetNamedPipeInfo says of it
extern std::vector<DWORD> ReadSizes;  // the size each read asked for

// Observed on one watched handle.
extern std::atomic<HANDLE> Watched;
extern std::atomic<int> WritesInFlight;
extern std::atomic<int> Closes;
extern std::atomic<int> ClosesDuringWrite;

// Allocations of at least `BigAllocation` bytes above this size fail.
extern std::atomic<std::size_t> AllocationLimit;
const std::size_t BigAllocation = 64 * 1024;

void Reset();

}  // namespace seams
