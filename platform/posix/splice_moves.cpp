// The pieces' moves: from the source pipe or socket into a pipe of the
// layer's own by splice, as large as the source's, so that a piece leaves
// its source whole, as a read would take it (TakeOnePiece, TakePiece), and
// from there on into the target as it makes room (PassPieceOn). Where the
// system refuses either splice, the piece goes through the caller's
// buffer, and so does every piece after it.
#include "platform/posix/cancellable_call.h"
#include "platform/posix/pipe_reader.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>

namespace win32_layer {

namespace {

// What the system says when it can't splice a pair of descriptors (a
// device without splice, a file opened for appending, no splice at all).
bool SpliceRefused(int error)
{
    return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP;
}

ssize_t SpliceNow(int from, int into, std::size_t count)
{
    return ::splice(from, nullptr, into, nullptr, count, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
}

// Closes both ends (and with them what the pipe held); it is made anew on
// its next use.
void CloseHoldingPipe(HoldingPipe& holding)
{
    for (int* end : {&holding.readEnd, &holding.writeEnd}) {
        if (*end >= 0) {
            ::close(*end);
            *end = -1;
        }
    }
    holding.size = 0;
}

// Up to `count` bytes of what the pipe or socket holds, into the pipe
// `into`, waiting until there are some: one piece, as a read takes it.
Spliced SpliceFromPeer(FileObject& file, int into, std::size_t count, PeerRead& read, CancellableCall& call)
{
    for (;;) {
        const ssize_t moved = SpliceNow(file.fd, into, count);
        if (moved > 0) {
            read.got = read.lastStep = static_cast<DWORD>(moved);
            return Spliced::Moved;
        }
        if (moved == 0) {
            Fail(ERROR_BROKEN_PIPE);  // every writer has gone
            return Spliced::Failed;
        }
        if (SpliceRefused(errno)) {
            return Spliced::Refused;
        }
        if (errno != EAGAIN && errno != EINTR) {
            FailWithErrno(errno);
            return Spliced::Failed;
        }
        if (errno == EAGAIN && call.AwaitReady(file.fd, POLLIN) == Readiness::Cancelled) {
            Fail(ERROR_OPERATION_ABORTED);
            return Spliced::Failed;
        }
    }
}

// All `count` bytes that the pipe `from` holds into the pipe or socket,
// waiting for room as WriteFile does; `done` counts what has moved.
Spliced SpliceToPeer(FileObject& file, int from, std::size_t count, std::size_t& done, CancellableCall& call)
{
    while (done < count) {
        const ssize_t moved = SpliceNow(from, file.fd, count - done);
        if (moved > 0) {
            done += static_cast<std::size_t>(moved);
            continue;
        }
        if (moved < 0 && SpliceRefused(errno)) {
            return Spliced::Refused;
        }
        if (moved == 0 || (errno != EAGAIN && errno != EINTR)) {
            FailWithErrno(moved == 0 ? EIO : errno);  // a reader-less pipe: ERROR_NO_DATA
            return Spliced::Failed;
        }
        if (errno == EAGAIN && call.AwaitReady(file.fd, POLLOUT) == Readiness::Cancelled) {
            Fail(ERROR_OPERATION_ABORTED);
            return Spliced::Failed;
        }
    }
    return Spliced::Moved;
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

// Readies the reader's holding pipe for a piece: made on first use, empty
// (`leftOver`, the rest of a piece never passed on, goes with the pipe that
// held it), and as large as the source's pipe, so that a splice takes all
// the source holds, as a read does. False when it can't be.
bool ReadyToHold(FileObject& file, PipeReader& reader, bool leftOver)
{
    HoldingPipe& holding = reader.holding;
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

}  // namespace

HoldingPipe::~HoldingPipe()
{
    CloseHoldingPipe(*this);
}

BOOL TakeOnePiece(FileObject& file, PipeReader& reader, PieceOfWrite& piece, bool leftOver, bool gather, PeerRead& read,
                  CancellableCall& call)
{
    if (!piece.copyOnly && ReadyToHold(file, reader, leftOver)) {
        const std::size_t count = std::min<std::size_t>(piece.capacity, reader.holding.size);
        switch (SpliceFromPeer(file, reader.holding.writeEnd, count, read, call)) {
        case Spliced::Moved:
            piece.heldInPipe = reader.holding.readEnd;
            return TRUE;
        case Spliced::Failed:
            return FALSE;
        case Spliced::Refused:
            piece.copyOnly = true;  // and from now on
            break;
        }
    }
    return ReadFromPeer(file, static_cast<char*>(piece.buffer), piece.capacity, read, call, gather);
}

}  // namespace win32_layer

using namespace win32_layer;

BOOL TakePiece(HANDLE source, PieceOfWrite* piece)
{
    bool leftOver = false;
    const std::shared_ptr<FileObject> file = BeginTake(source, *piece, leftOver);
    if (file == nullptr) {
        return ReadFile(source, piece->buffer, piece->capacity, &piece->size, nullptr);
    }
    PipeReader& reader = ReaderOf(*file);
    std::lock_guard<std::mutex> turn(reader.turn);
    CancellableCall call;
    PeerRead read;
    const BOOL taken = TakeOnePiece(*file, reader, *piece, leftOver, true, read, call);
    piece->size = read.got;
    return taken;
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
