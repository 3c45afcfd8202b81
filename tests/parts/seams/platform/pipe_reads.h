// Substitute for our own pipe call: where a scripted read's write ends is
// part of the script (see tests/parts/stream_seams.h).
#pragma once

#include "../../../platform/pipe_reads.h"

BOOL SeamReadPieceOfWrite(HANDLE source, LPVOID buffer, DWORD size, LPDWORD got, bool* endsAWrite);

#define ReadPieceOfWrite SeamReadPieceOfWrite
