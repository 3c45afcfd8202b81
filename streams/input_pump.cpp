// The input pump: standard input into the child's input, acknowledged.
#include "platform/pipe_reads.h"
#include "streams/streams.h"

#include <cstdio>
#include <cstdlib>

namespace {

// Whole pictures when memory allows; smaller chunks rather than none.
void* AllocateInputBuffer(DWORD& size)
{
    size = InputChunkSize;
    for (;;) {
        if (void* buffer = std::malloc(size)) {
            return buffer;
        }
        if (size == MinInputChunkSize) {
            return nullptr;
        }
        size = size / 2 > MinInputChunkSize ? size / 2 : MinInputChunkSize;
    }
}

// An empty read from a real pipe is a writer's empty write: acknowledge it
// and read on. From anything else (a disk file at its end, a console, a pipe
// the platform cannot vouch for) an empty read is the end of the input.
bool EmptyReadsMayContinue(HANDLE source)
{
    return GetNamedPipeInfo(source, nullptr, nullptr, nullptr, nullptr) != FALSE;
}

void Acknowledge()
{
    std::printf("%c", AckMarker);
    std::fflush(stdout);
}

// A chunk is what the controller wrote in one call, up to InputChunkSize
// bytes; a longer write is a chunk per InputChunkSize bytes and one for the
// rest. Where a read may take only part of a write, the parts go on to the
// child as they come, and each chunk is acknowledged once: a whole chunk's
// worth is acknowledged only once more follows, since the write's end may
// come with no bytes of its own.
void ForwardInput(HANDLE source, HANDLE childInput, void* buffer, DWORD size)
{
    const bool emptyReadsMayContinue = EmptyReadsMayContinue(source);
    DWORD unacknowledged = 0;  // forwarded of the write in progress
    for (;;) {
        DWORD got = 0;
        bool endsAWrite = true;
        if (!ReadPieceOfWrite(source, buffer, size, &got, &endsAWrite)) {
            return;
        }
        if (got == 0 && !emptyReadsMayContinue) {
            return;
        }
        if (got > 0 && !WriteChildInput(childInput, buffer, got)) {
            return;
        }
        unacknowledged += got;
        while (unacknowledged > InputChunkSize) {
            Acknowledge();
            unacknowledged -= InputChunkSize;
        }
        if (endsAWrite && (unacknowledged > 0 || got == 0)) {
            Acknowledge();
            unacknowledged = 0;
        }
    }
}

}  // namespace

void PumpInput(HANDLE childInput)
{
    DWORD size = 0;
    void* buffer = AllocateInputBuffer(size);
    if (buffer != nullptr) {
        ForwardInput(GetStdHandle(STD_INPUT_HANDLE), childInput, buffer, size);
        std::free(buffer);
    }
    CloseChildInput(childInput);
}
