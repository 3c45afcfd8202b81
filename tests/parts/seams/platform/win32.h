// Substitute platform calls for the tests that need a fault or a timing
// the real platform won't make on demand. A test target puts this folder
// first on its include path; the part under test then calls these, and
// each passes on to the real call unless the test has scripted otherwise.
#pragma once

#include "../../../platform/win32.h"

BOOL SeamReadFile(HANDLE file, LPVOID buffer, DWORD size, LPDWORD got, LPOVERLAPPED overlapped);
BOOL SeamWriteFile(HANDLE file, LPCVOID data, DWORD size, LPDWORD written, LPOVERLAPPED overlapped);
BOOL SeamCloseHandle(HANDLE handle);
HANDLE SeamGetStdHandle(DWORD which);
BOOL SeamGetNamedPipeInfo(HANDLE pipe, LPDWORD flags, LPDWORD outSize, LPDWORD inSize, LPDWORD instances);
DWORD SeamFormatMessageW(DWORD flags, LPCVOID source, DWORD code, DWORD language, LPWSTR buffer, DWORD size,
                         va_list* arguments);
DWORD SeamGetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size);
int SeamMessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT style);
[[noreturn]] void SeamExitProcess(UINT code);
HANDLE SeamOpenThread(DWORD access, BOOL inherit, DWORD threadId);

#define ReadFile SeamReadFile
#define WriteFile SeamWriteFile
#define CloseHandle SeamCloseHandle
#define GetStdHandle SeamGetStdHandle
#define GetNamedPipeInfo SeamGetNamedPipeInfo
#define FormatMessageW SeamFormatMessageW
#define GetEnvironmentVariableW SeamGetEnvironmentVariableW
#define MessageBoxW SeamMessageBoxW
#define ExitProcess SeamExitProcess
#define OpenThread SeamOpenThread
