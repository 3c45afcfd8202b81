// Pipes and the I/O calls on descriptors.
//
// Cancelling. ReadFile and WriteFile may be released by CancelSynchronousIo
// from another thread while they may block. From the moment a call may
// block, the thread keeps the cancel signal blocked except in two places:
// the wait for the descriptor (ppoll, which opens the signal atomically)
// and the read or write itself. A cancel that comes at any other moment
// leaves the signal pending, and it interrupts the next wait at once; so a
// cancel is never lost once the call may block. It can still come too late:
// after the data has moved, the call succeeds and the request is dropped
// when the next call begins to wait. A cancel sent before that finds no I/O
// and fails with ERROR_NOT_FOUND; callers that must release a thread retry.
//
// Pipes. Where the system can move bytes on a pipe without blocking
// (RWF_NOWAIT), reads and writes try that first: such a call needs neither
// the wait nor the signal handling above, which saves most of a call's
// system calls when data (or room) is already there. Where it can't, or
// once the pipe is empty or full, they wait as described above.
#include "platform/posix/layer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <optional>

namespace win32_layer {

namespace {

const int DefaultPipeSize = 1 << 20;

// Marks the calling thread as inside a cancellable I/O call.
class CancellableIo {
public:
    CancellableIo() : record_(CurrentThread())
    {
        ::sigemptyset(&cancelSet_);
        ::sigaddset(&cancelSet_, CancelSignal);
        ::pthread_sigmask(SIG_BLOCK, &cancelSet_, &saved_);
        openMask_ = saved_;
        ::sigdelset(&openMask_, CancelSignal);
        std::lock_guard<std::mutex> guard(record_.lock);
        record_.inIo = true;
        record_.cancelRequested = false;
    }

    ~CancellableIo()
    {
        {
            std::lock_guard<std::mutex> guard(record_.lock);
            record_.inIo = false;
        }
        ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
    }

    CancellableIo(const CancellableIo&) = delete;
    CancellableIo& operator=(const CancellableIo&) = delete;

    // True once per cancel request.
    bool Cancelled()
    {
        return record_.cancelRequested.exchange(false);
    }

    // Waits until the descriptor is ready for `events`. False when a signal
    // came first.
    bool WaitReady(int fd, short events)
    {
        pollfd poll{fd, events, 0};
        return ::ppoll(&poll, 1, nullptr, &openMask_) >= 0 || errno != EINTR;
    }

    // Runs a read or write with the cancel signal open, so that a cancel
    // can interrupt it even if it blocks.
    template <class Call>
    ssize_t Interruptible(Call call)
    {
        ::pthread_sigmask(SIG_SETMASK, &openMask_, nullptr);
        const ssize_t result = call();
        const int error = errno;
        ::pthread_sigmask(SIG_BLOCK, &cancelSet_, nullptr);
        errno = error;
        return result;
    }

private:
    ThreadRecord& record_;
    sigset_t cancelSet_;
    sigset_t saved_;
    sigset_t openMask_;
};

bool DataWaiting(int fd)
{
    pollfd poll{fd, POLLIN, 0};
    return RetryInterrupted([&] { return ::poll(&poll, 1, 0); }) == 1 && (poll.revents & POLLIN) != 0;
}

// Reads what is there now, or fails with EAGAIN; never blocks.
ssize_t ReadNow(int fd, void* buffer, DWORD count)
{
    iovec piece{buffer, count};
    return ::preadv2(fd, &piece, 1, -1, RWF_NOWAIT);
}

// Writes what fits now, or fails with EAGAIN; never blocks.
ssize_t WriteNow(int fd, const void* data, DWORD count)
{
    iovec piece{const_cast<void*>(data), count};
    return ::pwritev2(fd, &piece, 1, -1, RWF_NOWAIT);
}

// The errors of a system or descriptor that can't move bytes without
// blocking: the caller then waits instead.
bool CannotAvoidBlocking(int error)
{
    return error == EOPNOTSUPP || error == EINVAL;
}

}  // namespace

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
    std::optional<CancellableIo> io;  // set up once the call may block
    bool withoutBlocking = file->kind == FileKind::Pipe;
    ssize_t got = 0;
    for (;;) {
        if (withoutBlocking) {
            got = ReadNow(file->fd, buffer, nNumberOfBytesToRead);
            if (got >= 0) {
                break;
            }
            if (CannotAvoidBlocking(errno)) {
                withoutBlocking = false;
            } else if (errno != EINTR && errno != EAGAIN) {
                return FailWithErrno(errno);
            }
        }
        if (!io) {
            io.emplace();
        }
        if (io->Cancelled()) {
            return Fail(ERROR_OPERATION_ABORTED);
        }
        if (file->kind != FileKind::Disk && !io->WaitReady(file->fd, POLLIN)) {
            continue;
        }
        if (withoutBlocking) {
            continue;
        }
        got = io->Interruptible([&] { return ::read(file->fd, buffer, nNumberOfBytesToRead); });
        if (got >= 0) {
            break;
        }
        if (errno != EINTR && errno != EAGAIN) {
            return FailWithErrno(errno);
        }
    }
    if (got == 0) {
        // On a pipe, nothing means that every writer has gone; a file's end
        // and a terminal's end-of-file are empty reads that succeed.
        return file->kind == FileKind::Pipe ? Fail(ERROR_BROKEN_PIPE) : TRUE;
    }
    if (file->kind == FileKind::Pipe) {
        // Takes what is already there too, without waiting for more.
        ssize_t lastPiece = got;
        while (static_cast<DWORD>(got) < nNumberOfBytesToRead) {
            char* const rest = buffer + got;
            const DWORD restSize = nNumberOfBytesToRead - static_cast<DWORD>(got);
            ssize_t more = -1;
            if (withoutBlocking) {
                more = ReadNow(file->fd, rest, restSize);
            } else if (DataWaiting(file->fd)) {
                more = io->Interruptible([&] { return ::read(file->fd, rest, restSize); });
            }
            if (more <= 0) {
                break;  // an end or an error shows at the next call
            }
            got += more;
            lastPiece = more;
        }
        NotePipeRead(*file, static_cast<std::size_t>(got), static_cast<std::size_t>(lastPiece),
                     static_cast<DWORD>(got) == nNumberOfBytesToRead);
    }
    if (lpNumberOfBytesRead != nullptr) {
        *lpNumberOfBytesRead = static_cast<DWORD>(got);
    }
    return TRUE;
}

BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
                      LPOVERLAPPED lpOverlapped)
{
    std::shared_ptr<FileObject> file = FileForSyncIo(hFile, lpNumberOfBytesWritten, lpOverlapped);
    if (file == nullptr) {
        return FALSE;
    }
    const auto* data = static_cast<const char*>(lpBuffer);
    DWORD done = 0;
    BOOL result = TRUE;
    {
        std::optional<CancellableIo> io;  // set up once the call may block
        // Once a pipe is full, the rest goes in one blocking write that
        // sleeps in the system until the reader makes room.
        bool withoutBlocking = file->kind == FileKind::Pipe;
        while (done < nNumberOfBytesToWrite) {
            if (withoutBlocking) {
                const ssize_t written = WriteNow(file->fd, data + done, nNumberOfBytesToWrite - done);
                if (written > 0) {
                    done += static_cast<DWORD>(written);
                    continue;
                }
                if (written < 0 && errno != EAGAIN && errno != EINTR && !CannotAvoidBlocking(errno)) {
                    result = FailWithErrno(errno);  // a reader-less pipe: ERROR_NO_DATA
                    break;
                }
                withoutBlocking = false;
            }
            if (!io) {
                io.emplace();
            }
            if (io->Cancelled()) {
                result = Fail(ERROR_OPERATION_ABORTED);
                break;
            }
            if (file->kind != FileKind::Disk && !io->WaitReady(file->fd, POLLOUT)) {
                continue;
            }
            const ssize_t written =
                io->Interruptible([&] { return ::write(file->fd, data + done, nNumberOfBytesToWrite - done); });
            if (written < 0) {
                if (errno == EINTR || errno == EAGAIN) {
                    continue;
                }
                result = FailWithErrno(errno);  // a reader-less pipe: ERROR_NO_DATA
                break;
            }
            done += static_cast<DWORD>(written);
        }
    }
    if (lpNumberOfBytesWritten != nullptr) {
        *lpNumberOfBytesWritten = done;
    }
    return result;
}

BOOL WINAPI FlushFileBuffers(HANDLE hFile)
{
    EnsureStarted();
    std::shared_ptr<FileObject> file = LookupAs<FileObject>(hFile);
    if (file == nullptr) {
        return FALSE;
    }
    // Nothing is buffered in the layer; only a disk file has more to do.
    if (file->kind == FileKind::Disk &&
        RetryInterrupted([&] { return ::fdatasync(file->fd); }) != 0 && errno != EINVAL) {
        return FailWithErrno(errno);
    }
    return TRUE;
}

DWORD WINAPI GetFileType(HANDLE hFile)
{
    EnsureStarted();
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
    EnsureStarted();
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
