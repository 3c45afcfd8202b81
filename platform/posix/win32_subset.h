// The subset of the Win32 API that the relay, its stand-in child and its
// tests use, declared for Linux and implemented over POSIX in this folder.
//
// Names, values and signatures are those of the Windows API, so the same
// sources build against either. Where the layer supports less than Windows
// does, the declaration says so; an unsupported argument fails with
// ERROR_INVALID_PARAMETER rather than being ignored.
//
// Wide text is wchar_t, 32 bits here. Text that crosses into the system
// (arguments, paths, messages) is UTF-8 there; bytes that are not valid
// UTF-8 map to U+DC80..U+DCFF and back, so any byte string survives.
//
// C++ only.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------- types

#define WINAPI

typedef int BOOL;
typedef unsigned char BYTE;
typedef std::uint16_t WORD;
typedef std::uint32_t DWORD;
typedef std::int32_t LONG;
typedef unsigned int UINT;
typedef std::size_t SIZE_T;
typedef std::intptr_t LONG_PTR;
typedef std::uintptr_t ULONG_PTR;
typedef ULONG_PTR DWORD_PTR;
typedef LONG HRESULT;
typedef char CHAR;
typedef wchar_t WCHAR;

typedef void* LPVOID;
typedef const void* LPCVOID;
typedef BYTE* LPBYTE;
typedef DWORD* LPDWORD;
typedef CHAR* LPSTR;
typedef const CHAR* LPCSTR;
typedef WCHAR* LPWSTR;
typedef const WCHAR* LPCWSTR;

typedef void* HANDLE;
typedef HANDLE* PHANDLE;
typedef HANDLE HLOCAL;
typedef struct HWND__* HWND;

#define TRUE 1
#define FALSE 0
#define INVALID_HANDLE_VALUE ((HANDLE)(LONG_PTR)-1)

typedef struct _SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;  // must be null: only the default is known
    BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *PSECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

typedef struct _STARTUPINFOW {
    DWORD cb;
    LPWSTR lpReserved;
    LPWSTR lpDesktop;
    LPWSTR lpTitle;
    DWORD dwX;
    DWORD dwY;
    DWORD dwXSize;
    DWORD dwYSize;
    DWORD dwXCountChars;
    DWORD dwYCountChars;
    DWORD dwFillAttribute;
    DWORD dwFlags;  // only STARTF_USESTDHANDLES has an effect
    WORD wShowWindow;
    WORD cbReserved2;
    LPBYTE lpReserved2;
    HANDLE hStdInput;
    HANDLE hStdOutput;
    HANDLE hStdError;
} STARTUPINFOW, *LPSTARTUPINFOW;

typedef struct _PROCESS_INFORMATION {
    HANDLE hProcess;
    HANDLE hThread;
    DWORD dwProcessId;
    DWORD dwThreadId;
} PROCESS_INFORMATION, *PPROCESS_INFORMATION, *LPPROCESS_INFORMATION;

// Overlapped I/O is not supported; the type exists for the signatures.
struct OVERLAPPED;
typedef OVERLAPPED* LPOVERLAPPED;

typedef DWORD(WINAPI* PTHREAD_START_ROUTINE)(LPVOID lpThreadParameter);
typedef PTHREAD_START_ROUTINE LPTHREAD_START_ROUTINE;

// ------------------------------------------------------------ constants

#define STD_INPUT_HANDLE ((DWORD)-10)
#define STD_OUTPUT_HANDLE ((DWORD)-11)
#define STD_ERROR_HANDLE ((DWORD)-12)

#define STARTF_USESTDHANDLES 0x00000100

#define HANDLE_FLAG_INHERIT 0x00000001
#define HANDLE_FLAG_PROTECT_FROM_CLOSE 0x00000002

#define INFINITE 0xFFFFFFFF
#define WAIT_OBJECT_0 0x00000000
#define WAIT_ABANDONED 0x00000080
#define WAIT_TIMEOUT 258
#define WAIT_FAILED ((DWORD)0xFFFFFFFF)

#define STILL_ACTIVE 259

#define CREATE_SUSPENDED 0x00000004
#define STACK_SIZE_PARAM_IS_A_RESERVATION 0x00010000

#define SYNCHRONIZE 0x00100000
#define THREAD_TERMINATE 0x0001

#define FILE_TYPE_UNKNOWN 0x0000
#define FILE_TYPE_DISK 0x0001
#define FILE_TYPE_CHAR 0x0002
#define FILE_TYPE_PIPE 0x0003
#define FILE_TYPE_REMOTE 0x8000

#define GENERIC_READ 0x80000000
#define GENERIC_WRITE 0x40000000
#define FILE_APPEND_DATA 0x00000004
#define FILE_SHARE_READ 0x00000001
#define FILE_SHARE_WRITE 0x00000002
#define CREATE_ALWAYS 2
#define OPEN_EXISTING 3
#define OPEN_ALWAYS 4
#define FILE_ATTRIBUTE_NORMAL 0x00000080

