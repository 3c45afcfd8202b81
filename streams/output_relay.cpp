// The output relay: the child's output and error onto our standard error.
#include "relay/relay.h"
#include "report/fatal_error.h"
#include "streams/streams.h"

#include <atomic>

namespace {

std::atomic<std::uint64_t> PiecesRead{0};
std::atomic<bool> Writing{false};

void CopyChildOutput(HANDLE source, HANDLE destination)
{
    char piece[OutputChunkSize];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(source, piece, sizeof piece, &got, nullptr) || got == 0) {
            return;
        }
        PiecesRead.fetch_add(1);
        DWORD written = 0;
        Writing.store(true);
        const BOOL ok = WriteFile(destination, piece, got, &written, nullptr);
        Writing.store(false);
        FlushFileBuffers(destination);
        if (!ok) {
            return;
        }
    }
}

}  // namespace

std::uint64_t OutputPiecesRead()
{
    return PiecesRead.load();
}

bool OutputRelayWriting()
{
    return Writing.load();
}

void StartOutputRelay()
{
    OutputRelayParams.Destination = GetStdHandle(STD_ERROR_HANDLE);
    OutputRelayParams.Source = StdoutRd;
    OutputRelayParams.CloseOnEnd = StdinWr;
    RelayThread = CreateThread(nullptr, 0, RelayOutput, &OutputRelayParams, 0, nullptr);
    if (RelayThread == nullptr) {
        // Nothing else would drain the child's output.
        ReportFatalError(L"CreateThread");
    }
}

DWORD WINAPI RelayOutput(LPVOID parameter)
{
    const auto* params = static_cast<const OutputRelayParamsBlock*>(parameter);
    CopyChildOutput(params->Source, params->Destination);
    // Closed first, so that a child still writing sees its writes fail
    // instead of blocking on a pipe nobody reads.
    CloseHandle(params->Source);
    CloseChildInput(params->CloseOnEnd);
    ExitThread(0);
}
