// Substitute for our own pipe calls: where a scripted read's write ends is
// part of the script, a plain take of it is traced as a ReadFile is, and a
// piece passed on to the watched handle is traced (and may fail) as a write
// is (see tests/parts/stream_seams.h).
#pragma once

#include "../../../platform/pipe_pieces.h"

BOOL SeamReadPieceOfWrite(HANDLE source, LPVOID buffer, DWORD size, LPDWORD got, WriteEnd* why);
BOOL SeamTakePiece(HANDLE source, PieceOfWrite* piece);
BOOL SeamTakePieceOfWrite(HANDLE source, PieceOfWrite* piece, WriteEnd* why);
BOOL SeamPassPieceOn(HANDLE target, PieceOfWrite* piece);

#define ReadPieceOfWrite SeamReadPieceOfWrite
#define TakePiece SeamTakePiece
#define TakePieceOfWrite SeamTakePieceOfWrite
#define PassPieceOn SeamPassPieceOn