#define PIPE_CLIENT_END 0x00000000
#define PIPE_SERVER_END 0x00000001
#define PIPE_TYPE_BYTE 0x00000000
#define PIPE_TYPE_MESSAGE 0x00000004

#define FORMAT_MESSAGE_ALLOCATE_BUFFER 0x00000100
#define FORMAT_MESSAGE_IGNORE_INSERTS 0x00000200
#define FORMAT_MESSAGE_FROM_STRING 0x00000400
#define FORMAT_MESSAGE_FROM_HMODULE 0x00000800
#define FORMAT_MESSAGE_FROM_SYSTEM 0x00001000
#define FORMAT_MESSAGE_ARGUMENT_ARRAY 0x00002000
#define FORMAT_MESSAGE_MAX_WIDTH_MASK 0x000000FF

#define LANG_NEUTRAL 0x00
#define LANG_ENGLISH 0x09
#define SUBLANG_NEUTRAL 0x00
#define SUBLANG_DEFAULT 0x01
#define MAKELANGID(p, s) ((((WORD)(s)) << 10) | (WORD)(p))

#define LMEM_FIXED 0x0000
#define LMEM_ZEROINIT 0x0040
#define LPTR (LMEM_FIXED | LMEM_ZEROINIT)

#define CP_UTF8 65001

#define MB_OK 0x00000000
#define MB_ICONERROR 0x00000010
#define IDOK 1

// The error codes the layer produces.
#define ERROR_SUCCESS 0
#define NO_ERROR 0
#define ERROR_INVALID_FUNCTION 1
#define ERROR_FILE_NOT_FOUND 2
#define ERROR_PATH_NOT_FOUND 3
#define ERROR_TOO_MANY_OPEN_FILES 4
#define ERROR_ACCESS_DENIED 5
#define ERROR_INVALID_HANDLE 6
#define ERROR_NOT_ENOUGH_MEMORY 8
#define ERROR_INVALID_DATA 13
#define ERROR_GEN_FAILURE 31
#define ERROR_SHARING_VIOLATION 32
#define ERROR_NOT_SUPPORTED 50
#define ERROR_INVALID_PARAMETER 87
#define ERROR_BROKEN_PIPE 109
#define ERROR_DISK_FULL 112
#define ERROR_INSUFFICIENT_BUFFER 122
#define ERROR_BAD_EXE_FORMAT 193
#define ERROR_ENVVAR_NOT_FOUND 203
#define ERROR_FILENAME_EXCED_RANGE 206
#define ERROR_NO_DATA 232
#define ERROR_PIPE_NOT_CONNECTED 233
#define ERROR_MR_MID_NOT_FOUND 317
#define ERROR_OPERATION_ABORTED 995
#define ERROR_IO_DEVICE 1117
#define ERROR_NOT_FOUND 1168

// ---------------------------------------------------------------- calls

extern "C" {

// Errors. The last error is per thread; successful calls leave it alone.
DWORD WINAPI GetLastError(void);
void WINAPI SetLastError(DWORD dwErrCode);

// Handles wrap descriptors, processes and threads. A handle value is never
// reused. Closing a handle twice is a bug: builds without NDEBUG abort on
// it, others fail with ERROR_INVALID_HANDLE. Closing a standard handle
// leaves /dev/null (close-on-exec) on its descriptor number, so that later
// descriptors never land on 0, 1 or 2.
BOOL WINAPI CloseHandle(HANDLE hObject);
// Only HANDLE_FLAG_INHERIT is supported. The flag decides whether
// CreateProcessW may hand the handle to a child as a standard handle; the
// layer's own descriptors stay close-on-exec whatever the flag says.
BOOL WINAPI SetHandleInformation(HANDLE hObject, DWORD dwMask, DWORD dwFlags);
HANDLE WINAPI GetStdHandle(DWORD nStdHandle);

// Pipes and I/O. nSize 0 asks for the system's default, which here is a
// 1 MiB pipe (or the system's maximum, if smaller). lpOverlapped must be
// null.
BOOL WINAPI CreatePipe(PHANDLE hReadPipe, PHANDLE hWritePipe, LPSECURITY_ATTRIBUTES lpPipeAttributes, DWORD nSize);
BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
                     LPOVERLAPPED lpOverlapped);
BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
                      LPOVERLAPPED lpOverlapped);
// Files by name. dwDesiredAccess is GENERIC_READ, GENERIC_WRITE, both, or
// FILE_APPEND_DATA alone (each write lands at the file's end, in one
// piece); dwCreationDisposition is OPEN_EXISTING, OPEN_ALWAYS or
// CREATE_ALWAYS; the share mode has no effect; no attributes but
// FILE_ATTRIBUTE_NORMAL, no template. The open never waits: a FIFO that no
// process reads fails with ERROR_PIPE_NOT_CONNECTED, as a named pipe with
// no server does.
HANDLE WINAPI CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                          LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                          DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
BOOL WINAPI FlushFileBuffers(HANDLE hFile);
DWORD WINAPI GetFileType(HANDLE hFile);
BOOL WINAPI GetNamedPipeInfo(HANDLE hNamedPipe, LPDWORD lpFlags, LPDWORD lpOutBufferSize, LPDWORD lpInBufferSize,
                             LPDWORD lpMaxInstances);

