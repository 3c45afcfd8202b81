// Reads that say what the platform's read leaves unsaid about a pipe:
// whether the bytes read so far end what the writer wrote in one call; and
// the move of such a piece on into another pipe.
//
// A controller writes a chunk in one call and waits for its "!". On Windows
// a pipe read takes the whole of a pending write (up to the buffer's size),
// so every read ends a write. A Linux pipe or socket hands a large write
// over in pieces, and only our layer can tell a piece from an end.
#pragma once

#include "platform/win32.h"

// Why a read's verdict is what it is, for a reader that tells others (a
// trace): what the system proved, what the writers were seen doing, or a
// bound that ran out.
enum class WriteEnd {
    MayGoOn,              // no end yet: the next read settles it
    ReadIsAWrite,         // a read takes a whole write, or the source keeps none apart
    WriterClosed,         // the writer closed its end
    WritersAsleep,        // the pipe empty, and each thread that wrote since the last end asleep on another thing
    WriterOnToOtherWork,  // a piece that left room ended a write call, and its writer has worked on without writing
    UnseenLeftRoom,       // a piece that left room ended a write call, and no writer can be seen
    BoundWritersBusy,     // the bound ran out while a writer stayed awake
    BoundWritersUnseen,   // the bound ran out while no writer could be seen
    LongestWait,          // the longest wait ran out, most of it spent by writers waiting for the processor
};

inline const char* WriteEndText(WriteEnd end)
{
    switch (end) {
    case WriteEnd::MayGoOn:
        return "the write may go on";
    case WriteEnd::ReadIsAWrite:
        return "a read is a write of its own";
    case WriteEnd::WriterClosed:
        return "the writer closed its end";
    case WriteEnd::WritersAsleep:
        return "the pipe is empty and each thread that wrote sleeps on something else";
    case WriteEnd::WriterOnToOtherWork:
        return "a piece left room in the pipe, and its writer went on to other work";
    case WriteEnd::UnseenLeftRoom:
        return "a piece left room in the pipe, and no writer can be seen";
    case WriteEnd::BoundWritersBusy:
        return "the bound ran out while a writer stayed awake";
    case WriteEnd::BoundWritersUnseen:
        return "the bound ran out with no writer in sight";
    case WriteEnd::LongestWait:
        return "the longest wait ran out, the writers mostly waiting for the processor";
    }
    return "";
}

// Whether the bytes read up to now end a write of the writer's.
inline bool EndsAWrite(WriteEnd why)
{
    return why != WriteEnd::MayGoOn;
}

// Reads as ReadFile does, and sets `why` to what ends the writer's write
// with the bytes read up to now, or to MayGoOn where they may not end it
// (EndsAWrite). A read that takes part of a write says so, and the read
// after it settles that part: it may return no bytes and the end of the
// write (as an empty write into a Windows pipe does). From a disk file or
// a terminal, every read ends a write. From a pipe or socket a read takes
// one piece as it comes, without waiting for more.
#ifdef _WIN32
inline BOOL ReadPieceOfWrite(HANDLE source, LPVOID buffer, DWORD size, LPDWORD got, WriteEnd* why)
{
    *why = WriteEnd::ReadIsAWrite;
    return ReadFile(source, buffer, size, got, nullptr);
}
#else
BOOL ReadPieceOfWrite(HANDLE source, LPVOID buffer, DWORD size, LPDWORD got, WriteEnd* why);
#endif

// A piece of input on its way from the reader's source to its target,
// between TakePieceOfWrite and PassPieceOn. It lies in `buffer`, or, on
// Linux where the system can move it without a copy, in a pipe the layer
// keeps for the source (`heldInPipe`, the layer's descriptor, only
// borrowed here, and -1 again once the piece has been passed on whole);
// the buffer is then left untouched.
struct PieceOfWrite {
    void* buffer = nullptr;
    DWORD capacity = 0;  // the buffer's size: no piece is larger
    DWORD size = 0;      // the piece's bytes
    int heldInPipe = -1;
    // Set once the system has refused to move a piece of this source or
    // into this target without a copy: they are copied from then on.
    bool copyOnly = false;
};

// Takes the next piece of the source as ReadPieceOfWrite reads it, and
// PassPieceOn writes it all into `target` as WriteFile does (false once
// the target can't take it). A piece the system can move without a copy
// leaves the source whole, as a read takes it, so that where the write
// ends is told as from a read.
//
// TakePiece takes what the source has, up to the piece's capacity, as
// ReadFile reads it, with no word on where writes end: for a reader that
// counts bytes rather than writes.
#ifdef _WIN32
inline BOOL TakePiece(HANDLE source, PieceOfWrite* piece)
{
    return ReadFile(source, piece->buffer, piece->capacity, &piece->size, nullptr);
}

inline BOOL TakePieceOfWrite(HANDLE source, PieceOfWrite* piece, WriteEnd* why)
{
    return ReadPieceOfWrite(source, piece->buffer, piece->capacity, &piece->size, why);
}

inline BOOL PassPieceOn(HANDLE target, PieceOfWrite* piece)
{
    DWORD written = 0;
    return WriteFile(target, piece->buffer, piece->size, &written, nullptr);
}
#else
BOOL TakePiece(HANDLE source, PieceOfWrite* piece);
BOOL TakePieceOfWrite(HANDLE source, PieceOfWrite* piece, WriteEnd* why);
BOOL PassPieceOn(HANDLE target, PieceOfWrite* piece);
#endif
