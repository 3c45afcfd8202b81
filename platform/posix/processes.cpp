// Processes: the launch, the program search, waiting, exit codes.
#include "platform/posix/layer.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>

extern char** environ;

namespace win32_layer {

namespace {

// A child. It is reaped exactly once, by whichever caller sees it end
// first; every later caller reads the code that was kept.
class ProcessObject : public Object {
public:
    ProcessObject(pid_t processId, int pidDescriptor) : pid_(processId), pidfd_(pidDescriptor) {}

    ~ProcessObject() override
    {
        ReapIfEnded();
        if (pidfd_ >= 0) {
            ::close(pidfd_);
        }
    }

    ProcessObject(const ProcessObject&) = delete;
    ProcessObject& operator=(const ProcessObject&) = delete;

    DWORD Wait(DWORD milliseconds) override
    {
        using Clock = std::chrono::steady_clock;
        const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
        for (;;) {
            if (ReapIfEnded()) {
                return WAIT_OBJECT_0;
            }
            int timeout = -1;
            if (milliseconds != INFINITE) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
                if (left <= 0) {
                    return WAIT_TIMEOUT;
                }
                timeout = left > INT_MAX ? INT_MAX : static_cast<int>(left);
            }
            if (pidfd_ >= 0) {
                // Readable once the child has ended, for every waiter.
                pollfd poll{pidfd_, POLLIN, 0};
                ::poll(&poll, 1, timeout);
            } else {
                // Without process descriptors: look again shortly.
                NoteFallbackTaken(Fallback::WaitByPolling);
                const int slice = 2;
                ::usleep(static_cast<useconds_t>((timeout < 0 || timeout > slice ? slice : timeout) * 1000));
            }
        }
    }

    // Reaps the child if it has ended and is not reaped yet; true once it
    // has ended.
    bool ReapIfEnded()
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (reaped_) {
            return true;
        }
        int status = 0;
        const pid_t result = RetryInterrupted([&] { return ::waitpid(pid_, &status, WNOHANG); });
        if (result == pid_) {
            reaped_ = true;
            if (terminated_ && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) {
                code_ = terminateCode_;
            } else if (WIFSIGNALED(status)) {
                code_ = 128 + static_cast<DWORD>(WTERMSIG(status));
            } else {
                code_ = static_cast<DWORD>(WEXITSTATUS(status));
            }
        } else if (result == -1 && errno == ECHILD) {
            // Reaped behind our back (SIGCHLD ignored, or a wait for any
            // child elsewhere): it has ended, its code is lost.
            reaped_ = true;
        }
        return reaped_;
    }

    std::optional<DWORD> ExitCode()
    {
        if (!ReapIfEnded()) {
            return STILL_ACTIVE;
        }
        std::lock_guard<std::mutex> guard(lock_);
        return code_;
    }

    BOOL Terminate(UINT code)
    {
        std::lock_guard<std::mutex> guard(lock_);
        // While the child is not reaped its pid cannot name another process.
        if (reaped_) {
            return Fail(ERROR_ACCESS_DENIED);
        }
        if (::kill(pid_, SIGKILL) != 0) {
            return FailWithErrno(errno);
        }
        terminated_ = true;
        terminateCode_ = code;
        return TRUE;
    }

private:
    const pid_t pid_;
    const int pidfd_;
    std::mutex lock_;
    bool reaped_ = false;
    std::optional<DWORD> code_;
    bool terminated_ = false;
    DWORD terminateCode_ = 0;
};

// The primary thread of a child: it ends when the child does.
class PrimaryThreadObject : public Object {
public:
    explicit PrimaryThreadObject(std::shared_ptr<ProcessObject> process) : process_(std::move(process)) {}

    DWORD Wait(DWORD milliseconds) override { return process_->Wait(milliseconds); }

private:
    std::shared_ptr<ProcessObject> process_;
};

