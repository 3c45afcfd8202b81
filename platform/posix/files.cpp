// Disk files by name: opening and creating them.
#include "platform/posix/layer.h"

#include <fcntl.h>
#include <unistd.h>

using namespace win32_layer;

HANDLE WINAPI CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                          LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                          DWORD dwFlagsAndAttributes, HANDLE hTemplateFile)
{
    (void)dwShareMode;  // descriptors do not lock files against each other
    EnsureStarted();
    const DWORD knownAccess = GENERIC_READ | GENERIC_WRITE;
    if (lpFileName == nullptr || dwDesiredAccess == 0 || (dwDesiredAccess & ~knownAccess) != 0 ||
        (dwFlagsAndAttributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL)) != 0 || hTemplateFile != nullptr ||
        (lpSecurityAttributes != nullptr && lpSecurityAttributes->lpSecurityDescriptor != nullptr)) {
        SetError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    int flags = O_CLOEXEC;
    if (dwDesiredAccess == knownAccess) {
        flags |= O_RDWR;
    } else {
        flags |= dwDesiredAccess == GENERIC_READ ? O_RDONLY : O_WRONLY;
    }
    switch (dwCreationDisposition) {
    case CREATE_ALWAYS:
        flags |= O_CREAT | O_TRUNC;
        break;
    case OPEN_EXISTING:
        break;
    default:
        SetError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    const int fd = RetryInterrupted([&] { return ::open(BytesFromWide(lpFileName).c_str(), flags, 0666); });
    if (fd < 0) {
        FailWithErrno(errno);
        return INVALID_HANDLE_VALUE;
    }
    return AdoptDescriptor(fd, lpSecurityAttributes != nullptr && lpSecurityAttributes->bInheritHandle);
}
