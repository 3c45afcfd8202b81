// The child that the layer's tests start. Its first argument picks what it
// does; what it reports goes to standard output.
//
//   argv-bytes            writes its raw argument bytes (/proc/self/cmdline)
//   relaunch ARGS...      starts "<itself> argv-bytes ARGS..." the way the
//                         relay starts its child (its command line split,
//                         re-quoted), on its own standard handles; exits with
//                         the child's code
//   list-fds              writes its open descriptors: "0 1 2\n"
//   std-handles           writes which standard handles it has, and what
//                         holds descriptor 0
//   exit CODE             exits with CODE
//   signal NUMBER         kills itself with that signal
//   echo [CODE]           copies its input to its output until the input
//                         ends, then exits with CODE
//   close-output [CODE]   closes its output and error handles, reads its
//                         input until it ends, then exits with CODE
//   message-box           shows a message box, leaves text in the runtime's
//                         output buffer, and ends with ExitProcess(3)
//   write-steps STEP...   writes to descriptor 1 as a controller would:
//                         wN writes N pattern bytes in one call (and the
//                         rest in another, if the system cuts it short),
//                         a waits for a byte of acknowledgement on
//                         descriptor 0, bMS keeps the processor busy,
//                         hS, hD and hR fork a bystander that holds
//                         descriptor 1 without writing: stopped, waiting
//                         for a stopped vfork child (uninterruptible), or
//                         busy; bystanders are killed at the end
#include "platform/win32.h"
#include "relay/relay.h"

#include <dirent.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

void Write(const std::string& text)
{
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

int ArgvBytes()
{
    std::ifstream file("/proc/self/cmdline", std::ios::binary);
    Write(std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()));
    return 0;
}

int Relaunch()
{
    int count = 0;
    LPWSTR* arguments = CommandLineToArgvW(GetCommandLineW(), &count);
    if (arguments == nullptr) {
        return 100;
    }
    std::wstring commandLine;
    AppendQuotedArgument(commandLine, arguments[0]);
    AppendQuotedArgument(commandLine, L"argv-bytes");
    for (int i = 2; i < count; ++i) {
        AppendQuotedArgument(commandLine, arguments[i]);
    }
    LocalFree(arguments);

    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION process = {};
    if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process)) {
        return 101;
    }
    DWORD code = 102;
    WaitForSingleObject(process.hProcess, INFINITE);
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return static_cast<int>(code);
}

int ListDescriptors()
{
    DIR* directory = opendir("/proc/self/fd");
    if (directory == nullptr) {
        return 100;
    }
    std::vector<int> descriptors;
    while (const dirent* entry = readdir(directory)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        const int fd = std::atoi(entry->d_name);
        if (fd != dirfd(directory)) {
            descriptors.push_back(fd);
        }
    }
    closedir(directory);
    std::sort(descriptors.begin(), descriptors.end());
    std::string text;
    for (const int fd : descriptors) {
        text += (text.empty() ? "" : " ") + std::to_string(fd);
    }
    Write(text + "\n");
    return 0;
}

int StandardHandles()
{
    std::string text;
    const char* names[] = {"in", "out", "err"};
    const DWORD which[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    for (int i = 0; i < 3; ++i) {
        text += std::string(names[i]) + "=" + (GetStdHandle(which[i]) == nullptr ? "none" : "handle") + " ";
    }
    // A pipe made now must not take descriptor 0.
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    CreatePipe(&readEnd, &writeEnd, nullptr, 0);
    char target[256] = {};
    const ssize_t length = readlink("/proc/self/fd/0", target, sizeof target - 1);
    text += "fd0=" + std::string(target, length > 0 ? static_cast<std::size_t>(length) : 0) + "\n";
    Write(text);
    return 0;
}

int Echo(int code)
{
    std::vector<char> buffer(1 << 16);
    DWORD got = 0;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr) &&
           got > 0) {
        DWORD written = 0;
        if (!WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), buffer.data(), got, &written, nullptr)) {
            break;
        }
    }
    return code;
}

