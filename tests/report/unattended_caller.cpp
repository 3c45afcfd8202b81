// Starts a program as an unattended caller does (a service, a scheduled
// task, a windowless program): on Windows pipes, with no console window,
// logging what the program writes to its standard error.
//
//   unattended_caller LABEL CODE COMMAND_LINE
//
// Copies the program's standard error to its own standard output as it
// arrives, so that a watcher sees the line while a box is still up. Once the
// program has ended, checks that its standard error was exactly one line,
// the failure report's for LABEL and CODE in UTF-8 ending with CR LF, that
// its standard output stayed empty and that it ended with 1. Writes on its
// own standard error the time from the line's arrival to the program's end
// ("line-to-exit-ms=N") and each check that failed. Exits 0 when all hold,
// 1 when one fails, 2 when the program could not be run.
#include "tests/report/expected_report.h"

#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

std::string Utf8(const std::wstring& text)
{
    const int size =
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string bytes(size, '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), bytes.data(), size, nullptr, nullptr);
    return bytes;
}

void WriteAll(HANDLE destination, const std::string& bytes)
{
    std::size_t done = 0;
    DWORD written = 0;
    while (done < bytes.size() &&
           WriteFile(destination, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &written, nullptr) &&
           written > 0) {
        done += written;
    }
}

// One of the program's outputs, read on a thread of its own: each piece
// also goes to `copy` when there is one; `lineEnded` is the tick at which a
// CR LF first arrived.
struct Reading {
    HANDLE source = nullptr;
    HANDLE copy = nullptr;
    std::string bytes;
    ULONGLONG lineEnded = 0;
    HANDLE thread = nullptr;
};

DWORD WINAPI ReadToEnd(LPVOID parameter)
{
    auto* reading = static_cast<Reading*>(parameter);
    char piece[4096];
    DWORD got = 0;
    while (ReadFile(reading->source, piece, sizeof piece, &got, nullptr) && got > 0) {
        reading->bytes.append(piece, got);
        if (reading->copy != nullptr) {
            WriteAll(reading->copy, std::string(piece, got));
        }
        if (reading->lineEnded == 0 && reading->bytes.find("\r\n") != std::string::npos) {
            reading->lineEnded = GetTickCount64();
        }
    }
    return 0;
}

bool StartReading(Reading& reading)
{
    reading.thread = CreateThread(nullptr, 0, ReadToEnd, &reading, 0, nullptr);
    return reading.thread != nullptr;
}

// Once the program has ended, what its pipe still holds is all there is to
// read. The end of the pipe is not waited for: under Wine, a copy of the
// pipe's write end has been seen to stay open in this process after the
// program had ended (on a machine loaded far past its processors), and
// the read then never ended. So the reader drains what the pipe holds, and
// its read that waits for more is cancelled.
void FinishReading(Reading& reading)
{
    for (;;) {
        DWORD waiting = 0;
        if (!PeekNamedPipe(reading.source, nullptr, 0, nullptr, &waiting, nullptr) || waiting == 0) {
            CancelSynchronousIo(reading.thread);
        }
        if (WaitForSingleObject(reading.thread, 10) == WAIT_OBJECT_0) {
            break;
        }
    }
    CloseHandle(reading.thread);
}

bool MakePipe(HANDLE& ours, HANDLE& theirs, bool theyRead)
{
    SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, nullptr, TRUE};
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inheritable, 0)) {
        return false;
    }
    ours = theyRead ? writeEnd : readEnd;
    theirs = theyRead ? readEnd : writeEnd;
    return SetHandleInformation(ours, HANDLE_FLAG_INHERIT, 0) != FALSE;
}

void Check(bool holds, const char* what, int& failures)
{
    if (!holds) {
        std::fprintf(stderr, "FAIL: %s\n", what);
        ++failures;
    }
}

}  // namespace

int wmain(int count, wchar_t** arguments)
{
    if (count != 4) {
        std::fprintf(stderr, "usage: unattended_caller LABEL CODE COMMAND_LINE\n");
        return 2;
    }
    const DWORD code = static_cast<DWORD>(std::wcstoul(arguments[2], nullptr, 0));
    const std::string expected = Utf8(Trimmed(ExpectedReportText(arguments[1], code))) + "\r\n";

    HANDLE input = nullptr, inputTheirs = nullptr, output = nullptr, outputTheirs = nullptr;
    HANDLE error = nullptr, errorTheirs = nullptr;
    if (!MakePipe(input, inputTheirs, true) || !MakePipe(output, outputTheirs, false) ||
        !MakePipe(error, errorTheirs, false)) {
        std::fprintf(stderr, "pipes: error %lu\n", GetLastError());
        return 2;
    }
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = inputTheirs;
    startup.hStdOutput = outputTheirs;
    startup.hStdError = errorTheirs;
    PROCESS_INFORMATION process = {};
    std::wstring commandLine = arguments[3];
    if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr,
                        &startup, &process)) {
        std::fprintf(stderr, "CreateProcessW: error %lu\n", GetLastError());
        return 2;
    }
    CloseHandle(process.hThread);
    CloseHandle(inputTheirs);
    CloseHandle(outputTheirs);
    CloseHandle(errorTheirs);

    // The program's input stays open: a report must not wait for its end.
    Reading errorRead;
    errorRead.source = error;
    errorRead.copy = GetStdHandle(STD_OUTPUT_HANDLE);
    Reading outputRead;
    outputRead.source = output;
    if (!StartReading(errorRead) || !StartReading(outputRead)) {
        std::fprintf(stderr, "CreateThread: error %lu\n", GetLastError());
        return 2;
    }
    DWORD exitCode = 0;
    const bool ended = WaitForSingleObject(process.hProcess, 60000) == WAIT_OBJECT_0 &&
                       GetExitCodeProcess(process.hProcess, &exitCode);
    const ULONGLONG exited = GetTickCount64();
    if (!ended) {
        TerminateProcess(process.hProcess, 1);
        WaitForSingleObject(process.hProcess, INFINITE);
    }
    FinishReading(errorRead);
    FinishReading(outputRead);
    const std::string& errorBytes = errorRead.bytes;
    const std::string& outputBytes = outputRead.bytes;
    if (errorRead.lineEnded != 0) {
        std::fprintf(stderr, "line-to-exit-ms=%llu\n", exited - errorRead.lineEnded);
    }

    int failures = 0;
    Check(ended, "the program did not end", failures);
    Check(exitCode == 1, "the exit code is not 1", failures);
    Check(outputBytes.empty(), "standard output is not empty", failures);
    Check(errorBytes == expected, "standard error is not exactly the report's line", failures);
    if (errorBytes != expected) {
        std::fprintf(stderr, "standard error: [%s]\nexpected:       [%s]\n", errorBytes.c_str(), expected.c_str());
    }
    CloseHandle(input);
    CloseHandle(process.hProcess);
    return failures == 0 ? 0 : 1;
}
