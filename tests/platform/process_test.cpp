// Processes: arguments, descriptors, exit codes, waiting, the program
// search, launch failures, and what a child sees of the layer.
#include "platform/posix/layer.h"
#include "relay/relay.h"
#include "tests/platform/child_run.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

namespace fs = std::filesystem;

#if defined(__SANITIZE_THREAD__)
// True when built with ThreadSanitizer, detected through GCC's __SANITIZE_THREAD__ or Clang's
// __has_feature(thread_sanitizer); the message-box test then compares only the start of the
// child's output.
const bool RuntimeFlushesAtExit = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
const bool RuntimeFlushesAtExit = true;
#else
const bool RuntimeFlushesAtExit = false;
#endif
#else
const bool RuntimeFlushesAtExit = false;
#endif

// The raw argument bytes a child reports, split at their NULs.
std::vector<std::string> SplitArgumentBytes(const std::string& dump)
{
    std::vector<std::string> arguments;
    // /proc/self/cmdline ends every argument with a NUL, so the final NUL ends the loop without
    // adding an empty element, while empty arguments in between survive: "a\0\0b\0" gives "a" at
    // 0, "" at 2, "b" at 3, then start reaches the size 5. A dump without a final NUL still yields
    // its last piece, because substr clamps the npos length. An empty dump gives no elements.
    for (std::size_t start = 0; start < dump.size();) {
        const std::size_t end = dump.find('\0', start);
        arguments.push_back(dump.substr(start, end - start));
        start = end == std::string::npos ? dump.size() : end + 1;
    }
    return arguments;
}

// Arguments a command line must carry intact: an empty one, quotes, backslash runs before quotes
// and at the end, an embedded tab and newline, several raw byte strings, and one of 100000
// characters. The argument tests compare the child's report against these exact bytes.
const std::vector<std::string> AwkwardArguments = {
    "plain",
    "two words",
    "",
    "quote\"inside",
    "\"",
    "trailing backslash\\",
    "back\\\\slashes\\\\\"and quote",
    "tab\there",
    "line\nfeed",
    "caf\xc3\xa9 \xf0\x9f\x98\x80",
    "\xff\xfe raw bytes \x80",
    "cut \xe2\x82",
    "overlong \xc0\xaf",
    "encoded surrogate \xed\xa0\x80",
    "escape look-alike \xed\xb3\xbf",
    std::string(100000, 'x'),
};

// The argument tests expect the child's raw bytes to equal the originals, so WideFromBytes and the
// layer's conversion back must round-trip every entry, the raw byte strings included.
std::vector<std::wstring> Wide(const std::vector<std::string>& arguments)
{
    std::vector<std::wstring> wide;
    for (const std::string& argument : arguments) {
        wide.push_back(win32_layer::WideFromBytes(argument));
    }
    return wide;
}

TEST(ChildArguments, ArriveByteForByte)
{
    // The first argument picks the child's mode; "argv-bytes" makes it write /proc/self/cmdline
    // unchanged to its output.
    std::vector<std::wstring> arguments{L"argv-bytes"};
    for (const std::wstring& argument : Wide(AwkwardArguments)) {
        arguments.push_back(argument);
    }
    const ChildResult child = RunChild(TestChildCommand(arguments));
    ASSERT_TRUE(child.started) << child.launchError;
    EXPECT_EQ(child.exitCode, 0u);
    // The child's argv[0] is expected to be its own path in bytes, followed by the mode and every
    // awkward argument in order.
    std::vector<std::string> expected{win32_layer::BytesFromWide(TestChildPath()), "argv-bytes"};
    expected.insert(expected.end(), AwkwardArguments.begin(), AwkwardArguments.end());
    EXPECT_EQ(SplitArgumentBytes(child.output), expected);
}

