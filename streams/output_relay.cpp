// The output relay: the child's output and error onto our standard error.
#include "report/fatal_error.h"
#include "report/trace.h"
#include "streams/streams.h"

#include <atomic>

namespace {

std::atomic<std::uint64_t> PiecesRead{0};
std::atomic<bool> Delivering{false};

// Whether each piece is followed by a flush of standard error. A disk file
// keeps its flush: its bytes are on the disk as they come, for a reader
// that relies on that. A pipe holds nothing of the writer's to flush: once
// the write has returned, its bytes are in the pipe, and they stay there
// for the reader after the relay has ended. On a Windows pipe the flush
// only waits until the reader has read all the pipe holds (on one unread it
// never returns; with an eager reader under Wine it halved the copy's speed
// and once took 100 ms), so a late reader would find one piece in the pipe
// and the rest lost with the relay. On Linux it returns at once.
bool FlushesEachPiece(HANDLE destination)
{
    return GetFileType(destination) != FILE_TYPE_PIPE;
}

void CopyChildOutput(HANDLE source, HANDLE destination)
{
    const bool flushesEachPiece = FlushesEachPiece(destination);
    char piece[OutputChunkSize];
    std::uint64_t copied = 0;
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(source, piece, sizeof piece, &got, nullptr)) {
            const DWORD code = GetLastError();
            if (code == ERROR_BROKEN_PIPE) {
                Trace("the output relay stops after {} bytes: the child's output has ended, every writer has closed it",
                      copied);
            } else if (Tracing()) {
                Trace("the output relay stops after {} bytes: reading the child's output failed with {}", copied,
                      FailureWords(code).c_str());
            }
            return;
        }
        if (got == 0) {
            Trace("the output relay stops after {} bytes: an empty read of the child's output", copied);
            return;
        }
        PiecesRead.fetch_add(1);
        DWORD written = 0;
        Delivering.store(true);
        const BOOL ok = WriteFile(destination, piece, got, &written, nullptr);
        const DWORD writeError = ok ? ERROR_SUCCESS : GetLastError();
        if (flushesEachPiece) {
            FlushFileBuffers(destination);
        }
        Delivering.store(false);
        if (!ok) {
            if (Tracing()) {
                Trace("the output relay stops after {} bytes: writing standard error failed with {}", copied,
                      FailureWords(writeError).c_str());
            }
            return;
        }
        copied += got;
    }
}

// The output relay thread's body: the copy, then the closes that tell the
// child and the pump that it has stopped. Ends the thread with exit code 0.
DWORD WINAPI RelayOutput(LPVOID parameter)
{
    const auto* params = static_cast<const OutputRelayParamsBlock*>(parameter);
    CopyChildOutput(params->Source, params->Destination);
    // Closed first, so that a child still writing sees its writes fail
    // instead of blocking on a pipe nobody reads.
    CloseHandle(params->Source);
    CloseChildInput(params->CloseOnEnd);
    Trace("the output relay ends, and the child's input is closed or closing");
    return 0;  // the thread ends with exit code 0
}

}  // namespace

std::uint64_t OutputPiecesRead()
{
    return PiecesRead.load();
}

bool OutputRelayDelivering()
{
    return Delivering.load();
}

HANDLE StartOutputRelay(const OutputRelayParamsBlock* params)
{
    const HANDLE thread =
        CreateThread(nullptr, 0, RelayOutput, const_cast<OutputRelayParamsBlock*>(params), 0, nullptr);
    if (thread == nullptr) {
        // Nothing else would drain the child's output.
        ReportFatalError(L"CreateThread");
    }
    return thread;
}