int CloseOutput(int code)
{
    CloseHandle(GetStdHandle(STD_OUTPUT_HANDLE));
    CloseHandle(GetStdHandle(STD_ERROR_HANDLE));
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &got, nullptr) && got > 0) {
    }
    return code;
}

int ShowMessageBox()
{
    const int answer = MessageBoxW(nullptr, L"caf\u00e9 \U0001F600 done", L"Error", MB_OK);
    Write("answer=" + std::to_string(answer) + "\n");
    std::printf("left in the buffer");
    ExitProcess(3);
}

// The byte at `position` of what write-steps writes.
char StepByte(std::size_t position)
{
    return static_cast<char>(position * 7 + (position >> 12));
}

void WriteStep(std::size_t size, std::size_t& position)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = StepByte(position + i);
    }
    position += size;
    for (std::size_t done = 0; done < size;) {
        const ssize_t written = ::write(STDOUT_FILENO, bytes.data() + done, size - done);
        if (written < 0 && errno != EINTR) {
            std::exit(101);
        }
        done += written > 0 ? static_cast<std::size_t>(written) : 0;
    }
}

void SpinFor(long milliseconds)
{
    timespec start{};
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    do {
        clock_gettime(CLOCK_MONOTONIC, &now);
    } while ((now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000 < milliseconds);
}

// A process of its own group that holds our descriptors and does not write.
pid_t StartBystander(wchar_t kind)
{
    const pid_t bystander = ::fork();
    if (bystander != 0) {
        ::setpgid(bystander, bystander);
        return bystander;
    }
    ::setpgid(0, 0);
    if (kind == L'S') {
        ::raise(SIGSTOP);
    } else if (kind == L'D') {
        // Its parent waits, uninterruptibly, until the child goes on.
        if (::vfork() == 0) {
            ::raise(SIGSTOP);
            ::_exit(0);
        }
    }
    for (;;) {
        SpinFor(1000);
    }
}

void EndBystanders(const std::vector<pid_t>& bystanders)
{
    for (const pid_t bystander : bystanders) {
        ::kill(-bystander, SIGKILL);
        ::waitpid(bystander, nullptr, 0);
    }
}

int WriteSteps(int argc, wchar_t** argv)
{
    std::vector<pid_t> bystanders;
    std::size_t position = 0;
    for (int i = 2; i < argc; ++i) {
        const long number = std::wcstol(argv[i] + 1, nullptr, 10);
        switch (argv[i][0]) {
        case L'w':
            WriteStep(static_cast<std::size_t>(number), position);
            break;
        case L'a': {
            char acknowledgement = 0;
            if (::read(STDIN_FILENO, &acknowledgement, 1) != 1) {
                return 103;
            }
            break;
        }
        case L'b':
            SpinFor(number);
            break;
        case L'h':
            bystanders.push_back(StartBystander(argv[i][1]));
            break;
        default:
            return 102;
        }
    }
    EndBystanders(bystanders);
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv, wchar_t**)
{
    const std::wstring mode = argc > 1 ? argv[1] : L"";
    const int number = argc > 2 ? static_cast<int>(std::wcstol(argv[2], nullptr, 0)) : 0;
    if (mode == L"argv-bytes") {
        return ArgvBytes();
    }
    if (mode == L"relaunch") {
        return Relaunch();
    }
    if (mode == L"list-fds") {
        return ListDescriptors();
    }
    if (mode == L"std-handles") {
        return StandardHandles();
    }
    if (mode == L"exit") {
        return number;
    }
    if (mode == L"signal") {
        std::raise(number);
        return 100;
    }
    if (mode == L"echo") {
        return Echo(number);
    }
    if (mode == L"close-output") {
        return CloseOutput(number);
    }
    if (mode == L"message-box") {
        return ShowMessageBox();
    }
    if (mode == L"write-steps") {
        return WriteSteps(argc, argv);
    }
    return 120;
}