// The relay's own path: its arguments as bytes, read back through
// GetCommandLineW and CommandLineToArgvW, quoted again for its child.
TEST(ChildArguments, PassThroughAProgramUnchanged)
{
    // In "relaunch" mode the child splits its own command line, re-quotes each piece and starts
    // itself in argv-bytes mode on the same output, so the bytes checked are the grandchild's. The
    // expected list matches the direct test's because relaunch swaps its mode for "argv-bytes".
    std::vector<std::wstring> arguments{L"relaunch"};
    for (const std::wstring& argument : Wide(AwkwardArguments)) {
        arguments.push_back(argument);
    }
    const ChildResult child = RunChild(TestChildCommand(arguments));
    ASSERT_TRUE(child.started) << child.launchError;
    // Exit 0 is the grandchild's code passed through; relaunch returns 100 when its command line
    // cannot be split and 101 when the launch fails.
    EXPECT_EQ(child.exitCode, 0u) << child.error;
    std::vector<std::string> expected{win32_layer::BytesFromWide(TestChildPath()), "argv-bytes"};
    expected.insert(expected.end(), AwkwardArguments.begin(), AwkwardArguments.end());
    EXPECT_EQ(SplitArgumentBytes(child.output), expected);
}

TEST(ChildDescriptors, AreOnlyTheStandardThree)
{
    // Descriptors of ours that must not reach the child: an inheritable pipe
    // that is not one of its handles, and one opened behind the layer's back
    // without close-on-exec.
    SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, nullptr, TRUE};
    HANDLE strayRead = nullptr;
    HANDLE strayWrite = nullptr;
    ASSERT_TRUE(CreatePipe(&strayRead, &strayWrite, &inheritable, 0));
    // A plain open() without O_CLOEXEC; the assertion below makes sure it is not one of the
    // standard three, which the child may have.
    const int leaked = open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 3);

    // list-fds leaves out the descriptor of its own /proc/self/fd listing, so exactly "0 1 2"
    // means neither stray pipe end nor the open file reached it.
    const ChildResult child = RunChild(TestChildCommand({L"list-fds"}));
    EXPECT_TRUE(child.started);
    EXPECT_EQ(child.output, "0 1 2\n");

    close(leaked);
    CloseHandle(strayRead);
    CloseHandle(strayWrite);
}

TEST(ChildStandardHandles, MissingOnesAreNullAndStayTaken)
{
    // Two ways of giving the child no usable input: none at all, and a handle that is not
    // inheritable. Both must show as a null input handle, while descriptor 0 is still held by
    // /dev/null so the pipe the child creates cannot take it.
    ChildSetup missing;
    missing.withInput = false;
    ChildSetup notInheritable;
    notInheritable.inputInheritable = false;
    for (const ChildSetup& setup : {missing, notInheritable}) {
        const ChildResult child = RunChild(TestChildCommand({L"std-handles"}), setup);
        EXPECT_EQ(child.output, "in=none out=handle err=handle fd0=/dev/null\n")
            << (setup.withInput ? "input not inheritable" : "no input");
    }
}

TEST(ChildStandardHandles, ClosingOneReleasesItsPipe)
{
    // The child closes its output and then waits for its input to end. The
    // output must end first, or this read never returns.
    HANDLE childInput = nullptr;
    HANDLE input = nullptr;
    HANDLE output = nullptr;
    HANDLE childOutput = nullptr;
    SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, nullptr, TRUE};
    ASSERT_TRUE(CreatePipe(&childInput, &input, &inheritable, 0));
    ASSERT_TRUE(CreatePipe(&output, &childOutput, &inheritable, 0));
    // Our ends stay out of the child; if it inherited the write end of its input, closing ours
    // would not end that input.
    SetHandleInformation(input, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(output, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = childInput;
    startup.hStdOutput = childOutput;
    startup.hStdError = childOutput;
    PROCESS_INFORMATION process = {};
    std::wstring commandLine = TestChildCommand({L"close-output", L"5"});
    ASSERT_TRUE(
        CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process));
    // Closing our copies of the child's ends leaves the child as the only writer of the output
    // pipe, so its closing output and error, both on that pipe, is what lets ReadToEnd return.
    CloseHandle(childInput);
    CloseHandle(childOutput);

    EXPECT_EQ(ReadToEnd(output), "");
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(process.hProcess, &code));
    // The child is still blocked reading its input, which has not been closed yet.
    EXPECT_EQ(code, static_cast<DWORD>(STILL_ACTIVE));
    // Closing the only write end ends the child's input, so it exits with the 5 it was given.
    CloseHandle(input);
    EXPECT_EQ(WaitForSingleObject(process.hProcess, INFINITE), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_TRUE(GetExitCodeProcess(process.hProcess, &code));
    EXPECT_EQ(code, 5u);
    CloseHandle(output);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
}

