// Disk files by name: opening and creating them.
#include "platform/posix/layer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

using namespace win32_layer;

namespace {

// A FIFO, or a socket's name, which a writer opening without waiting
// finds with nobody at the other end.
bool NamesAFifoOrSocket(const std::string& path)
{
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && (S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode));
}

}  // namespace

HANDLE WINAPI CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                          LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                          DWORD dwFlagsAndAttributes, HANDLE hTemplateFile)
{
    (void)dwShareMode;  // descriptors do not lock files against each other
    EnsureStarted();
    const DWORD knownAccess = GENERIC_READ | GENERIC_WRITE;
    const bool appending = dwDesiredAccess == FILE_APPEND_DATA;
    if (lpFileName == nullptr || dwDesiredAccess == 0 || ((dwDesiredAccess & ~knownAccess) != 0 && !appending) ||
        (dwFlagsAndAttributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL)) != 0 || hTemplateFile != nullptr ||
        (lpSecurityAttributes != nullptr && lpSecurityAttributes->lpSecurityDescriptor != nullptr)) {
        SetError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    // Not blocking while it opens: a FIFO's open would otherwise wait for
    // its other end.
    int flags = O_CLOEXEC | O_NONBLOCK;
    if (appending) {
        flags |= O_WRONLY | O_APPEND;
    } else if (dwDesiredAccess == knownAccess) {
        flags |= O_RDWR;
    } else {
        flags |= dwDesiredAccess == GENERIC_READ ? O_RDONLY : O_WRONLY;
    }
    switch (dwCreationDisposition) {
    case CREATE_ALWAYS:
        flags |= O_CREAT | O_TRUNC;
        break;
    case OPEN_ALWAYS:
        flags |= O_CREAT;
        break;
    case OPEN_EXISTING:
        break;
    default:
        SetError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    const std::string path = BytesFromWide(lpFileName);
    const int fd = RetryInterrupted([&] { return ::open(path.c_str(), flags, 0666); });
    if (fd < 0) {
        const int error = errno;
        if (error == ENXIO && NamesAFifoOrSocket(path)) {
            SetError(ERROR_PIPE_NOT_CONNECTED);  // no reader yet, as Windows says of a pipe
        } else {
            FailWithErrno(error);
        }
        return INVALID_HANDLE_VALUE;
    }
    // Its reads and writes wait, as the handle's do on Windows.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return AdoptDescriptor(fd, lpSecurityAttributes != nullptr && lpSecurityAttributes->bInheritHandle);
}
