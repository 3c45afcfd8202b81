// The least a relay under Wine can do, to compare the relay with: starts
// "ffmpeg.exe" (found beside this program) on a pipe made with CreatePipe,
// then copies its own standard input into that pipe, one WriteFile for each
// ReadFile of up to CHUNK bytes, until its input ends. The child's output
// and error go to this program's standard error.
//
//   copy_loop.exe CHUNK [CHILD ARGS...]
#include <windows.h>

#include <cwchar>
#include <string>
#include <vector>

namespace {

HANDLE InheritableCopy(HANDLE handle)
{
    HANDLE copy = nullptr;
    DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS);
    return copy;
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    const DWORD chunk = argc > 1 ? static_cast<DWORD>(std::wcstoul(argv[1], nullptr, 0)) : 33177600;
    std::wstring commandLine = L"ffmpeg.exe";
    for (int i = 2; i < argc; ++i) {
        commandLine += L' ';
        commandLine += argv[i];
    }

    SECURITY_ATTRIBUTES inheritable = {};
    inheritable.nLength = sizeof inheritable;
    inheritable.bInheritHandle = TRUE;
    HANDLE childInput = nullptr;
    HANDLE ourEnd = nullptr;
    if (chunk == 0 || !CreatePipe(&childInput, &ourEnd, &inheritable, 0) ||
        !SetHandleInformation(ourEnd, HANDLE_FLAG_INHERIT, 0)) {
        return 2;
    }
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = childInput;
    startup.hStdOutput = InheritableCopy(GetStdHandle(STD_ERROR_HANDLE));
    startup.hStdError = startup.hStdOutput;
    PROCESS_INFORMATION process = {};
    if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process)) {
        return 3;
    }
    CloseHandle(childInput);
    CloseHandle(startup.hStdOutput);
    CloseHandle(process.hThread);

    std::vector<char> buffer(chunk);
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    DWORD got = 0;
    while (ReadFile(input, buffer.data(), chunk, &got, nullptr) && got > 0) {
        DWORD written = 0;
        if (!WriteFile(ourEnd, buffer.data(), got, &written, nullptr)) {
            break;
        }
    }
    CloseHandle(ourEnd);
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    return static_cast<int>(code);
}
