// Where a writer's writes end, for the reader of a pipe or socket
// (ReadPieceOfWrite, TakePieceOfWrite), and the wait that tells it.
//
// Neither a pipe nor a stream socket marks where one write ends, and a
// program may make one write of several calls (a buffered stream does).
// A piece is returned at once, to be passed on while the writer goes on,
// and the next read settles it before it reads: it returns the next
// piece, or no bytes and the end of the write, with why (WriteEnd). The
// settling is a wait with looks at the writers (look_at_writers.cpp), each
// judged by the rules (write_end_rules.cpp), whose order is the rules'
// own; this file paces the looks and keeps the clocks the rules go by.
#include "platform/posix/cancellable_call.h"
#include "platform/posix/pipe_reader.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>

namespace win32_layer {

namespace {

using Clock = std::chrono::steady_clock;

// Looks at the writers come at once, then after 1, 2, 4, 4 ... ms without
// bytes: a writer seen between its write and its wait for the reply is
// mostly asleep by the second look.
const long FirstLookIntervalUs = 1000;
const long LongestLookIntervalUs = 4000;
// While a thread of the writers waits for the processor, the looks come
// after 50, 100, 200 ... us instead: most often it is the writer just back
// from its write call, on its way to sleep on the reply, and a look a
// whole millisecond later would hold every back-to-back "!" that long.
const long FirstReadyLookIntervalUs = 50;
// A wait longer than its interval by more than this had the reader itself
// stopped (a stop of the whole job); only the interval counts then. A look
// at the writers counts the processor time it took: a stop takes none.
const long StopSlackUs = 10000;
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
// goes on, full may mean the size the pipe had before it was grown.
bool PieceEndedACall(const FileObject& file, const PipeReader& reader, const PeerRead& read, bool filledBuffer)
{
    const int capacity = ::fcntl(file.fd, F_GETPIPE_SZ);
    if (filledBuffer || capacity <= 0) {
        return false;  // a socket has no slots to leave unused
    }
    static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    std::size_t full = static_cast<std::size_t>(capacity);
    if (!reader.anyEnded && reader.sizeBeforeGrowing > 0) {
        full = std::min(full, reader.sizeBeforeGrowing);
    }
    return read.lastStep + page < full;
}

void NoteWriteEnded(PipeReader& reader)
{
    NoteWritersDone(reader.writers);
    reader.anyEnded = true;
    reader.lastPieceMayGoOn = false;
    reader.refilling = false;
}

// A span of the relay's own time, in us, up to `most`.
long CountedUs(Clock::duration span, long most)
{
    return static_cast<long>(
        std::min<long long>(std::chrono::duration_cast<std::chrono::microseconds>(span).count(), most));
}

// The processor time the calling thread has had, in us: what its looks at
// the writers cost, however many processes they look into.
long ThreadCpuUs()
{
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<long>(now.tv_sec) * 1000000L + now.tv_nsec / 1000;
}

enum class Settled { More, Ended, Cancelled };

// After a piece that may have stopped inside a write: waits until more
// bytes (or the writer's close) are there, or the rules find that the
// write has ended (`why`).
Settled SettleLastPiece(FileObject& file, PipeReader& reader, CancellableCall& call, WriteEnd& why)
{
    if (ReadyNow(file.fd)) {
        return Settled::More;  // a writer that keeps up has refilled the pipe
    }
    if (reader.refilling && !reader.lastPieceEndedACall) {
        switch (call.AwaitReadyUs(file.fd, POLLIN, RefillGraceUs)) {
        case Readiness::Ready:
            return Settled::More;
        case Readiness::Cancelled:
            return Settled::Cancelled;
        case Readiness::TimedOut:
            break;
        }
    }
    // The clocks count from here, the looks at the writers included.
    long lookStartCpuUs = ThreadCpuUs();
    WaitMemory memory;
    Waited waited;
    bool lookedForWritersAgain = false;
    for (long intervalUs = 0;;) {
        Look look = LookAtWriters(reader.writers, file.fd);
        // After the writers: one that refilled the pipe and then slept has
        // left its bytes there.
        look.bytesWaiting = ReadyNow(file.fd);
        const Decision decision = DecideWriteEnd(look, reader.lastPieceEndedACall, waited, memory);
        if (decision.more) {
            return Settled::More;
        }
        if (decision.end != WriteEnd::MayGoOn) {
            why = decision.end;
            NoteWriteEnded(reader);
            return Settled::Ended;
        }
        // Bytes came, and none of the holders wrote them: the end may have
        // been handed to another process since they were found.
        if (decision.noWriterSeen && waited.totalUs > 0 && !lookedForWritersAgain) {
            FindWriters(reader.writers, file.fd, true);
            memory = WaitMemory{};
            lookedForWritersAgain = true;
            continue;
        }
        const long lookedUs = ThreadCpuUs() - lookStartCpuUs;
        const Clock::time_point waitStart = Clock::now();
        switch (call.AwaitReadyUs(file.fd, POLLIN, intervalUs)) {
        case Readiness::Ready:
            return Settled::More;
        case Readiness::Cancelled:
            return Settled::Cancelled;
        case Readiness::TimedOut:
            break;
        }
        const long counted = lookedUs + CountedUs(Clock::now() - waitStart, intervalUs + StopSlackUs);
        lookStartCpuUs = ThreadCpuUs();
        waited.totalUs += counted;
        if (!decision.writerAwaitsProcessor) {
            waited.boundUs += counted;
        }
        const long first = decision.writerAwaitsProcessor ? FirstReadyLookIntervalUs : FirstLookIntervalUs;
        intervalUs = std::min(std::max(first, 2 * intervalUs), LongestLookIntervalUs);
    }
}

// Takes the next piece (TakeOnePiece) once the last one is settled.
BOOL ReadPieceOfPeer(FileObject& file, PipeReader& reader, PieceOfWrite& piece, bool leftOver, WriteEnd& why)
{
    CancellableCall call;
    if (reader.lastPieceMayGoOn) {
        switch (SettleLastPiece(file, reader, call, why)) {
        case Settled::Cancelled:
            return Fail(ERROR_OPERATION_ABORTED);
        case Settled::Ended:
            return TRUE;
        case Settled::More:
            reader.refilling = reader.refilling || !reader.lastPieceEndedACall;
            break;
        }
    }
    PeerRead read;
    if (!TakeOnePiece(file, reader, piece, leftOver, false, read, call)) {
        // A writer that has closed its end has ended its write as well; the
        // close itself shows at the next read.
        if (reader.lastPieceMayGoOn && GetLastError() == ERROR_BROKEN_PIPE) {
            NoteWriteEnded(reader);
            why = WriteEnd::WriterClosed;
            return TRUE;
        }
        return FALSE;
    }
    piece.size = read.got;
    reader.lastPieceMayGoOn = true;
    reader.lastPieceEndedACall = PieceEndedACall(file, reader, read, read.got == piece.capacity);
    why = WriteEnd::MayGoOn;
    return TRUE;
}

}  // namespace

std::shared_ptr<FileObject> BeginTake(HANDLE source, PieceOfWrite& piece, bool& leftOver)
{
    leftOver = piece.heldInPipe >= 0;  // PassPieceOn lets go of a piece it passed on whole
    piece.heldInPipe = -1;
    piece.size = 0;
    std::shared_ptr<FileObject> file = LookupAs<FileObject>(source);
    if (file == nullptr || file->kind != FileKind::Pipe || piece.capacity == 0) {
        return nullptr;  // a disk file or a terminal hands over what it has in one read
    }
    return file;
}

PipeReader& ReaderOf(FileObject& file)
{
    PipeReader* reader = file.reader.load();
    if (reader == nullptr) {
        auto* made = new PipeReader;
        if (file.reader.compare_exchange_strong(reader, made)) {
            reader = made;
        } else {
            delete made;  // another thread's came first
        }
    }
    return *reader;
}

void DeleteReader(PipeReader* reader)
{
    delete reader;
}

// A pipe on standard input is made as large as we may make it (it is
// never made smaller): a writer that sends large writes then finds room for
// more of each while we are busy, and wakes us less often. A write already
// under way keeps the pieces of the size it began with, which the first
// write's pieces are measured against. As the layer starts: before any
// launch, so before anything else is written there.
void GrowForLargeWrites(FileObject& input, int limit)
{
    struct stat status {};
    const int current = ::fcntl(input.fd, F_GETPIPE_SZ);
    if (::fstat(input.fd, &status) == 0 && S_ISFIFO(status.st_mode) && current > 0 &&
        current<limit&& ::fcntl(input.fd, F_SETPIPE_SZ, limit)> 0) {
        ReaderOf(input).sizeBeforeGrowing = static_cast<std::size_t>(current);
    }
}

}  // namespace win32_layer

using namespace win32_layer;

BOOL TakePieceOfWrite(HANDLE source, PieceOfWrite* piece, WriteEnd* why)
{
    *why = WriteEnd::ReadIsAWrite;
    bool leftOver = false;
    const std::shared_ptr<FileObject> file = BeginTake(source, *piece, leftOver);
    if (file == nullptr) {
        return ReadFile(source, piece->buffer, piece->capacity, &piece->size, nullptr);
    }
    PipeReader& reader = ReaderOf(*file);
    std::lock_guard<std::mutex> turn(reader.turn);
    return ReadPieceOfPeer(*file, reader, *piece, leftOver, *why);
}

BOOL ReadPieceOfWrite(HANDLE source, LPVOID buffer, DWORD size, LPDWORD got, WriteEnd* why)
{
    PieceOfWrite piece;
    piece.buffer = buffer;
    piece.capacity = size;
    piece.copyOnly = true;
    const BOOL result = TakePieceOfWrite(source, &piece, why);
    if (got != nullptr) {
        *got = piece.size;
    }
    return result;
}
