// Where a writer's writes end, for the reader of a pipe or socket
// (ReadPieceOfWrite).
//
// Neither a pipe nor a stream socket marks where one write ends, and a
// program may make one write of several calls (a buffered stream does).
// A piece is returned at once, to be passed on while the writer goes on,
// and the next read settles it before it reads: it returns the next
// piece, or no bytes and the end of the write. What settles it, in order:
//   1. More bytes: the write goes on (or the next one has begun).
//   2. A thread inside a write call on the pipe (writers.cpp): the write
//      goes on, for as long as the thread stays there, stopped or not.
//   3. The pipe empty while every thread that made write calls since the
//      last write ended sleeps on something else: the write has ended. A
//      writer waiting for room, in the system or in its event loop, was
//      woken when the pipe emptied, so it is not asleep; but until it runs
//      it shows no call, and its first call has no count yet (a writer the
//      end was just handed to), so while any thread of the holders waits
//      to run without having run in this wait, nothing is settled.
//   4. A piece that left room in the pipe ended a write call: the writer
//      was not waiting for room. A writer that then goes on to other work
//      (spends processor time without writing), or can't be seen, has
//      ended its write. A piece that may have filled the pipe proves
//      nothing: an event loop copying the rest of a large write into its
//      buffer runs without writing too.
//   5. Otherwise, after a bound: a reader must not wait for ever on what
//      it can't see (a stopped bystander that made writes, a runtime that
//      parks its write in user space, a writer out of sight). The bound
//      does not run while a thread waits to run as in 3: on a busy machine
//      a writer woken to go on with its write may wait long for its turn.
//      Even so, a wait that is not inside a write ends after a longer
//      bound.
// The reader is told which of these ended the write (WriteEnd), for a
// trace that shows a user why a "!" came when it did.
//
// TakePieceOfWrite settles and takes pieces the same way (and TakePiece
// takes them, unsettled), but moves each piece by splice into a pipe of
// the layer's own, as large as the source's, so that it leaves the source
// whole, as a read would; PassPieceOn splices it on from there. Where the
// system refuses either splice, the piece goes through the caller's
// buffer, and so does every piece after it.
#include "platform/pipe_reads.h"
#include "platform/posix/cancellable_call.h"
#include "platform/posix/layer.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <limits>

