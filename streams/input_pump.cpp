// The input pump: standard input into the child's input, acknowledged.
#include "platform/pipe_pieces.h"
#include "report/trace.h"
#include "streams/streams.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {

// Between the pump and the child watch at the end of the run. The pump
// holds a chunk from the moment a read has taken bytes of it until it is
// done with them: its "!" written, or the chunk refused by the child's
// input. Once the watch has asked for the end, the pump forwards nothing
// it takes. Each side stores its own flag before it reads the other's, so
// at least one sees the other: either the watch waits for the chunk, or
// the pump leaves it unforwarded and unacknowledged.
std::atomic<bool> HoldingAChunk{false};
std::atomic<bool> EndAsked{false};

// After a read that took bytes: true when they may be forwarded.
bool HoldTaken()
{
    HoldingAChunk.store(true);
    return !EndAsked.load();
}

void LetGo()
{
    HoldingAChunk.store(false);
}

// `largest` when memory allows; smaller chunks rather than none.
void* AllocateInputBuffer(DWORD largest, DWORD& size)
{
    size = largest;
    for (;;) {
        if (void* buffer = std::malloc(size)) {
            return buffer;
        }
        if (size <= MinInputChunkSize) {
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

void Acknowledge(DWORD bytes, const char* why)
{
    std::printf("%c", AckMarker);
    std::fflush(stdout);
    Trace("! for {} bytes: {}", bytes, why);
}

const char* KindOfInput(HANDLE source)
{
    switch (GetFileType(source)) {
    case FILE_TYPE_PIPE:
        return "a pipe";
    case FILE_TYPE_DISK:
        return "a file";
    case FILE_TYPE_CHAR:
        return "a character device";
    default:
        return "of an unknown kind";
    }
}

// Why a read of standard input failed, in words where it is a common end:
// its writers' close, or a cancel.
void TraceReadFailed()
{
    const DWORD code = GetLastError();
    if (code == ERROR_BROKEN_PIPE) {
        Trace("the pump stops: standard input has ended, its writers have closed it");
    } else if (code == ERROR_OPERATION_ABORTED) {
        Trace("the pump stops: its read of standard input was cancelled");
    } else if (Tracing()) {
        Trace("the pump stops: reading standard input failed with {}", FailureWords(code).c_str());
    }
}

void TraceEmptyReadEnds()
{
    Trace("the pump stops: an empty read, the end of a file or of a pipe the system cannot vouch for");
}

void TraceChildInputRefused()
{
    const DWORD code = GetLastError();
    if (code == ERROR_NO_DATA) {
        Trace("the pump stops: the child's input is closed");
    } else if (Tracing()) {
        Trace("the pump stops: the child's input takes no more ({})", FailureWords(code).c_str());
    }
}

void TraceEndAsked(DWORD bytes)
{
    Trace("the pump stops: the child has ended; {} bytes taken are not forwarded", bytes);
}

// A chunk is what the controller wrote in one call, up to InputChunkSize
// bytes; a longer write is a chunk per InputChunkSize bytes and one for the
// rest. Where a read may take only part of a write, each part goes on to
// the child as soon as it is taken, and each chunk is acknowledged once,
// after its last part is in the child's input: a whole chunk's worth is
// acknowledged only once more follows, since the write's end may come with
// no bytes of its own.
void ForwardInput(HANDLE source, HANDLE childInput, void* buffer, DWORD size)
{
    const bool emptyReadsMayContinue = EmptyReadsMayContinue(source);
    PieceOfWrite piece;
    piece.buffer = buffer;
    piece.capacity = size;
    DWORD unacknowledged = 0;  // forwarded of the write in progress
    for (;;) {
        WriteEnd why = WriteEnd::ReadIsAWrite;
        if (!TakePieceOfWrite(source, &piece, &why)) {
            TraceReadFailed();
            return;
        }
        if (piece.size > 0 && !HoldTaken()) {
            TraceEndAsked(piece.size);
            return;
        }
        if (piece.size == 0 && !emptyReadsMayContinue) {
            TraceEmptyReadEnds();
            return;
        }
        const bool endsAWrite = EndsAWrite(why);
        Trace("read {} bytes, {}", piece.size, endsAWrite ? "the end of a write" : "the write may go on");
        if (piece.size > 0 && !PassPieceToChildInput(childInput, &piece)) {
            TraceChildInputRefused();
            return;
        }
        unacknowledged += piece.size;
        while (unacknowledged > InputChunkSize) {
            Acknowledge(InputChunkSize, "the most one \"!\" stands for, of a longer write");
            unacknowledged -= InputChunkSize;
        }
        if (endsAWrite && unacknowledged > 0) {
            Acknowledge(unacknowledged, WriteEndText(why));
            unacknowledged = 0;
        } else if (endsAWrite && piece.size == 0) {
            Acknowledge(0, "an empty write");
        }
        if (unacknowledged == 0) {
            LetGo();
        }
    }
}

// The size of the chunk that begins now. A declared chunk is as declared.
// A picture is taken as a Windows pipe read takes a write of its size:
// InputChunkSize bytes at a time, then the rest; `pictureLeft` counts what
// is left of the picture in progress after this chunk.
DWORD NextChunkBytes(const CountedChunks& counted, DWORD& pictureLeft)
{
    if (!counted.pictures) {
        return counted.bytes;
    }
    if (pictureLeft == 0) {
        pictureLeft = counted.bytes;
    }
    const DWORD chunk = std::min(pictureLeft, InputChunkSize);
    pictureLeft -= chunk;
    return chunk;
}

const char* CountedReason(const CountedChunks& counted, DWORD chunkBytes)
{
    if (!counted.pictures) {
        return "the declared chunk size";
    }
    return chunkBytes == counted.bytes ? "a raw picture, of the size the encoder's arguments give"
                                       : "a part of a raw picture larger than the most one \"!\" stands for";
}

const char* CountedRestReason(const CountedChunks& counted)
{
    return counted.pictures ? "the rest at the end of the input, short of a raw picture"
                            : "the rest at the end of the input, short of the declared chunk size";
}

// The chunks have a size (declared, or a raw picture's): a "!" once each
// chunk's bytes have been written into the child's input, and one for a
// shorter rest that was written when the input ends. Nothing here depends
// on where the controller's writes began or ended, so a plain take of what
// is there serves on every platform and transport. No take asks for more
// than the chunk still lacks, so a chunk's "!" never waits for bytes of the
// next.
void ForwardCountedChunks(HANDLE source, HANDLE childInput, void* buffer, DWORD size, const CountedChunks& counted)
{
    const bool emptyReadsMayContinue = EmptyReadsMayContinue(source);
    PieceOfWrite piece;
    piece.buffer = buffer;
    DWORD pictureLeft = 0;
    DWORD chunkBytes = NextChunkBytes(counted, pictureLeft);
    DWORD missing = chunkBytes;  // bytes the current chunk still lacks
    for (;;) {
        piece.capacity = std::min(size, missing);
        if (!TakePiece(source, &piece)) {
            TraceReadFailed();
            break;
        }
        if (piece.size > 0 && !HoldTaken()) {
            TraceEndAsked(piece.size);
            return;
        }
        // An empty read forwards nothing and so earns nothing: the size
        // counts bytes, not reads.
        if (piece.size == 0 && !emptyReadsMayContinue) {
            TraceEmptyReadEnds();
            break;
        }
        Trace("read {} bytes", piece.size);
        if (piece.size > 0 && !PassPieceToChildInput(childInput, &piece)) {
            TraceChildInputRefused();
            return;  // this chunk never reached the child whole: no "!"
        }
        missing -= piece.size;
        if (missing == 0) {
            Acknowledge(chunkBytes, CountedReason(counted, chunkBytes));
            chunkBytes = NextChunkBytes(counted, pictureLeft);
            missing = chunkBytes;
        }
        LetGo();  // a chunk still short of its size is owed nothing yet
    }
    if (missing < chunkBytes) {
        HoldTaken();  // its bytes went through: the rest's "!" is owed
        Acknowledge(chunkBytes - missing, CountedRestReason(counted));
    }
}

void TracePumpStart(HANDLE source, const CountedChunks& counted, DWORD size)
{
    if (counted.bytes == 0) {
        Trace("the pump starts: standard input is {}, a \"!\" per write, reads of up to {} bytes", KindOfInput(source),
              size);
    } else if (counted.pictures) {
        Trace("the pump starts: standard input is {}, a \"!\" per raw picture of {} bytes, reads of up to {} bytes",
              KindOfInput(source), counted.bytes, size);
    } else {
        Trace("the pump starts: standard input is {}, a \"!\" per {} bytes (declared), reads of up to {} bytes",
              KindOfInput(source), counted.bytes, size);
    }
}

}  // namespace

void PumpInput(HANDLE childInput, const CountedChunks& counted)
{
    // No read asks for more than a chunk of known size, so no larger buffer.
    const DWORD largest = counted.bytes == 0 ? InputChunkSize : std::min(InputChunkSize, counted.bytes);
    DWORD size = 0;
    void* buffer = AllocateInputBuffer(largest, size);
    if (buffer == nullptr) {
        Trace("the pump stops: no memory for a buffer of {} bytes", MinInputChunkSize);
    } else {
        const HANDLE source = GetStdHandle(STD_INPUT_HANDLE);
        if (Tracing()) {
            TracePumpStart(source, counted, size);
        }
        if (counted.bytes == 0) {
            ForwardInput(source, childInput, buffer, size);
        } else {
            ForwardCountedChunks(source, childInput, buffer, size, counted);
        }
        std::free(buffer);
    }
    CloseChildInput(childInput);
    LetGo();
}

void StopTakingInput()
{
    EndAsked.store(true);
}

bool PumpHoldsAChunk()
{
    return HoldingAChunk.load();
}
