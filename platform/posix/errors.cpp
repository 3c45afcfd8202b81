// Error codes, their text, and the message box that shows one.
//
// The code above compares the Windows codes the layer sets (GetLastError).
// Beside each, the layer keeps the errno behind it: the system's own, or,
// for a code set without one (by the layer or the code above), its Linux
// counterpart. A failure is reported to a user by that errno and the C
// library's text for it (platform/failure_text.h).
#include "platform/failure_text.h"
#include "platform/posix/layer.h"

#include <unistd.h>

#include <cstring>
#include <cwchar>

namespace win32_layer {

namespace {

thread_local DWORD LastError = ERROR_SUCCESS;
thread_local int LastErrno = 0;

// The Linux counterpart of a Windows code set without an errno.
int ErrnoFor(DWORD code)
{
    switch (code) {
    case ERROR_SUCCESS:
        return 0;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_ENVVAR_NOT_FOUND:
    case ERROR_MR_MID_NOT_FOUND:
    case ERROR_NOT_FOUND:
        return ENOENT;
    case ERROR_TOO_MANY_OPEN_FILES:
        return EMFILE;
    case ERROR_ACCESS_DENIED:
        return EACCES;
    case ERROR_INVALID_HANDLE:
        return EBADF;
    case ERROR_NOT_ENOUGH_MEMORY:
        return ENOMEM;
    case ERROR_INVALID_DATA:
    case ERROR_INVALID_PARAMETER:
        return EINVAL;
    case ERROR_SHARING_VIOLATION:
        return ETXTBSY;
    case ERROR_INVALID_FUNCTION:
    case ERROR_NOT_SUPPORTED:
        return EOPNOTSUPP;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
        return EPIPE;
    case ERROR_DISK_FULL:
        return ENOSPC;
    case ERROR_INSUFFICIENT_BUFFER:
        return ERANGE;
    case ERROR_BAD_EXE_FORMAT:
        return ENOEXEC;
    case ERROR_FILENAME_EXCED_RANGE:
        return E2BIG;
    case ERROR_PIPE_NOT_CONNECTED:
        return ENXIO;
    case ERROR_OPERATION_ABORTED:
        return ECANCELED;
    default:
        return EIO;
    }
}

struct MessageText {
    DWORD code;
    const wchar_t* text;
};

// The system's English texts for the codes the layer produces.
const MessageText MessageTable[] = {
    {ERROR_SUCCESS, L"The operation completed successfully.\r\n"},
    {ERROR_INVALID_FUNCTION, L"Incorrect function.\r\n"},
    {ERROR_FILE_NOT_FOUND, L"The system cannot find the file specified.\r\n"},
    {ERROR_PATH_NOT_FOUND, L"The system cannot find the path specified.\r\n"},
    {ERROR_TOO_MANY_OPEN_FILES, L"The system cannot open the file.\r\n"},
    {ERROR_ACCESS_DENIED, L"Access is denied.\r\n"},
    {ERROR_INVALID_HANDLE, L"The handle is invalid.\r\n"},
    {ERROR_NOT_ENOUGH_MEMORY, L"Not enough memory resources are available to process this command.\r\n"},
    {ERROR_INVALID_DATA, L"The data is invalid.\r\n"},
    {ERROR_GEN_FAILURE, L"A device attached to the system is not functioning.\r\n"},
    {ERROR_SHARING_VIOLATION, L"The process cannot access the file because it is being used by another process.\r\n"},
    {ERROR_NOT_SUPPORTED, L"The request is not supported.\r\n"},
    {ERROR_INVALID_PARAMETER, L"The parameter is incorrect.\r\n"},
    {ERROR_BROKEN_PIPE, L"The pipe has been ended.\r\n"},
    {ERROR_DISK_FULL, L"There is not enough space on the disk.\r\n"},
    {ERROR_INSUFFICIENT_BUFFER, L"The data area passed to a system call is too small.\r\n"},
    {ERROR_BAD_EXE_FORMAT, L"%1 is not a valid Win32 application.\r\n"},
    {ERROR_ENVVAR_NOT_FOUND, L"The system could not find the environment option that was entered.\r\n"},
    {ERROR_FILENAME_EXCED_RANGE, L"The filename or extension is too long.\r\n"},
    {ERROR_NO_DATA, L"The pipe is being closed.\r\n"},
    {ERROR_PIPE_NOT_CONNECTED, L"No process is on the other end of the pipe.\r\n"},
    {ERROR_MR_MID_NOT_FOUND,
     L"The system cannot find message text for message number 0x%1 in the message file for %2.\r\n"},
    {ERROR_OPERATION_ABORTED,
     L"The I/O operation has been aborted because of either a thread exit or an application request.\r\n"},
    {ERROR_IO_DEVICE, L"The request could not be performed because of an I/O device error.\r\n"},
    {ERROR_NOT_FOUND, L"Element not found.\r\n"},
};

const wchar_t* LookUpText(DWORD code)
{
    for (const MessageText& entry : MessageTable) {
        if (entry.code == code) {
            return entry.text;
        }
    }
    return nullptr;
}

}  // namespace

void SetError(DWORD code)
{
    LastError = code;
    LastErrno = ErrnoFor(code);
}

DWORD ErrorFromErrno(int error)
{
    switch (error) {
    case 0:
        return ERROR_SUCCESS;
    case ENOENT:
        return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
        return ERROR_PATH_NOT_FOUND;
    case EMFILE:
    case ENFILE:
        return ERROR_TOO_MANY_OPEN_FILES;
    case EPERM:
    case EACCES:
    case EROFS:
    case EISDIR:  // as Windows says of a directory opened as a file
        return ERROR_ACCESS_DENIED;
    case EBADF:
        return ERROR_INVALID_HANDLE;
    case ENOMEM:
    case EAGAIN:
        return ERROR_NOT_ENOUGH_MEMORY;
    case ETXTBSY:
    case EBUSY:
        return ERROR_SHARING_VIOLATION;
    case EINVAL:
    case EFAULT:
        return ERROR_INVALID_PARAMETER;
    case EPIPE:
        return ERROR_NO_DATA;
    case ENOSPC:
    case EDQUOT:
        return ERROR_DISK_FULL;
    case ENOEXEC:
    case ELIBBAD:
        return ERROR_BAD_EXE_FORMAT;
    case E2BIG:
    case ENAMETOOLONG:
        return ERROR_FILENAME_EXCED_RANGE;
    case ECONNRESET:
        return ERROR_BROKEN_PIPE;
    case EIO:
        return ERROR_IO_DEVICE;
    case ENOSYS:
    case EOPNOTSUPP:
        return ERROR_NOT_SUPPORTED;
    default:
        return ERROR_GEN_FAILURE;
    }
}

BOOL FailWithErrno(int error)
{
    LastError = ErrorFromErrno(error);
    LastErrno = error;
    return FALSE;
}

BOOL Fail(DWORD code)
{
    SetError(code);
    return FALSE;
}

}  // namespace win32_layer