namespace win32_layer {

namespace {

// How long a piece waits for a verdict, at most, when nothing proves the
// write goes on: longer than a writer that is merely starved of the
// processor takes to refill the pipe.
const int VerdictBoundMs = 500;
// Time a writer spends ready to run without the processor does not use the
// bound up, but a wait ends after this much in all, whatever the machine.
const int LongestWaitMs = 10000;
// Looks at the writers come at once, then after 1, 2, 4, 4 ... ms without
// bytes: a writer seen between its write and its wait for the reply is
// mostly asleep by the second look.
const long FirstLookIntervalUs = 1000;
const long LongestLookIntervalUs = 4000;
// While a thread of the writers is ready to run, the looks come after 50,
// 100, 200 ... us instead: most often it is the writer just back from its
// write call, on its way to sleep on the reply, and a look a whole
// millisecond later would hold every back-to-back "!" that long.
const long FirstReadyLookIntervalUs = 50;
// A wait longer than its interval by more than this had the reader itself
// stopped (a stop of the whole job); only the interval counts then. A look
// at the writers counts up to the longest one takes.
const int StopSlackMs = 10;
const long LongestLookUs = 100000;
// How much processor time a writer spends on other work after a write call
// that left room, before the write counts as done: a buffered stream makes
// its next call within microseconds.
const std::uint64_t OtherWorkNs = 5000000;
// How long a writer that has been refilling the pipe gets to refill it once
// more before its threads are looked at: a look costs far more processor
// time than the wait, and a writer in the middle of a write wakes the
// reader once it has filled the pipe or ended its call.
const long RefillGraceUs = 300;

bool ReadyNow(int fd)
{
    pollfd more{fd, POLLIN, 0};
    return RetryInterrupted([&] { return ::poll(&more, 1, 0); }) > 0;
}

// A piece ended a write call when it left more than a page of the pipe
// unused: spliced pages may fill a slot with less than a page, so a piece
// within a page of full may have filled every slot. While the first write
// goes on, full may mean the size the pipe had before the layer grew it.
bool PieceEndedACall(const FileObject& file, const PeerRead& read, bool filledBuffer)
{
    const int capacity = ::fcntl(file.fd, F_GETPIPE_SZ);
    if (filledBuffer || capacity <= 0) {
        return false;  // a socket has no slots to leave unused
    }
    static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    std::size_t full = static_cast<std::size_t>(capacity);
    if (!file.ends.anyEnded && file.ends.sizeBeforeGrowing > 0) {
        full = std::min(full, file.ends.sizeBeforeGrowing);
    }
    return read.lastStep + page < full;
}

void NoteWriteEnded(WriteEnds& ends)
{
    NoteWritersDone(ends.writers);
    ends.anyEnded = true;
    ends.lastPieceMayGoOn = false;
    ends.refilling = false;
}

enum class Settled { More, Ended, Cancelled };

using Clock = std::chrono::steady_clock;

// A span of the relay's own time, in us, up to `most`.
long CountedUs(Clock::duration span, long most)
{
    return static_cast<long>(std::min<long long>(std::chrono::duration_cast<std::chrono::microseconds>(span).count(),
                                                 most));
}

// What the writers were seen doing ends the write: why, or MayGoOn.
WriteEnd EndSeen(WriterActivity activity, bool endedACall)
{
    switch (activity) {
    case WriterActivity::Idle:
        return WriteEnd::WritersAsleep;
    case WriterActivity::OnToOtherWork:
        return WriteEnd::WriterOnToOtherWork;
    case WriterActivity::Unseen:
        return endedACall ? WriteEnd::UnseenLeftRoom : WriteEnd::MayGoOn;
    default:
        return WriteEnd::MayGoOn;
    }
}

// A bound has run out and ends the write: which, or MayGoOn. Nothing ends
// a write a writer is seen inside.
WriteEnd EndOfWaiting(WriterActivity activity, long boundUs, long waitedUs)
{
    if (activity == WriterActivity::Writing) {
        return WriteEnd::MayGoOn;
    }
    if (boundUs >= 1000L * VerdictBoundMs) {
        return activity == WriterActivity::Unseen ? WriteEnd::BoundWritersUnseen : WriteEnd::BoundWritersBusy;
    }
    return waitedUs >= 1000L * LongestWaitMs ? WriteEnd::LongestWait : WriteEnd::MayGoOn;
}

// After a piece that may have stopped inside a write: waits until more
// bytes (or the writer's close) are there, or the write has ended (`why`).
Settled SettleLastPiece(FileObject& file, CancellableCall& call, WriteEnd& why)
{
    WriteEnds& ends = file.ends;
    if (ReadyNow(file.fd)) {
        return Settled::More;  // a writer that keeps up has refilled the pipe
    }
    if (ends.refilling && !ends.lastPieceEndedACall) {
        switch (call.AwaitReadyUs(file.fd, POLLIN, RefillGraceUs)) {
        case Readiness::Ready:
            return Settled::More;
        case Readiness::Cancelled:
            return Settled::Cancelled;
        case Readiness::TimedOut:
            break;
        }
    }
    const std::uint64_t otherWorkNs = ends.lastPieceEndedACall ? OtherWorkNs : std::numeric_limits<std::uint64_t>::max();
    // The bound counts the relay's own time from here, the looks at the
    // writers included, but not a stop of the relay itself nor the time a
    // writer waits for the processor.
    Clock::time_point lookStart = Clock::now();
    StartLookingAtWriters(ends.writers, file.fd);
    bool lookedForWritersAgain = false;
    long waitedUs = 0;
    long boundUs = 0;  // waited while no writer thread waited for the processor
    for (long intervalUs = 0;;) {
        const WriterActivity activity = LookAtWriters(ends.writers, otherWorkNs, static_cast<int>(waitedUs / 1000));
        // Looked at after the writers: one that refilled the pipe and then
        // slept has left its bytes there.
        if (ReadyNow(file.fd)) {
            return Settled::More;
        }
        why = EndSeen(activity, ends.lastPieceEndedACall);
        if (why == WriteEnd::MayGoOn) {
            why = EndOfWaiting(activity, boundUs, waitedUs);
        }
        if (why != WriteEnd::MayGoOn) {
            NoteWriteEnded(ends);
            return Settled::Ended;
        }
        // Bytes come and none of the holders wrote them: the end may have
        // been handed to another process since the holders were found.
        if (activity == WriterActivity::Unseen && waitedUs > 0 && !lookedForWritersAgain) {
            StartLookingAtWriters(ends.writers, file.fd, true);
            lookedForWritersAgain = true;
            continue;
        }
        const Clock::time_point waitStart = Clock::now();
        switch (call.AwaitReadyUs(file.fd, POLLIN, intervalUs)) {
        case Readiness::Ready:
            return Settled::More;
        case Readiness::Cancelled:
            return Settled::Cancelled;
        case Readiness::TimedOut:
            break;
        }
        const Clock::time_point waitEnd = Clock::now();
        const long counted = CountedUs(waitStart - lookStart, LongestLookUs) +
                             CountedUs(waitEnd - waitStart, intervalUs + 1000L * StopSlackMs);
        lookStart = waitEnd;
        waitedUs += counted;
        if (activity != WriterActivity::Waiting) {
            boundUs += counted;
        }
        const long first = activity == WriterActivity::Waiting ? FirstReadyLookIntervalUs : FirstLookIntervalUs;
        intervalUs = std::min(std::max(first, 2 * intervalUs), LongestLookIntervalUs);
    }
}

// Takes the next piece by `takeStep(read, call)` (a BOOL, as ReadFile's),
// once the last one is settled; `size` is the most a piece may hold.
template <class TakeStep>
BOOL ReadPieceOfPeer(FileObject& file, DWORD size, DWORD& got, WriteEnd& why, TakeStep takeStep)
{
    WriteEnds& ends = file.ends;
    CancellableCall call;
    if (ends.lastPieceMayGoOn) {
        switch (SettleLastPiece(file, call, why)) {
        case Settled::Cancelled:
            return Fail(ERROR_OPERATION_ABORTED);
        case Settled::Ended:
            return TRUE;
        case Settled::More:
            ends.refilling = ends.refilling || !ends.lastPieceEndedACall;
            break;
        }
    }
    PeerRead read;
    if (!takeStep(read, call)) {
        // A writer that has closed its end has ended its write as well; the
        // close itself shows at the next read.
        if (ends.lastPieceMayGoOn && GetLastError() == ERROR_BROKEN_PIPE) {
            NoteWriteEnded(ends);
            why = WriteEnd::WriterClosed;
            return TRUE;
        }
        return FALSE;
    }
    got = read.got;
    ends.lastPieceMayGoOn = true;
    ends.lastPieceEndedACall = PieceEndedACall(file, read, read.got == size);
    why = WriteEnd::MayGoOn;
    return TRUE;
}

// Readies the source's holding pipe for a piece: made on first use, empty
// (the rest of a piece that was never passed on, `leftOver`, is dropped
// with the pipe that held it), and as large as the source's pipe, so that
// a splice takes all the source holds, as a read does. False when it
// can't be.
bool ReadyToHold(FileObject& file, bool leftOver)
{
    HoldingPipe& holding = file.holding;
    if (leftOver) {
        CloseHoldingPipe(holding);
    }
    if (holding.readEnd < 0) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
            return false;
        }
        holding.readEnd = ends[0];
        holding.writeEnd = ends[1];
        holding.size = static_cast<std::size_t>(std::max(0, ::fcntl(ends[1], F_GETPIPE_SZ)));
    }
    const int sourceSize = ::fcntl(file.fd, F_GETPIPE_SZ);  // -1 on a socket
    const std::size_t wanted = static_cast<std::size_t>(sourceSize > 0 ? sourceSize : PipeSizeLimit());
    if (holding.size < wanted) {
        const int grown = ::fcntl(holding.writeEnd, F_SETPIPE_SZ, static_cast<int>(wanted));
        holding.size = static_cast<std::size_t>(std::max(0, ::fcntl(holding.writeEnd, F_GETPIPE_SZ)));
        return grown > 0 && holding.size >= wanted;
    }
    return true;
}