TEST(ExitCodes, AreTheChildsOwnOr128PlusItsSignal)
{
    struct ExitCase {
        const char* what;
        std::wstring commandLine;
        DWORD expected;
    };
    // Signal deaths map to 128 plus the signal number: SIGKILL 9 gives 137, SIGTERM 15 gives 143,
    // SIGPIPE 13 gives 141.
    const ExitCase cases[] = {
        {"exit 0", TestChildCommand({L"exit", L"0"}), 0},
        {"exit 1", TestChildCommand({L"exit", L"1"}), 1},
        {"exit 255", TestChildCommand({L"exit", L"255"}), 255},
        {"SIGKILL", TestChildCommand({L"signal", std::to_wstring(SIGKILL)}), 137},
        {"SIGTERM", TestChildCommand({L"signal", std::to_wstring(SIGTERM)}), 143},
        // The layer ignores SIGPIPE for itself, not for its children.
        {"SIGPIPE in a plain program", L"/bin/sh -c \"kill -PIPE $$\"", 141},
    };
    for (const ExitCase& entry : cases) {
        const ChildResult child = RunChild(entry.commandLine);
        EXPECT_TRUE(child.started) << entry.what;
        EXPECT_EQ(child.exitCode, entry.expected) << entry.what;
    }
}

// A parent may leave SIGCHLD ignored, which an exec keeps: a program of the
// layer started so still gets its child's exit code. The test child is
// started here by hand, so that it starts with SIGCHLD ignored; it starts
// its own child and ends with that one's code (0), or 101 when the launch
// failed and 102 when the code was lost.
TEST(ExitCodes, ArriveWhenTheParentLeftChildSignalsIgnored)
{
    // The path is built before fork so the forked child does no allocation before exec.
    const std::string child = win32_layer::BytesFromWide(TestChildPath());
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Only what is safe between fork and exec.
        signal(SIGCHLD, SIG_IGN);
        // The grandchild's argv-bytes report goes to /dev/null; only the exit status matters here.
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        execl(child.c_str(), child.c_str(), "relaunch", static_cast<char*>(nullptr));
        // Reached only if execl fails; 127 then fails the check below, as any code but 0 does.
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A child that runs until its input ends, with the handles to control it.
struct RunningChild {
    // Filled by CreateProcessW; the destructor closes both of its handles.
    PROCESS_INFORMATION process = {};
    // Our write end of the child's input; null once EndInput has closed it.
    HANDLE input = nullptr;

    // Uses EXPECT rather than ASSERT, since Google Test's fatal assertions cannot be used in a
    // constructor. Only standard input is set; output and error stay null from the zeroed
    // STARTUPINFOW. The child runs in echo mode and exits with exitCode once its input ends.
    explicit RunningChild(DWORD exitCode)
    {
        SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, nullptr, TRUE};
        HANDLE childInput = nullptr;
        EXPECT_TRUE(CreatePipe(&childInput, &input, &inheritable, 0));
        // A child holding this end would keep its own input open, and EndInput could never end it.
        SetHandleInformation(input, HANDLE_FLAG_INHERIT, 0);
        STARTUPINFOW startup = {};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = childInput;
        std::wstring commandLine = TestChildCommand({L"echo", std::to_wstring(exitCode)});
        EXPECT_TRUE(CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                                   &process));
        // Our copy of the child's read end is closed so the child holds the only one.
        CloseHandle(childInput);
    }
    ~RunningChild()
    {
        // EndInput may already have closed and cleared input; closing it again would close a
        // handle twice.
        if (input != nullptr) {
            CloseHandle(input);
        }
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
    // A copy would close the same handles in a second destructor.
    RunningChild(const RunningChild&) = delete;
    RunningChild& operator=(const RunningChild&) = delete;

    // Closing the only write end gives the echo child end of input, after which it exits; the
    // caller then waits on process.hProcess.
    void EndInput()
    {
        CloseHandle(input);
        input = nullptr;
    }
};