// Processes. lpEnvironment must be null and dwCreationFlags 0; the child's
// only descriptors are its standard ones.
BOOL WINAPI CreateProcessW(LPCWSTR lpApplicationName, LPWSTR lpCommandLine, LPSECURITY_ATTRIBUTES lpProcessAttributes,
                           LPSECURITY_ATTRIBUTES lpThreadAttributes, BOOL bInheritHandles, DWORD dwCreationFlags,
                           LPVOID lpEnvironment, LPCWSTR lpCurrentDirectory, LPSTARTUPINFOW lpStartupInfo,
                           LPPROCESS_INFORMATION lpProcessInformation);
// A child ended by signal N has exit code 128 + N.
BOOL WINAPI GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode);
BOOL WINAPI TerminateProcess(HANDLE hProcess, UINT uExitCode);
DWORD WINAPI GetCurrentProcessId(void);
__attribute__((noreturn)) void WINAPI ExitProcess(UINT uExitCode);

// Threads. dwCreationFlags must be 0 or STACK_SIZE_PARAM_IS_A_RESERVATION.
HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize,
                           LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter, DWORD dwCreationFlags,
                           LPDWORD lpThreadId);
// Opens threads that have used the layer (any thread that called
// GetCurrentThreadId, or any thread started by CreateThread).
HANDLE WINAPI OpenThread(DWORD dwDesiredAccess, BOOL bInheritHandle, DWORD dwThreadId);
DWORD WINAPI GetCurrentThreadId(void);
// Releases a ReadFile or WriteFile in progress in that thread (on a pipe or
// a character device), which then fails with ERROR_OPERATION_ABORTED unless
// it finishes without waiting again. FALSE with ERROR_NOT_FOUND when the
// thread is in neither; such a cancel is not remembered.
BOOL WINAPI CancelSynchronousIo(HANDLE hThread);
// Processes (and their primary threads) and threads.
DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
void WINAPI Sleep(DWORD dwMilliseconds);

// The environment. Names are matched exactly, as Linux matches them
// (Windows ignores their case); values are UTF-8 there. Returns the value's
// length without its terminator; when nSize is too small for the value and
// its terminator, the size needed with the terminator, and nothing is
// copied; 0 with ERROR_ENVVAR_NOT_FOUND when the variable is not set. An
// empty value returns 0 and leaves the last error alone.
DWORD WINAPI GetEnvironmentVariableW(LPCWSTR lpName, LPWSTR lpBuffer, DWORD nSize);

// The command line, rebuilt from the program's arguments so that
// CommandLineToArgvW gives them back.
LPWSTR WINAPI GetCommandLineW(void);
// One LocalAlloc block; release it with LocalFree.
LPWSTR* WINAPI CommandLineToArgvW(LPCWSTR lpCmdLine, int* pNumArgs);

// Only FORMAT_MESSAGE_FROM_SYSTEM, with or without ALLOCATE_BUFFER and
// IGNORE_INSERTS; English text for the codes above, ending in "\r\n".
DWORD WINAPI FormatMessageW(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD dwLanguageId, LPWSTR lpBuffer,
                            DWORD nSize, va_list* Arguments);
// There is no screen: shows nothing and returns IDOK at once.
int WINAPI MessageBoxW(HWND hWnd, LPCWSTR lpText, LPCWSTR lpCaption, UINT uType);

// Only LMEM_FIXED, optionally with LMEM_ZEROINIT.
HLOCAL WINAPI LocalAlloc(UINT uFlags, SIZE_T uBytes);
SIZE_T WINAPI LocalSize(HLOCAL hMem);
HLOCAL WINAPI LocalFree(HLOCAL hMem);
int WINAPI lstrlenW(LPCWSTR lpString);
// Only CP_UTF8 with no flags and no default character. Text from the
// layer's escapes (U+DC80..U+DCFF) gives back its bytes.
int WINAPI WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar,
                               LPSTR lpMultiByteStr, int cbMultiByte, LPCSTR lpDefaultChar, BOOL* lpUsedDefaultChar);

// The Windows runtime's counted wide formatters, for the relay's formats
// only: %s (wide text), %d and %%; any other conversion is refused (-1,
// errno EINVAL, an empty buffer). At most `count` characters are written;
// the result is the length when it fits (unterminated when it is exactly
// `count`), else -1.
int _vsnwprintf(wchar_t* buffer, std::size_t count, const wchar_t* format, va_list argptr);
int _snwprintf(wchar_t* buffer, std::size_t count, const wchar_t* format, ...);

}  // extern "C"

// The program's entry, defined by the program. The platform_main library
// provides main(), which sets the layer up and calls it.
int wmain(int argc, wchar_t** argv, wchar_t** envp);
