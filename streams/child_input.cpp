// The hand-over of the child's input between the pump and the output relay.
//
// States:
//   Open           - nobody is writing; either side may close.
//   Writing        - the pump is inside a write; nobody else touches it.
//   CloseRequested - the output relay asked for the close during a write; the
//                    pump closes once the write returns, and the output relay
//                    cancels the write meanwhile so that it does return.
//   Closed         - the handle is gone; its value is never used again.
//
//   Open --pump write--> Writing --write returns--> Open
//   Open --either side closes--> Closed
//   Writing --output relay closes--> CloseRequested --pump closes--> Closed
#include "report/fatal_error.h"
#include "streams/streams.h"

#include <atomic>
#include <mutex>

namespace {

enum ChildInputState { Open, Writing, CloseRequested, Closed };

std::atomic<int> State{Open};
HANDLE WriterThread = nullptr;
// A cancel is sent, and a write in CloseRequested returns to the writer,
// one at a time: so no cancel meant for a write lands in what the writer
// does after it (the read that settles the chunk it just wrote, whose "!"
// is owed).
std::mutex CancelTurn;

const DWORD CancelRetryMs = 5;

bool Transition(int from, int to)
{
    return State.compare_exchange_strong(from, to);
}

// A cancel that lands just before the write enters the system finds nothing
// to cancel, so it is repeated until the writer has let go. None comes once
// the writer has taken the write's result (CancelTurn); one that comes after
// the write's return but before that finds no read or write in progress and
// is dropped, as on Windows.
void ReleaseWriter()
{
    for (;;) {
        {
            std::lock_guard<std::mutex> turn(CancelTurn);
            if (State.load() != CloseRequested) {
                return;
            }
            CancelSynchronousIo(WriterThread);
        }
        Sleep(CancelRetryMs);
    }
}

}  // namespace

void BeginChildInput()
{
    if (WriterThread != nullptr) {
        CloseHandle(WriterThread);
    }
    WriterThread = OpenThread(THREAD_TERMINATE, FALSE, GetCurrentThreadId());
    if (WriterThread == nullptr) {
        // Without it a write into a child that no longer reads could never
        // be released, and the relay would hang instead of ending.
        ReportFatalError(L"OpenThread");
    }
    State.store(Open);
}

namespace {

// Runs `write` (true when its bytes went through) as the child's input's
// one write in flight.
template <class Write>
bool WriteWhileOpen(HANDLE childInput, Write write)
{
    if (!Transition(Open, Writing)) {
        SetLastError(ERROR_NO_DATA);  // closed, as a write into a closing pipe says
        return false;
    }
    const bool ok = write();
    std::lock_guard<std::mutex> turn(CancelTurn);
    if (Transition(Writing, Open)) {
        return ok;
    }
    // The output relay has ended meanwhile and left the close to us. A write
    // that went through still counts: its bytes are in the child's pipe.
    CloseHandle(childInput);
    State.store(Closed);
    return ok;
}

}  // namespace

bool PassPieceToChildInput(HANDLE childInput, PieceOfWrite* piece)
{
    return WriteWhileOpen(childInput, [&] { return PassPieceOn(childInput, piece) != FALSE; });
}

void CloseChildInput(HANDLE childInput)
{
    for (;;) {
        if (Transition(Open, Closed)) {
            CloseHandle(childInput);
            return;
        }
        if (Transition(Writing, CloseRequested)) {
            ReleaseWriter();
            return;
        }
        if (State.load() == Closed || State.load() == CloseRequested) {
            return;
        }
    }
}