// A spliced piece's bytes that its target would not take by splice,
// through the piece's buffer.
BOOL CopyOutOfHolding(HANDLE target, PieceOfWrite& piece, std::size_t done)
{
    auto* buffer = static_cast<char*>(piece.buffer);
    while (done < piece.size) {
        const std::size_t wanted = std::min<std::size_t>(piece.capacity, piece.size - done);
        const ssize_t got = RetryInterrupted([&] { return ::read(piece.heldInPipe, buffer, wanted); });
        if (got <= 0) {
            return FailWithErrno(got == 0 ? EIO : errno);
        }
        DWORD written = 0;
        if (!WriteFile(target, buffer, static_cast<DWORD>(got), &written, nullptr)) {
            return FALSE;
        }
        done += static_cast<std::size_t>(got);
    }
    return TRUE;
}

}  // namespace

}  // namespace win32_layer

using namespace win32_layer;

BOOL ReadPieceOfWrite(HANDLE source, LPVOID buffer, DWORD size, LPDWORD got, WriteEnd* why)
{
    *why = WriteEnd::ReadIsAWrite;
    std::shared_ptr<FileObject> file = LookupAs<FileObject>(source);
    if (file == nullptr || file->kind != FileKind::Pipe || size == 0) {
        // A disk file or a terminal hands over what it has in one read.
        return ReadFile(source, buffer, size, got, nullptr);
    }
    DWORD taken = 0;
    std::lock_guard<std::mutex> turn(file->endsLock);
    auto* bytes = static_cast<char*>(buffer);
    const BOOL result = ReadPieceOfPeer(*file, size, taken, *why, [&](PeerRead& read, CancellableCall& call) {
        return ReadFromPeer(*file, bytes, size, read, call, false);  // one piece, as it comes
    });
    if (got != nullptr) {
        *got = taken;
    }
    return result;
}

