// Where a writer's writes end, for the reader of a pipe or socket
// (ReadPieceOfWrite).
//
// A pipe hands a write larger than itself over a full pipe at a time: until
// the write is done, the writer refills the pipe (holding it, a page at a
// time) before a reader gets at it again. So, for a write into an empty
// pipe:
//   - a piece that is not a whole number of pages holds the write's end;
//   - a piece of less than a full pipe holds it too; while the write that
//     may have begun before the pipe was made larger goes on (the first
//     one, at most), a full pipe is one of the old size;
//   - after a full pipe, the writer either goes on or is done.
// A stream socket hands a write over in pieces of any size, and after each
// the writer either goes on or is done.
//
// Which one shows only later: more bytes come, or the writers are seen to
// have left the write (writers.cpp). So a piece that may go on is returned
// at once, to be passed on while the writer refills, and the next read
// settles it before it reads: it returns the next piece, or no bytes and
// the end of the write. Where the writers can't be seen, it waits a while
// for more instead.
#include "platform/pipe_reads.h"
#include "platform/posix/cancellable_call.h"
#include "platform/posix/layer.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iterator>

namespace win32_layer {

namespace {

// While nothing comes and a writer is busy, how often it is looked at again.
const int WriterLookMs = 1;
// How much processor time a writer's thread may spend without putting bytes
// in before it is taken to be doing something else: a refill of the
// largest pipe takes well under a millisecond of it.
const std::uint64_t OtherWorkNs = 5000000;

// Writers that can't be seen: how long one gets to refill the pipe before a
// piece that may have stopped inside its write is taken for the end. A
// writer inside a large write refills within microseconds on a quiet
// machine and mostly within a few milliseconds on a busy one, but now and
// then takes tens of them. Writers mostly send writes of one size, so a piece
// short of the recent writes' size (or before any write has ended) is
// hardly ever an end: it gets the long wait. Other pieces get the short
// one, so that a write that ends just as the pipe fills is told apart
// soon.
const int ShortRefillWaitMs = 5;
const int LongRefillWaitMs = 200;

bool WholePages(std::size_t piece)
{
    static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return piece > 0 && piece % page == 0;
}

// The largest of the last writes that ended; 0 before any has.
std::uint64_t UsualWriteSize(const WriteEnds& ends)
{
    return *std::max_element(std::begin(ends.recent), std::end(ends.recent));
}

bool PieceMayGoOn(const FileObject& file, const PeerRead& read, bool filledBuffer)
{
    if (filledBuffer) {
        return true;
    }
    const int capacity = ::fcntl(file.fd, F_GETPIPE_SZ);
    if (capacity <= 0) {
        return true;  // a socket
    }
    if (!WholePages(read.lastStep)) {
        return false;
    }
    const auto full = static_cast<std::size_t>(capacity);
    if (UsualWriteSize(file.ends) > 0) {
        return read.lastStep >= full;
    }
    // The first write may have begun in a smaller pipe: of the size it had
    // before the layer grew it, or of any size where the layer did not grow
    // it, since another may have.
    const std::size_t before = file.ends.sizeBeforeGrowing;
    return before == 0 || read.lastStep >= std::min(before, full);
}

void NoteWriteEnded(WriteEnds& ends)
{
    ends.recent[ends.next] = ends.current;
    ends.next = (ends.next + 1) % std::size(ends.recent);
    ends.current = 0;
    ends.lastPieceMayGoOn = false;
}

int UnseenRefillWaitMs(const WriteEnds& ends)
{
    const std::uint64_t usual = UsualWriteSize(ends);
    return usual == 0 || ends.current < usual ? LongRefillWaitMs : ShortRefillWaitMs;
}

bool ReadyNow(int fd)
{
    pollfd more{fd, POLLIN, 0};
    return RetryInterrupted([&] { return ::poll(&more, 1, 0); }) > 0;
}

enum class Settled { More, Ended, Cancelled };

// After a piece that may have stopped inside a write: waits until more
// bytes (or the writer's close) are there, or the write has ended.
Settled SettleLastPiece(FileObject& file, CancellableCall& call)
{
    // A writer that keeps up has refilled the pipe by now.
    if (ReadyNow(file.fd)) {
        return Settled::More;
    }
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    StartLookingAtWriters(file.ends.writers, file.fd);
    for (;;) {
        int wait = WriterLookMs;
        switch (LookAtWriters(file.ends.writers, OtherWorkNs)) {
        case WriterActivity::Idle:
            // Looked at after the writers: a writer that refilled the pipe
            // and then slept has left its bytes there.
            return ReadyNow(file.fd) ? Settled::More : Settled::Ended;
        case WriterActivity::Busy:
            break;
        case WriterActivity::Unseen:
            wait = UnseenRefillWaitMs(file.ends) -
                   static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
            if (wait <= 0) {
                return Settled::Ended;
            }
            break;
        }
        switch (call.AwaitReady(file.fd, POLLIN, wait)) {
        case Readiness::Ready:
            return Settled::More;
        case Readiness::Cancelled:
            return Settled::Cancelled;
        case Readiness::TimedOut:
            break;
        }
    }
}

BOOL ReadPieceOfPeer(FileObject& file, char* buffer, DWORD size, DWORD& got, bool& endsAWrite)
{
    WriteEnds& ends = file.ends;
    CancellableCall call;
    if (ends.lastPieceMayGoOn) {
        switch (SettleLastPiece(file, call)) {
        case Settled::Cancelled:
            return Fail(ERROR_OPERATION_ABORTED);
        case Settled::Ended:
            NoteWriteEnded(ends);
            return TRUE;
        case Settled::More:
            break;
        }
    }
    PeerRead read;
    if (!ReadFromPeer(file, buffer, size, read, call)) {
        // A writer that has closed its end has ended its write as well; the
        // close itself shows at the next read.
        if (ends.lastPieceMayGoOn && GetLastError() == ERROR_BROKEN_PIPE) {
            NoteWriteEnded(ends);
            return TRUE;
        }
        return FALSE;
    }
    got = read.got;
    ends.current += read.got;
    ends.lastPieceMayGoOn = PieceMayGoOn(file, read, read.got == size);
    endsAWrite = !ends.lastPieceMayGoOn;
    if (endsAWrite) {
        NoteWriteEnded(ends);
    }
    return TRUE;
}

}  // namespace

}  // namespace win32_layer

using namespace win32_layer;

BOOL ReadPieceOfWrite(HANDLE source, LPVOID buffer, DWORD size, LPDWORD got, bool* endsAWrite)
{
    *endsAWrite = true;
    std::shared_ptr<FileObject> file = LookupAs<FileObject>(source);
    if (file == nullptr || file->kind != FileKind::Pipe || size == 0) {
        // A disk file or a terminal hands over what it has in one read.
        return ReadFile(source, buffer, size, got, nullptr);
    }
    DWORD taken = 0;
    std::lock_guard<std::mutex> turn(file->endsLock);
    const BOOL result = ReadPieceOfPeer(*file, static_cast<char*>(buffer), size, taken, *endsAWrite);
    if (got != nullptr) {
        *got = taken;
    }
    return result;
}
