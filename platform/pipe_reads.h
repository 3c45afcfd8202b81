// A read that says what the platform's read leaves unsaid about a pipe:
// whether the bytes read so far end what the writer wrote in one call.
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
// disk file or a terminal, every read ends a write.
#ifdef _WIN32
inline BOOL ReadPieceOfWrite(HANDLE source, LPVOID buffer, DWORD size, LPDWORD got, bool* endsAWrite)
{
    *endsAWrite = true;
    return ReadFile(source, buffer, size, got, nullptr);
}
#else
BOOL ReadPieceOfWrite(HANDLE source, LPVOID buffer, DWORD size, LPDWORD got, bool* endsAWrite);
#endif
