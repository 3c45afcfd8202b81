// The two stream relays and the hand-over of the child's input between them.
#pragma once

#include "platform/pipe_pieces.h"
#include "platform/win32.h"

#include <cstdint>

// 3840 x 2160 pixels of 4 bytes: one whole picture per read when it is there.
const DWORD InputChunkSize = 33177600;
// The smallest buffer the pump settles for when memory is short.
const DWORD MinInputChunkSize = 64 * 1024;
const DWORD OutputChunkSize = 4096;
const char AckMarker = '!';

// What one "!" stands for. With `bytes` 0, a chunk is what the controller
// wrote in one call, up to InputChunkSize bytes (a longer write is a chunk
// per InputChunkSize bytes and one for the rest). Otherwise a chunk is
// `bytes` long, as declared; or, with `pictures`, one raw picture of that
// size, as the encoder's arguments describe it, taken as a Windows pipe
// read takes a write of its size: a picture larger than InputChunkSize is
// a chunk per InputChunkSize bytes and one for the rest. Either way a
// shorter rest at the end of the input is a chunk too.
struct CountedChunks {
    DWORD bytes = 0;
    bool pictures = false;
};

// Forwards standard input into the child's input until either side ends,
// and closes the child's input before it returns. One "!" per forwarded
// chunk.
void PumpInput(HANDLE childInput, const CountedChunks& counted);

// The end of the run, as the child watch meets the pump. After
// StopTakingInput the pump forwards nothing more it reads. PumpHoldsAChunk
// is true while the pump holds bytes it has taken and is not done with:
// their write into the child's input, then the "!" owed if it went
// through (and, where a read may take part of a write, once the write is
// found to have ended). A read that has taken nothing holds nothing.
void StopTakingInput();
bool PumpHoldsAChunk();

// What the output relay works on: filled before its thread starts, only
// read afterwards.
struct OutputRelayParamsBlock {
    HANDLE Destination;  // the relay's standard error
    HANDLE Source;       // the child's output and error
    HANDLE CloseOnEnd;   // the child's input
};

// Starts the thread that copies the child's output to standard error, and
// returns its handle.
HANDLE StartOutputRelay(const OutputRelayParamsBlock* params);

// Counts the pieces the output relay has read, so that a waiter can tell an
// idle child's output from a busy one.
std::uint64_t OutputPiecesRead();
// True while the output relay writes a piece to standard error or flushes
// it there: a reader that is slow or has not begun keeps it waiting, but
// the output is not idle.
bool OutputRelayDelivering();

// The child's input is written by the pump and closed by whichever of the
// pump and the output relay ends first. These decide which, so the handle is
// closed exactly once and never while a write into it is in flight.
//
// Opens the hand-over for a newly started child. Called on the thread that
// will write (so the output relay can release it from a write that blocks),
// before the output relay starts.
void BeginChildInput();
// Passes a piece taken from standard input on, all of it. False once the
// input is closed or closing.
bool PassPieceToChildInput(HANDLE childInput, PieceOfWrite* piece);
// Closes the input now, or asks the writer to close it after its write.
void CloseChildInput(HANDLE childInput);
