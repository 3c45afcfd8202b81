// Pipes and the I/O calls on descriptors.
//
// Moving bytes. On pipes and character devices, ReadFile and WriteFile
// never block inside the system: each step moves what it can at once
// (RWF_NOWAIT; where the system can't for a descriptor, what readiness
// promises: the bytes waiting, or a page of room), and when nothing can
// move, the call waits in poll() for the descriptor or for a cancel
// (cancellable_call.h). Disk files are read and written directly: they wait
// for no peer.
//
// A cancel that finds the thread outside both calls fails with
// ERROR_NOT_FOUND and leaves nothing behind, as on Windows.
#include "platform/posix/cancellable_call.h"
#include "platform/posix/layer.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

namespace win32_layer {

namespace {

const int DefaultPipeSize = 1 << 20;
enum class Way { In, Out };

// The errors of a system or descriptor without RWF_NOWAIT.
bool NoWaitUnsupported(int error)
{
    return error == EOPNOTSUPP || error == EINVAL;
}

// Where RWF_NOWAIT is missing: moves only what readiness promises, the
// bytes waiting or a page of room, so that the blocking call returns at
// once. An end or an error shows as ready and is reported by the call.
ssize_t MoveWhatIsReady(int fd, Way way, char* data, std::size_t count)
{
    NoteFallbackTaken(Fallback::MoveWhatIsReady);
    pollfd ready{fd, static_cast<short>(way == Way::In ? POLLIN : POLLOUT), 0};
    if (RetryInterrupted([&] { return ::poll(&ready, 1, 0); }) == 0) {
        errno = EAGAIN;
        return -1;
    }
    return way == Way::In ? ::read(fd, data, count) : ::write(fd, data, std::min<std::size_t>(count, PIPE_BUF));
}

// One step that never blocks: the bytes moved, or -1 with errno, EAGAIN
// when nothing can move now.
ssize_t MoveNow(FileObject& file, Way way, char* data, std::size_t count)
{
    if (file.moveWithoutWaiting) {
        iovec piece{data, count};
        ssize_t moved = -1;
        if (FallbackForced(Fallback::MoveWhatIsReady)) {
            errno = EOPNOTSUPP;  // as a system without RWF_NOWAIT answers
        } else {
            moved = way == Way::In ? ::preadv2(file.fd, &piece, 1, -1, RWF_NOWAIT)
                                   : ::pwritev2(file.fd, &piece, 1, -1, RWF_NOWAIT);
        }
        if (moved >= 0 || !NoWaitUnsupported(errno)) {
            return moved;
        }
        file.moveWithoutWaiting = false;
    }
    return MoveWhatIsReady(file.fd, way, data, count);
}

// Moves at least one byte (or meets the end), waiting as long as it takes.
// -1 with the error set when it fails or is cancelled.
ssize_t MoveSome(FileObject& file, Way way, char* data, std::size_t count, CancellableCall& call)
{
    for (;;) {
        const ssize_t moved = MoveNow(file, way, data, count);
        if (moved > 0 || (moved == 0 && way == Way::In)) {
            return moved;
        }
        if (moved < 0 && errno != EAGAIN && errno != EINTR) {
            FailWithErrno(errno);  // a reader-less pipe: ERROR_NO_DATA
            return -1;
        }
        if (call.AwaitReady(file.fd, way == Way::In ? POLLIN : POLLOUT) == Readiness::Cancelled) {
            Fail(ERROR_OPERATION_ABORTED);
            return -1;
        }
    }
}

// A pipe read takes what is already there too, without waiting for more.
// Returns the bytes added; `lastPiece` is the size of the last step.
std::size_t TakeWhatIsThere(FileObject& file, char* buffer, std::size_t count, std::size_t& lastPiece)
{
    std::size_t taken = 0;
    while (taken < count) {
        const ssize_t more = MoveNow(file, Way::In, buffer + taken, count - taken);
        if (more <= 0) {
            break;  // an end or an error shows at the next call
        }
        taken += static_cast<std::size_t>(more);
        lastPiece = static_cast<std::size_t>(more);
    }
    return taken;
}

}  // namespace

BOOL ReadFromPeer(FileObject& file, char* buffer, DWORD count, PeerRead& read, CancellableCall& call, bool gather)
{
    const ssize_t first = MoveSome(file, Way::In, buffer, count, call);
    if (first < 0) {
        return FALSE;
    }
    if (first == 0) {
        // On a pipe, nothing means that every writer has gone; a terminal's
        // end-of-file is an empty read that succeeds.
        return file.kind == FileKind::Pipe ? Fail(ERROR_BROKEN_PIPE) : TRUE;
    }
    read.got = static_cast<DWORD>(first);
    read.lastStep = static_cast<DWORD>(first);
    if (file.kind == FileKind::Pipe && gather) {
        std::size_t lastStep = read.lastStep;
        read.got += static_cast<DWORD>(TakeWhatIsThere(file, buffer + read.got, count - read.got, lastStep));
        read.lastStep = static_cast<DWORD>(lastStep);
    }
    return TRUE;
}

}  // namespace win32_layer

