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

// Reads as ReadFile does, and sets `endsAWrite` when the bytes read up to
// now end a write of the writer's. A read that takes part of a write says
// so, and the read after it settles that part: it may return no bytes and
// the end of the write (as an empty write into a Windows pipe does). From a
// disk file or a terminal, every read ends a write. From a pipe or socket
// a read takes one piece as it comes, without waiting for more.
#ifdef _WIN32
inline BOOL ReadPieceOfWrite(HANDLE source, LPVOID buffer, DWORD size, LPDWORD got, bool* endsAWrite)
{
    *endsAWrite = true;
    return ReadFile(source, buffer, size, got, nullptr);
}
#else
BOOL ReadPieceOfWrite(HANDLE source, LPVOID buffer, DWORD size, LPDWORD got, bool* endsAWrite);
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

inline BOOL TakePieceOfWrite(HANDLE source, PieceOfWrite* piece, bool* endsAWrite)
{
    return ReadPieceOfWrite(source, piece->buffer, piece->capacity, &piece->size, endsAWrite);
}

inline BOOL PassPieceOn(HANDLE target, PieceOfWrite* piece)
{
    DWORD written = 0;
    return WriteFile(target, piece->buffer, piece->size, &written, nullptr);
}
#else
BOOL TakePiece(HANDLE source, PieceOfWrite* piece);
BOOL TakePieceOfWrite(HANDLE source, PieceOfWrite* piece, bool* endsAWrite);
BOOL PassPieceOn(HANDLE target, PieceOfWrite* piece);
#endif
