/*
 * Runs the test child with its standard handles on anonymous pipes and gathers what it writes.
 * TestChildCommand builds the line with the relay's own quoting. RunChild makes one pipe per
 * stream, launches, and closes its copies of the child's ends. It then drains output and error on
 * two threads while it writes the input and waits for the exit code. StartWriter launches the
 * child's write-steps mode on handles the caller supplies, then gives them up by closing them
 * here.
 */
#include "tests/platform/child_run.h"

#include "relay/relay.h"

#include <gtest/gtest.h>

#include <thread>

// TEST_CHILD_PATH is a narrow literal; placing it after L"" makes the whole joined literal wide.
std::wstring TestChildPath()
{
    return L"" TEST_CHILD_PATH;
}

// The path goes through the same quoting as the arguments, so a path holding spaces still splits
// back as one token.
std::wstring TestChildCommand(const std::vector<std::wstring>& arguments)
{
    std::wstring commandLine;
    AppendQuotedArgument(commandLine, TestChildPath());
    for (const std::wstring& argument : arguments) {
        AppendQuotedArgument(commandLine, argument);
    }
    return commandLine;
}

// Stops when ReadFile fails or returns zero bytes, which on a pipe comes once no write end is left
// open; the string grows by exactly what each read returned.
std::string ReadToEnd(HANDLE source)
{
    std::string bytes;
    char piece[65536];
    DWORD got = 0;
    while (ReadFile(source, piece, sizeof piece, &got, nullptr) && got > 0) {
        bytes.append(piece, got);
    }
    return bytes;
}

namespace {

// A pipe whose child end is inheritable and whose own end is not.
void MakePipe(HANDLE& childEnd, HANDLE& ownEnd, bool childReads)
{
    // Both ends start inheritable and the own end is then cleared, so the child holds only its
    // end; a child that also held the write end of its own input would never see that input end.
    SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, nullptr, TRUE};
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    CreatePipe(&readEnd, &writeEnd, &inheritable, 0);
    childEnd = childReads ? readEnd : writeEnd;
    ownEnd = childReads ? writeEnd : readEnd;
    SetHandleInformation(ownEnd, HANDLE_FLAG_INHERIT, 0);
}

}  // namespace

ChildResult RunChild(std::wstring commandLine, const ChildSetup& setup)
{
    HANDLE childInput = nullptr;
    HANDLE input = nullptr;
    HANDLE childOutput = nullptr;
    HANDLE output = nullptr;
    HANDLE childError = nullptr;
    HANDLE error = nullptr;
    // Without input, childInput stays null and the child's hStdInput is null.
    if (setup.withInput) {
        MakePipe(childInput, input, true);
        // The handle still goes into hStdInput, but the handle itself is not passed on.
        if (!setup.inputInheritable) {
            SetHandleInformation(childInput, HANDLE_FLAG_INHERIT, 0);
        }
    }
    MakePipe(childOutput, output, false);
    MakePipe(childError, error, false);

    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = childInput;
    startup.hStdOutput = childOutput;
    startup.hStdError = childError;
    PROCESS_INFORMATION process = {};
    ChildResult result;
    // Inheritance must be on for the standard handles to reach the child; the error is read at
    // once, before the CloseHandle calls below can change it.
    result.started = CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                                    &process) != FALSE;
    result.launchError = result.started ? 0 : GetLastError();
    // Our copies of the child's ends must go before reading: while one write end stays open here,
    // ReadToEnd would never see the stream end. This also runs after a failed launch.
    for (HANDLE childEnd : {childInput, childOutput, childError}) {
        if (childEnd != nullptr) {
            CloseHandle(childEnd);
        }
    }

    // Both readers start before the input is written: a child that fills an output pipe while we
    // block on its input would otherwise wait forever, and so would we.
    std::thread outputReader([&] { result.output = ReadToEnd(output); });
    std::thread errorReader([&] { result.error = ReadToEnd(error); });
    if (input != nullptr) {
        DWORD written = 0;
        // Closing the input after the single write is how the child learns its input has ended.
        WriteFile(input, setup.input.data(), static_cast<DWORD>(setup.input.size()), &written, nullptr);
        CloseHandle(input);
    }
    // After a failed launch there is no process to wait for; the readers still end, since every
    // write end is already closed.
    if (result.started) {
        WaitForSingleObject(process.hProcess, INFINITE);
        GetExitCodeProcess(process.hProcess, &result.exitCode);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
    // Both threads write into result by reference, so they must be joined before it is returned.
    outputReader.join();
    errorReader.join();
    CloseHandle(output);
    CloseHandle(error);
    return result;
}

// The child's mode name comes first, then the caller's steps, all quoted alike. EXPECT is used
// rather than ASSERT because this function returns a value; the thread handle is closed here and
// the process handle is left for the caller to wait on and close.
PROCESS_INFORMATION StartWriter(HANDLE output, HANDLE acknowledgements, const std::vector<std::wstring>& steps)
{
    std::vector<std::wstring> arguments{L"write-steps"};
    arguments.insert(arguments.end(), steps.begin(), steps.end());
    std::wstring commandLine = TestChildCommand(arguments);
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = acknowledgements;
    startup.hStdOutput = output;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION process = {};
    EXPECT_TRUE(
        CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process));
    CloseHandle(process.hThread);
    CloseHandle(output);  // the writer's alone now, so its exit ends the stream
    CloseHandle(acknowledgements);
    return process;
}
