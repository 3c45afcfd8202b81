// Telling a piece of a writer's write from its end, for the reader of a
// pipe (LastReadEndedAWrite).
//
// A pipe hands a write larger than itself over a full pipe at a time: until
// the write is done, the writer refills the pipe (holding it, a page at a
// time) before a reader gets at it again. So, for a write into an empty
// pipe:
//   - a piece that is not a whole number of pages holds the write's end;
//   - a piece of less than a full pipe holds it too, except while the write
//     that was going on when the pipe was made larger goes on (the first
//     one, at most): its pieces may be of the old size;
//   - after a full pipe, the writer either goes on or is done. Which one
//     shows only in whether more comes: the reader waits a while for it.
#include "platform/pipe_reads.h"
#include "platform/posix/layer.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>

namespace win32_layer {

namespace {

// How long a writer gets to refill the pipe before a piece that may have
// stopped inside its write is taken for the end. A writer inside a large
// write refills within microseconds on a quiet machine and mostly within a
// few milliseconds on a busy one, but now and then takes tens of them.
// Writers send pictures of one size, so a piece short of the recent writes'
// size (or before any write has ended) is hardly ever an end: it gets the
// long wait. Other pieces get the short one, so that a write that ends just
// as the pipe fills is acknowledged soon.
const int ShortRefillWaitMs = 5;
const int LongRefillWaitMs = 200;

bool WholePages(std::size_t piece)
{
    static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return piece > 0 && piece % page == 0;
}

bool FilledThePipe(int fd, std::size_t piece)
{
    const int capacity = ::fcntl(fd, F_GETPIPE_SZ);  // -1 on a socket
    return capacity > 0 && piece >= static_cast<std::size_t>(capacity);
}

// The largest of the last writes that ended; 0 before any has.
std::uint64_t UsualWriteSize(const WritesSeen& writes)
{
    return *std::max_element(std::begin(writes.recent), std::end(writes.recent));
}

// How long to wait for more after the last read, or -1 when that read
// cannot have stopped inside a write.
int RefillWait(const WritesSeen& writes)
{
    if (!writes.lastReadMayGoOn) {
        return -1;
    }
    const std::uint64_t usual = UsualWriteSize(writes);
    return usual == 0 || writes.current < usual ? LongRefillWaitMs : ShortRefillWaitMs;
}

void NoteWriteEnded(WritesSeen& writes)
{
    writes.recent[writes.next] = writes.current;
    writes.next = (writes.next + 1) % std::size(writes.recent);
    writes.current = 0;
    writes.lastReadMayGoOn = false;
}

// Whether more arrives within the wait.
bool MoreWithin(int fd, int milliseconds)
{
    pollfd more{fd, POLLIN, 0};
    const int ready = RetryInterrupted([&] { return ::poll(&more, 1, milliseconds); });
    return ready > 0 && (more.revents & POLLIN) != 0;
}

}  // namespace

void NotePipeRead(FileObject& file, std::size_t got, std::size_t lastPiece, bool filledBuffer)
{
    std::lock_guard<std::mutex> guard(file.writesLock);
    WritesSeen& writes = file.writes;
    const bool firstWrite = UsualWriteSize(writes) == 0;
    const bool mayBeFull = WholePages(lastPiece) && (firstWrite || FilledThePipe(file.fd, lastPiece));
    writes.lastReadMayGoOn = filledBuffer || mayBeFull;
    writes.current += got;
}

}  // namespace win32_layer

using namespace win32_layer;

bool LastReadEndedAWrite(HANDLE source)
{
    std::shared_ptr<FileObject> file = LookupAs<FileObject>(source);
    if (file == nullptr) {
        return true;
    }
    std::unique_lock<std::mutex> guard(file->writesLock);
    const int wait = RefillWait(file->writes);
    if (wait >= 0) {
        guard.unlock();
        if (MoreWithin(file->fd, wait)) {
            return false;
        }
        guard.lock();
    }
    NoteWriteEnded(file->writes);
    return true;
}