// Finds an unqualified program by its name as given: on PATH, in order
// (the system's default path where PATH is not set), never in the current
// directory, as a shell would find it, so that the program a user put
// first on PATH is the one started. Returns 0 or an errno value.
int FindProgram(const std::string& name, std::string& path)
{
    if (name.find('/') != std::string::npos) {
        path = name;
        return 0;
    }
    if (name.empty()) {
        return ENOENT;
    }
    if (name.size() > NAME_MAX) {
        return ENAMETOOLONG;
    }
    std::vector<std::string> directories;
    const char* searchPath = std::getenv("PATH");
    std::string defaultPath;
    if (searchPath == nullptr) {
        defaultPath.resize(::confstr(_CS_PATH, nullptr, 0));
        ::confstr(_CS_PATH, defaultPath.data(), defaultPath.size());
        defaultPath.resize(std::strlen(defaultPath.c_str()));
        searchPath = defaultPath.c_str();
    }
    for (const char* start = searchPath;;) {
        const char* end = std::strchr(start, ':');
        const std::size_t length = end != nullptr ? static_cast<std::size_t>(end - start) : std::strlen(start);
        if (length > 0) {  // an empty entry would mean the current directory
            directories.emplace_back(start, length);
        }
        if (end == nullptr) {
            break;
        }
        start = end + 1;
    }

    bool denied = false;
    for (const std::string& directory : directories) {
        if (directory.empty()) {
            continue;
        }
        std::string full = directory;
        if (full.back() != '/') {
            full += '/';
        }
        full += name;
        struct stat status {};
        if (::stat(full.c_str(), &status) != 0) {
            denied = denied || errno == EACCES;
            continue;
        }
        if (!S_ISREG(status.st_mode)) {
            continue;
        }
        if (::access(full.c_str(), X_OK) == 0) {
            path = full;
            return 0;
        }
        denied = true;
    }
    return denied ? EACCES : ENOENT;
}

int OpenProcessDescriptor(pid_t pid)
{
    if (FallbackForced(Fallback::WaitByPolling)) {
        return -1;  // as a system without pidfd_open answers
    }
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));  // close-on-exec
#else
    (void)pid;
    return -1;
#endif
}

// Owns what one launch sets up, and lets it go on every path. `failure`
// is the errno of a set-up that failed (0: none); what failed to be set up
// is not used, nor let go.
struct Launch {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    std::vector<int> descriptors;
    bool haveActions = false;
    bool haveAttributes = false;
    int failure = 0;

    Launch()
    {
        failure = ::posix_spawn_file_actions_init(&actions);
        haveActions = failure == 0;
        if (haveActions) {
            failure = ::posix_spawnattr_init(&attributes);
            haveAttributes = failure == 0;
        }
    }

    ~Launch()
    {
        for (const int fd : descriptors) {
            ::close(fd);
        }
        if (haveAttributes) {
            ::posix_spawnattr_destroy(&attributes);
        }
        if (haveActions) {
            ::posix_spawn_file_actions_destroy(&actions);
        }
    }

    Launch(const Launch&) = delete;
    Launch& operator=(const Launch&) = delete;
};

// Gives the child `handle` as descriptor `target`, or leaves `target`
// closed when the handle is not a file the child may inherit.
int PlanStandardDescriptor(Launch& launch, HANDLE handle, int target, bool inheritHandles)
{
    std::shared_ptr<FileObject> file = std::dynamic_pointer_cast<FileObject>(Lookup(handle));
    if (file == nullptr || !inheritHandles || !file->inheritable) {
        return ::posix_spawn_file_actions_addclose(&launch.actions, target);
    }
    // A copy above 2, so that no two of the three moves clash.
    const int copy = ::fcntl(file->fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (copy < 0) {
        return errno;
    }
    launch.descriptors.push_back(copy);
    return ::posix_spawn_file_actions_adddup2(&launch.actions, copy, target);
}

}  // namespace

}  // namespace win32_layer

using namespace win32_layer;