BOOL TakePieceOfWrite(HANDLE source, PieceOfWrite* piece, WriteEnd* why)
{
    *why = WriteEnd::ReadIsAWrite;
    const bool leftOver = piece->heldInPipe >= 0;  // PassPieceOn lets go of a piece it passed on whole
    piece->heldInPipe = -1;
    piece->size = 0;
    std::shared_ptr<FileObject> file = LookupAs<FileObject>(source);
    if (file == nullptr || file->kind != FileKind::Pipe || piece->capacity == 0 || piece->copyOnly) {
        return ReadPieceOfWrite(source, piece->buffer, piece->capacity, &piece->size, why);
    }
    std::lock_guard<std::mutex> turn(file->endsLock);
    const bool splicing = ReadyToHold(*file, leftOver);
    auto* bytes = static_cast<char*>(piece->buffer);
    auto take = [&](PeerRead& read, CancellableCall& call) {
        if (splicing) {
            const std::size_t count = std::min<std::size_t>(piece->capacity, file->holding.size);
            switch (SpliceFromPeer(*file, file->holding.writeEnd, count, read, call)) {
            case Spliced::Moved:
                piece->heldInPipe = file->holding.readEnd;
                return TRUE;
            case Spliced::Failed:
                return FALSE;
            case Spliced::Refused:
                piece->copyOnly = true;  // and from now on
                break;
            }
        }
        return ReadFromPeer(*file, bytes, piece->capacity, read, call, false);  // one piece, as it comes
    };
    return ReadPieceOfPeer(*file, piece->capacity, piece->size, *why, take);
}

BOOL TakePiece(HANDLE source, PieceOfWrite* piece)
{
    const bool leftOver = piece->heldInPipe >= 0;
    piece->heldInPipe = -1;
    piece->size = 0;
    std::shared_ptr<FileObject> file = LookupAs<FileObject>(source);
    if (file != nullptr && file->kind == FileKind::Pipe && piece->capacity > 0 && !piece->copyOnly) {
        std::lock_guard<std::mutex> turn(file->endsLock);
        if (ReadyToHold(*file, leftOver)) {
            CancellableCall call;
            PeerRead read;
            const std::size_t count = std::min<std::size_t>(piece->capacity, file->holding.size);
            switch (SpliceFromPeer(*file, file->holding.writeEnd, count, read, call)) {
            case Spliced::Moved:
                piece->heldInPipe = file->holding.readEnd;
                piece->size = read.got;
                return TRUE;
            case Spliced::Failed:
                return FALSE;
            case Spliced::Refused:
                piece->copyOnly = true;  // and from now on
                break;
            }
        }
    }
    return ReadFile(source, piece->buffer, piece->capacity, &piece->size, nullptr);
}

BOOL PassPieceOn(HANDLE target, PieceOfWrite* piece)
{
    if (piece->heldInPipe < 0) {
        DWORD written = 0;
        return WriteFile(target, piece->buffer, piece->size, &written, nullptr);
    }
    std::shared_ptr<FileObject> file = LookupAs<FileObject>(target);
    if (file == nullptr) {
        return FALSE;
    }
    std::size_t done = 0;
    Spliced spliced = Spliced::Refused;
    if (file->kind == FileKind::Pipe && !piece->copyOnly) {
        CancellableCall call;
        spliced = SpliceToPeer(*file, piece->heldInPipe, piece->size, done, call);
    }
    if (spliced == Spliced::Refused) {
        piece->copyOnly = true;  // the target takes no splice: copied from now on
        spliced = CopyOutOfHolding(target, *piece, done) ? Spliced::Moved : Spliced::Failed;
    }
    if (spliced == Spliced::Failed) {
        return FALSE;
    }
    piece->heldInPipe = -1;
    return TRUE;
}