using namespace win32_layer;

BOOL WINAPI CreatePipe(PHANDLE hReadPipe, PHANDLE hWritePipe, LPSECURITY_ATTRIBUTES lpPipeAttributes, DWORD nSize)
{
    EnsureStarted();
    if (hReadPipe == nullptr || hWritePipe == nullptr ||
        (lpPipeAttributes != nullptr && lpPipeAttributes->lpSecurityDescriptor != nullptr)) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        return FailWithErrno(errno);
    }
    // The size is advice, as on Windows: a pipe that cannot grow still works.
    const DWORD wanted = nSize == 0 ? DefaultPipeSize : nSize;
    const int limit = PipeSizeLimit();
    const int size = wanted > static_cast<DWORD>(limit) ? limit : static_cast<int>(wanted);
    ::fcntl(ends[1], F_SETPIPE_SZ, size);

    const bool inheritable = lpPipeAttributes != nullptr && lpPipeAttributes->bInheritHandle;
    auto reader = std::make_shared<FileObject>(ends[0], FileKind::Pipe);
    auto writer = std::make_shared<FileObject>(ends[1], FileKind::Pipe);
    reader->inheritable = inheritable;
    writer->inheritable = inheritable;
    *hReadPipe = Insert(std::move(reader));
    *hWritePipe = Insert(std::move(writer));
    return TRUE;
}