using namespace win32_layer;

DWORD WINAPI GetLastError(void)
{
    return LastError;
}

void WINAPI SetLastError(DWORD dwErrCode)
{
    // The code already set, set again (kept across a call, as a launch's
    // is across a close), keeps the errno behind it.
    if (dwErrCode != LastError) {
        SetError(dwErrCode);
    }
}

DWORD FailureCode(DWORD lastError)
{
    return static_cast<DWORD>(lastError == LastError ? LastErrno : ErrnoFor(lastError));
}

wchar_t* FailureText(DWORD code)
{
    char buffer[256];
    // The GNU strerror_r: the text, in the buffer or a static one.
    const char* text = ::strerror_r(static_cast<int>(code), buffer, sizeof buffer);
    const std::wstring wide = WideFromBytes(text);
    auto* block = static_cast<wchar_t*>(LocalAlloc(LMEM_FIXED, (wide.size() + 1) * sizeof(wchar_t)));
    if (block != nullptr) {
        std::wmemcpy(block, wide.c_str(), wide.size() + 1);
    }
    return block;
}

DWORD WINAPI FormatMessageW(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD dwLanguageId, LPWSTR lpBuffer,
                            DWORD nSize, va_list* Arguments)
{
    (void)lpSource;
    (void)dwLanguageId;  // one language: English
    (void)Arguments;
    EnsureStarted();
    const DWORD unsupported = FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY;
    if ((dwFlags & FORMAT_MESSAGE_FROM_SYSTEM) == 0 || (dwFlags & unsupported) != 0) {
        SetError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const wchar_t* text = LookUpText(dwMessageId);
    if (text == nullptr) {
        SetError(ERROR_MR_MID_NOT_FOUND);
        return 0;
    }
    // Inserts are never filled in here.
    if ((dwFlags & FORMAT_MESSAGE_IGNORE_INSERTS) == 0 && std::wcschr(text, L'%') != nullptr) {
        SetError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const std::size_t length = std::wcslen(text);
    if ((dwFlags & FORMAT_MESSAGE_ALLOCATE_BUFFER) != 0) {
        if (lpBuffer == nullptr) {
            SetError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        const std::size_t characters = length + 1 > nSize ? length + 1 : nSize;
        auto* block = static_cast<wchar_t*>(LocalAlloc(LMEM_FIXED, characters * sizeof(wchar_t)));
        if (block == nullptr) {
            return 0;
        }
        std::wmemcpy(block, text, length + 1);
        *reinterpret_cast<wchar_t**>(lpBuffer) = block;
        return static_cast<DWORD>(length);
    }
    if (lpBuffer == nullptr || nSize < length + 1) {
        SetError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::wmemcpy(lpBuffer, text, length + 1);
    return static_cast<DWORD>(length);
}

int WINAPI MessageBoxW(HWND hWnd, LPCWSTR lpText, LPCWSTR lpCaption, UINT uType)
{
    (void)hWnd;
    (void)lpText;
    (void)lpCaption;
    (void)uType;
    EnsureStarted();
    // A console program here has no screen to show a box on and nobody to
    // press OK: the box is dismissed at once, unseen. What must be read, a
    // program writes to standard error itself.
    return IDOK;
}
