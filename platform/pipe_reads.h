// What the platform's read calls leave unsaid about a pipe: whether a read
// took the end of what the writer wrote in one call.
//
// A controller writes a chunk in one call and waits for its "!". On Windows
// a pipe read takes the whole of a pending write (up to the buffer's size),
// so every read ends a write. A Linux pipe hands a large write over in
// pipe-sized pieces, and only our layer can tell a piece from an end.
#pragma once

#include "platform/win32.h"

#ifdef _WIN32
inline bool LastReadEndedAWrite(HANDLE)
{
    return true;
}
#else
// True unless the last ReadFile of `source` may have stopped inside a
// write: it filled the pipe or the caller's buffer, and more bytes arrive
// within a short wait. Never waits otherwise.
bool LastReadEndedAWrite(HANDLE source);
#endif