namespace {

// How every read and write begins: no count until bytes move, no overlapped
// I/O, and a handle that names a file; null (with the error set) otherwise.
std::shared_ptr<FileObject> FileForSyncIo(HANDLE handle, LPDWORD count, LPOVERLAPPED overlapped)
{
    if (count != nullptr) {
        *count = 0;
    }
    EnsureStarted();
    if (overlapped != nullptr) {
        Fail(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return LookupAs<FileObject>(handle);
}

BOOL ReadFromDisk(int fd, char* buffer, DWORD count, DWORD& got)
{
    const ssize_t read = RetryInterrupted([&] { return ::read(fd, buffer, count); });
    if (read < 0) {
        return FailWithErrno(errno);
    }
    got = static_cast<DWORD>(read);  // empty at the end, as on Windows
    return TRUE;
}

BOOL WriteToDisk(int fd, const char* data, DWORD count, DWORD& done)
{
    while (done < count) {
        const ssize_t written = RetryInterrupted([&] { return ::write(fd, data + done, count - done); });
        if (written < 0) {
            return FailWithErrno(errno);
        }
        done += static_cast<DWORD>(written);
    }
    return TRUE;
}

BOOL WriteToPeer(FileObject& file, char* data, DWORD count, DWORD& done)
{
    CancellableCall call;
    while (done < count) {
        const ssize_t written = MoveSome(file, Way::Out, data + done, count - done, call);
        if (written < 0) {
            return FALSE;
        }
        done += static_cast<DWORD>(written);
    }
    return TRUE;
}

}  // namespace

BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
                     LPOVERLAPPED lpOverlapped)
{
    std::shared_ptr<FileObject> file = FileForSyncIo(hFile, lpNumberOfBytesRead, lpOverlapped);
    if (file == nullptr) {
        return FALSE;
    }
    if (nNumberOfBytesToRead == 0) {
        return TRUE;
    }
    auto* buffer = static_cast<char*>(lpBuffer);
    PeerRead read;
    BOOL result = FALSE;
    if (file->kind == FileKind::Disk) {
        result = ReadFromDisk(file->fd, buffer, nNumberOfBytesToRead, read.got);
    } else {
        CancellableCall call;
        result = ReadFromPeer(*file, buffer, nNumberOfBytesToRead, read, call);
    }
    if (lpNumberOfBytesRead != nullptr) {
        *lpNumberOfBytesRead = read.got;
    }
    return result;
}

BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
                      LPOVERLAPPED lpOverlapped)
{
    std::shared_ptr<FileObject> file = FileForSyncIo(hFile, lpNumberOfBytesWritten, lpOverlapped);
    if (file == nullptr) {
        return FALSE;
    }
    // Only read from: the system's calls take the data as not const.
    auto* data = const_cast<char*>(static_cast<const char*>(lpBuffer));
    DWORD done = 0;
    const BOOL result = file->kind == FileKind::Disk ? WriteToDisk(file->fd, data, nNumberOfBytesToWrite, done)
                                                     : WriteToPeer(*file, data, nNumberOfBytesToWrite, done);
    if (lpNumberOfBytesWritten != nullptr) {
        *lpNumberOfBytesWritten = done;
    }
    return result;
}

BOOL WINAPI FlushFileBuffers(HANDLE hFile)
{
    std::shared_ptr<FileObject> file = LookupAs<FileObject>(hFile);
    if (file == nullptr) {
        return FALSE;
    }
    // Nothing is buffered in the layer; only a disk file has more to do.
    if (file->kind == FileKind::Disk && RetryInterrupted([&] { return ::fdatasync(file->fd); }) != 0 &&
        errno != EINVAL) {
        return FailWithErrno(errno);
    }
    return TRUE;
}

DWORD WINAPI GetFileType(HANDLE hFile)
{
    std::shared_ptr<FileObject> file = LookupAs<FileObject>(hFile);
    if (file == nullptr) {
        return FILE_TYPE_UNKNOWN;
    }
    switch (file->kind) {
    case FileKind::Pipe:
        return FILE_TYPE_PIPE;
    case FileKind::Disk:
        return FILE_TYPE_DISK;
    case FileKind::Char:
        return FILE_TYPE_CHAR;
    default:
        SetError(NO_ERROR);
        return FILE_TYPE_UNKNOWN;
    }
}

BOOL WINAPI GetNamedPipeInfo(HANDLE hNamedPipe, LPDWORD lpFlags, LPDWORD lpOutBufferSize, LPDWORD lpInBufferSize,
                             LPDWORD lpMaxInstances)
{
    std::shared_ptr<FileObject> file = LookupAs<FileObject>(hNamedPipe);
    if (file == nullptr) {
        return FALSE;
    }
    if (file->kind != FileKind::Pipe) {
        return Fail(ERROR_INVALID_FUNCTION);
    }
    const int size = ::fcntl(file->fd, F_GETPIPE_SZ);  // -1 on a socket
    const DWORD bufferSize = size > 0 ? static_cast<DWORD>(size) : 0;
    if (lpFlags != nullptr) {
        *lpFlags = PIPE_TYPE_BYTE;
    }
    if (lpOutBufferSize != nullptr) {
        *lpOutBufferSize = bufferSize;
    }
    if (lpInBufferSize != nullptr) {
        *lpInBufferSize = bufferSize;
    }
    if (lpMaxInstances != nullptr) {
        *lpMaxInstances = 1;
    }
    return TRUE;
}