TEST(Waiting, ShowsStillActiveUntilTheChildEnds)
{
    RunningChild child(42);
    DWORD code = 0;
    // Both an immediate and a 30 ms wait must time out while the child blocks on its input, and
    // its main thread handle must not be signalled either.
    EXPECT_EQ(WaitForSingleObject(child.process.hProcess, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(WaitForSingleObject(child.process.hProcess, 30), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(WaitForSingleObject(child.process.hThread, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_TRUE(GetExitCodeProcess(child.process.hProcess, &code));
    EXPECT_EQ(code, static_cast<DWORD>(STILL_ACTIVE));
    child.EndInput();
    EXPECT_EQ(WaitForSingleObject(child.process.hProcess, INFINITE), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_EQ(WaitForSingleObject(child.process.hThread, 0), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_TRUE(GetExitCodeProcess(child.process.hProcess, &code));
    EXPECT_EQ(code, 42u);
    // Asking again gives the same answer.
    EXPECT_EQ(WaitForSingleObject(child.process.hProcess, 0), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_TRUE(GetExitCodeProcess(child.process.hProcess, &code));
    EXPECT_EQ(code, 42u);
}

TEST(Waiting, FromSeveralThreadsAllSeeTheSameEnd)
{
    RunningChild child(9);
    const HANDLE process = child.process.hProcess;
    // One slot per thread, each written only by that thread and read only after all are joined.
    std::vector<DWORD> seen(3, 0);
    std::vector<std::thread> waiters;
    for (std::size_t i = 0; i < 2; ++i) {
        // i is captured by value so each waiter keeps its own slot while the loop variable moves
        // on.
        waiters.emplace_back([&, i] {
            if (WaitForSingleObject(process, INFINITE) == WAIT_OBJECT_0) {
                GetExitCodeProcess(process, &seen[i]);
            }
        });
    }
    // This thread never waits on the handle; it polls the exit code every millisecond until it
    // stops being STILL_ACTIVE, so polling and waiting must agree.
    waiters.emplace_back([&] {
        DWORD code = STILL_ACTIVE;
        while (GetExitCodeProcess(process, &code) && code == STILL_ACTIVE) {
            Sleep(1);
        }
        seen[2] = code;
    });
    child.EndInput();
    for (std::thread& waiter : waiters) {
        waiter.join();
    }
    // All three must see 9, the code the child exits with once its input ends.
    EXPECT_EQ(seen, std::vector<DWORD>(3, 9));
}

TEST(Waiting, TerminateProcessEndsTheChildWithTheGivenCode)
{
    // The child blocks on its input, so only TerminateProcess can end it here; its own exit code
    // of 0 is never reached.
    RunningChild child(0);
    EXPECT_TRUE(TerminateProcess(child.process.hProcess, 0xDEAD));
    EXPECT_EQ(WaitForSingleObject(child.process.hProcess, INFINITE), static_cast<DWORD>(WAIT_OBJECT_0));
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(child.process.hProcess, &code));
    EXPECT_EQ(code, 0xDEADu);
    // A second TerminateProcess on a process that has already ended must fail with
    // ERROR_ACCESS_DENIED.
    EXPECT_FALSE(TerminateProcess(child.process.hProcess, 1));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

// Programs made for the search: shell scripts that name where they lie.
class ProgramSearch : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id keeps the scratch directory and the probe name apart from other runs, and
        // the name matches no program already on the system.
        tag_ = "layer-probe-" + std::to_string(getpid());
        scratch_ = fs::temp_directory_path() / tag_;
        fs::create_directories(scratch_ / "path");
        fs::create_directories(scratch_ / "current");
        const char* path = std::getenv("PATH");
        savedPath_ = path != nullptr ? path : "";
        // PATH becomes only scratch/path and the current directory scratch/current, so where a
        // script is found shows which places the search looked at.
        setenv("PATH", (scratch_ / "path").c_str(), 1);
        savedDirectory_ = fs::current_path();
        fs::current_path(scratch_ / "current");
    }

    void TearDown() override
    {
        // The current directory lies inside scratch_, so it is left before scratch_ is removed.
        fs::current_path(savedDirectory_);
        setenv("PATH", savedPath_.c_str(), 1);
        // Files placed in the test's own directory lie outside scratch_, so they are removed one
        // by one.
        for (const fs::path& made : made_) {
            fs::remove(made);
        }
        fs::remove_all(scratch_);
    }

    void Place(const fs::path& directory, const std::string& name, const std::string& marker,
               fs::perms mode = fs::perms::owner_all)
    {
        const fs::path file = directory / name;
        // A shell script that prints only its marker, so the child's output names the directory it
        // was found in.
        std::ofstream(file) << "#!/bin/sh\nprintf '" << marker << "'\n";
        // The default owner_all makes it executable; the launch-failure test passes read and write
        // only.
        fs::permissions(file, mode);
        made_.push_back(file);
    }

    // The directory of the running test binary, read from /proc/self/exe; it is the "program's own
    // directory" of the search cases.
    static fs::path OwnDirectory() { return fs::read_symlink("/proc/self/exe").parent_path(); }

    std::string tag_;
    fs::path scratch_;
    std::string savedPath_;
    fs::path savedDirectory_;
    std::vector<fs::path> made_;
};

TEST_F(ProgramSearch, LooksOnPathAloneNeverInTheProgramsDirectoryNorHere)
{
    struct SearchCase {
        const char* rule;
        // where is "own", "path" or "current", the last two inside scratch_.
        std::vector<std::tuple<std::string, std::string, std::string>> files;  // where, name, marker
        std::string asked;
        std::string marker;  // empty: not found
    };
    const std::string p = tag_;
    const SearchCase cases[] = {
        {"PATH wins over the program's own directory", {{"own", p, "own"}, {"path", p, "path"}}, p, "path"},
        {"the program's own directory is not searched", {{"own", p, "own"}}, p, ""},
        {"the name is taken as given: NAME.exe is another file", {{"path", p + ".exe", "exe"}}, p, ""},
        {"and NAME is not NAME.exe", {{"own", p, "own"}, {"path", p, "path"}}, p + ".exe", ""},
        {"the current directory is not searched", {{"current", p, "current"}}, p, ""},
        {"nowhere at all", {}, p + ".exe", ""},
    };
    for (const SearchCase& entry : cases) {
        SCOPED_TRACE(entry.rule);
        // Each case places only its own files, and the loop below removes them before the next
        // case, so no case sees another's.
        for (const auto& [where, name, marker] : entry.files) {
            Place(where == "own" ? OwnDirectory() : scratch_ / where, name, marker);
        }
        std::wstring commandLine = win32_layer::WideFromBytes(entry.asked);
        const ChildResult child = RunChild(commandLine);
        if (entry.marker.empty()) {
            EXPECT_FALSE(child.started);
            // A name not found must fail the launch with ERROR_FILE_NOT_FOUND.
            EXPECT_EQ(child.launchError, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
        } else {
            EXPECT_TRUE(child.started) << child.launchError;
            EXPECT_EQ(child.output, entry.marker);
        }
        for (const fs::path& made : made_) {
            fs::remove(made);
        }
        made_.clear();
    }
}

// An empty entry of PATH would mean the current directory to a shell.
TEST_F(ProgramSearch, EmptyPathEntriesAreSkipped)
{
    Place(scratch_ / "current", tag_, "current");
    // PATH ":scratch/path::" has an empty entry before the one real directory and two after it;
    // the script lies only in the current directory, which an empty entry would reach.
    setenv("PATH", (":" + (scratch_ / "path").string() + "::").c_str(), 1);
    const ChildResult child = RunChild(win32_layer::WideFromBytes(tag_));
    EXPECT_FALSE(child.started) << child.output;
    EXPECT_EQ(child.launchError, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    // Once the script also lies in the real entry it is found there, so the empty entries did not
    // stop the search.
    Place(scratch_ / "path", tag_, "path");
    EXPECT_EQ(RunChild(win32_layer::WideFromBytes(tag_)).output, "path");
}

// A directory of the name is no program; and a process started without
// PATH (env -i) searches the system's default path, as a shell does.
TEST_F(ProgramSearch, PassesOverDirectoriesAndUsesTheSystemPathWithoutPath)
{
    // A directory named like the program in the first entry; the search must go on to the script
    // in the second.
    fs::create_directories(scratch_ / "path" / tag_);
    fs::create_directories(scratch_ / "later");
    Place(scratch_ / "later", tag_, "later");
    setenv("PATH", ((scratch_ / "path").string() + ":" + (scratch_ / "later").string()).c_str(), 1);
    EXPECT_EQ(RunChild(win32_layer::WideFromBytes(tag_)).output, "later");

    // With PATH gone, sh must still be found on the system's default path.
    unsetenv("PATH");
    const ChildResult child = RunChild(L"sh -c \"printf found\"");
    EXPECT_TRUE(child.started) << child.launchError;
    EXPECT_EQ(child.output, "found");
}

TEST_F(ProgramSearch, LaunchFailuresCarryTheirErrorCodes)
{
    // Readable and writable but not executable: once reached by full path and once through PATH,
    // both expected to give ERROR_ACCESS_DENIED.
    Place(scratch_, "not-executable", "x", fs::perms::owner_read | fs::perms::owner_write);
    Place(scratch_ / "path", "not-executable", "x", fs::perms::owner_read | fs::perms::owner_write);
    // Executable, with no #! line and content no loader accepts, so the launch must be refused
    // with ERROR_BAD_EXE_FORMAT.
    std::ofstream(scratch_ / "garbage") << "\x7f"
                                           "not a program\n";
    fs::permissions(scratch_ / "garbage", fs::perms::owner_all);
    const std::string directory = scratch_.string();

    struct FailureCase {
        const char* what;
        std::wstring commandLine;
        DWORD error;
    };
    // A directory named by its path fails with ERROR_ACCESS_DENIED, unlike the search, which skips
    // directories; a 200000-character argument fails before any child starts, with
    // ERROR_FILENAME_EXCED_RANGE.
    const FailureCase cases[] = {
        {"missing file", win32_layer::WideFromBytes(directory + "/missing"), ERROR_FILE_NOT_FOUND},
        {"missing directory", win32_layer::WideFromBytes(directory + "/missing/program"), ERROR_FILE_NOT_FOUND},
        {"not executable, by path", win32_layer::WideFromBytes(directory + "/not-executable"), ERROR_ACCESS_DENIED},
        {"not executable, found on PATH", L"not-executable", ERROR_ACCESS_DENIED},
        {"a directory", win32_layer::WideFromBytes(directory), ERROR_ACCESS_DENIED},
        {"not a program", win32_layer::WideFromBytes(directory + "/garbage"), ERROR_BAD_EXE_FORMAT},
        {"an argument past the system's limit", TestChildCommand({L"exit", std::wstring(200000, L'a')}),
         ERROR_FILENAME_EXCED_RANGE},
    };
    for (const FailureCase& entry : cases) {
        const ChildResult child = RunChild(entry.commandLine);
        EXPECT_FALSE(child.started) << entry.what;
        EXPECT_EQ(child.launchError, entry.error) << entry.what;
    }
}

// No screen: the box shows nothing anywhere and is dismissed at once.
TEST(MessageBox, ShowsNothingAnswersOkAndExitProcessEndsAtOnce)
{
    // The child shows a box, writes "answer=N" directly through WriteFile, leaves text in printf's
    // buffer and ends with ExitProcess(3).
    const ChildResult child = RunChild(TestChildCommand({L"message-box"}));
    // The box must leave nothing on standard error.
    EXPECT_EQ(child.error, "");
    // IDOK, and the runtime's buffered output is not flushed (except under
    // ThreadSanitizer, whose _exit flushes it).
    if (RuntimeFlushesAtExit) {
        // "answer=1\n" is 9 bytes; the buffered text may follow it here, so only that prefix is
        // compared.
        EXPECT_EQ(child.output.substr(0, 9), "answer=1\n");
    } else {
        // Exactly this line: the printf text left in the buffer must not appear, since ExitProcess
        // ends the process without flushing it.
        EXPECT_EQ(child.output, "answer=1\n");
    }
    EXPECT_EQ(child.exitCode, 3u);
}

}  // namespace