BOOL WINAPI CreateProcessW(LPCWSTR lpApplicationName, LPWSTR lpCommandLine, LPSECURITY_ATTRIBUTES lpProcessAttributes,
                           LPSECURITY_ATTRIBUTES lpThreadAttributes, BOOL bInheritHandles, DWORD dwCreationFlags,
                           LPVOID lpEnvironment, LPCWSTR lpCurrentDirectory, LPSTARTUPINFOW lpStartupInfo,
                           LPPROCESS_INFORMATION lpProcessInformation)
{
    (void)lpProcessAttributes;
    (void)lpThreadAttributes;
    EnsureStarted();
    if (lpStartupInfo == nullptr || lpProcessInformation == nullptr || lpEnvironment != nullptr ||
        dwCreationFlags != 0 || (lpApplicationName == nullptr && lpCommandLine == nullptr)) {
        return Fail(ERROR_INVALID_PARAMETER);
    }

    // The child's arguments are the command line split by the rules every
    // Windows program splits its own by.
    const std::vector<std::wstring> arguments =
        SplitCommandLine(lpCommandLine != nullptr ? lpCommandLine : lpApplicationName);
    std::vector<std::string> argumentBytes;
    argumentBytes.reserve(arguments.size());
    for (const std::wstring& argument : arguments) {
        argumentBytes.push_back(BytesFromWide(argument));
    }
    std::vector<char*> argv;
    for (std::string& argument : argumentBytes) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);

    // A named application is used as it is; Windows does not search for it.
    std::string program;
    if (lpApplicationName != nullptr) {
        program = BytesFromWide(lpApplicationName);
    } else if (const int notFound = FindProgram(argumentBytes[0], program); notFound != 0) {
        return FailWithErrno(notFound);
    }

    Launch launch;
    int failure = launch.failure;
    if (failure == 0 && (lpStartupInfo->dwFlags & STARTF_USESTDHANDLES) != 0) {
        const HANDLE standard[3] = {lpStartupInfo->hStdInput, lpStartupInfo->hStdOutput, lpStartupInfo->hStdError};
        for (int target = STDIN_FILENO; target <= STDERR_FILENO && failure == 0; ++target) {
            failure = PlanStandardDescriptor(launch, standard[target], target, bInheritHandles != FALSE);
        }
    }
    // Nothing of ours beyond the three: the layer's descriptors are all
    // close-on-exec, and this also closes any that other code left open.
#if __GLIBC_PREREQ(2, 34)
    if (failure == 0) {
        failure = ::posix_spawn_file_actions_addclosefrom_np(&launch.actions, STDERR_FILENO + 1);
    }
#endif
    if (failure == 0 && lpCurrentDirectory != nullptr) {
        failure = ::posix_spawn_file_actions_addchdir_np(&launch.actions, BytesFromWide(lpCurrentDirectory).c_str());
    }
    // The child starts with SIGPIPE as our own parent gave it to us.
    if (failure == 0 && LayerIgnoredSigpipe()) {
        sigset_t defaults;
        ::sigemptyset(&defaults);
        ::sigaddset(&defaults, SIGPIPE);
        failure = ::posix_spawnattr_setsigdefault(&launch.attributes, &defaults);
        if (failure == 0) {
            failure = ::posix_spawnattr_setflags(&launch.attributes, POSIX_SPAWN_SETSIGDEF);
        }
    }
    pid_t pid = 0;
    if (failure == 0) {
        // Reports a failed exec in the child as its result, synchronously.
        failure = ::posix_spawn(&pid, program.c_str(), &launch.actions, &launch.attributes, argv.data(), environ);
    }
    if (failure != 0) {
        return FailWithErrno(failure);
    }

    auto process = std::make_shared<ProcessObject>(pid, OpenProcessDescriptor(pid));
    lpProcessInformation->hThread = Insert(std::make_shared<PrimaryThreadObject>(process));
    lpProcessInformation->hProcess = Insert(std::move(process));
    lpProcessInformation->dwProcessId = static_cast<DWORD>(pid);
    lpProcessInformation->dwThreadId = static_cast<DWORD>(pid);
    return TRUE;
}

BOOL WINAPI GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode)
{
    std::shared_ptr<ProcessObject> process = LookupAs<ProcessObject>(hProcess);
    if (process == nullptr) {
        return FALSE;
    }
    if (lpExitCode == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    const std::optional<DWORD> code = process->ExitCode();
    if (!code.has_value()) {
        return Fail(ERROR_NOT_FOUND);
    }
    *lpExitCode = *code;
    return TRUE;
}

BOOL WINAPI TerminateProcess(HANDLE hProcess, UINT uExitCode)
{
    std::shared_ptr<ProcessObject> process = LookupAs<ProcessObject>(hProcess);
    if (process == nullptr) {
        return FALSE;
    }
    return process->Terminate(uExitCode);
}

DWORD WINAPI GetCurrentProcessId(void)
{
    return static_cast<DWORD>(::getpid());
}

void WINAPI ExitProcess(UINT uExitCode)
{
    // At once: no exit handlers, no stream flushing.
    ::_exit(static_cast<int>(uExitCode));
}
