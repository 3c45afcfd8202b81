// The relay's entry and lifecycle: pipes, launch, pump, the end.
#include "relay/relay.h"
#include "report/fatal_error.h"
#include "report/trace.h"
#include "streams/streams.h"

#include <chrono>

HANDLE StdoutRd;
HANDLE StdoutWr;
HANDLE StdinRd;
HANDLE StdinWr;
HANDLE ChildProcess;
DWORD ChildExitCode;
HANDLE RelayThread;
OutputRelayParamsBlock OutputRelayParams;

namespace {

// What the relay ends with when the child's own code cannot be had: never
// 0 (success) nor 259 (still active).
const DWORD UnknownChildExitCode = 1;

// Once the child has ended, a descendant may still hold its output pipe
// open; the relay copies on while output keeps coming, within these bounds.
// A piece waiting for a slow or late reader of standard error, in a write
// or a flush, is not idleness: only the drain limit ends that wait, and
// what the relay still holds then is lost with it.
const std::chrono::milliseconds OutputIdleLimit{2000};
const std::chrono::milliseconds OutputDrainLimit{10000};
const DWORD DrainPollMs = 50;
// A chunk the pump holds is mostly done within a few milliseconds.
const DWORD PumpPollMs = 1;

// The platform's longest launch command line, its terminator included. The
// platform refuses a longer one; some hosts cut it short silently instead,
// which would start the encoder on part of its arguments.
const std::size_t MaxLaunchCommandLine = 32767;

HANDLE ChildWatchThread;

// What the relay knows of a failed launch: the command line too long, or
// the program and where it was looked for.
std::wstring LaunchDetail(bool encoderChosen, const std::wstring& chosen, std::size_t commandLineSize)
{
    if (commandLineSize >= MaxLaunchCommandLine) {
        return L"a command line of " + std::to_wstring(commandLineSize) + L" characters; at most " +
               std::to_wstring(MaxLaunchCommandLine - 1);
    }
    if (encoderChosen) {
        return L"FFRELAY_FFMPEG=\"" + chosen + L"\", started as named";
    }
    std::wstring path;
    if (!ReadVariable(L"PATH", path)) {
        return ChildProgramName + L", looked for on the system's default path (PATH is not set)";
    }
    return ChildProgramName + L", looked for on PATH=\"" + path + L"\"";
}

void CreatePipeOrFail(HANDLE& readEnd, HANDLE& writeEnd, const wchar_t* label)
{
    SECURITY_ATTRIBUTES inheritable = {};
    inheritable.nLength = sizeof inheritable;
    inheritable.lpSecurityDescriptor = nullptr;
    inheritable.bInheritHandle = TRUE;
    if (!CreatePipe(&readEnd, &writeEnd, &inheritable, 0)) {
        ReportFatalError(label);
    }
}

void KeepFromChildOrFail(HANDLE handle, const wchar_t* label)
{
    if (!SetHandleInformation(handle, HANDLE_FLAG_INHERIT, 0)) {
        ReportFatalError(label);
    }
}

void CreatePipes()
{
    CreatePipeOrFail(StdoutRd, StdoutWr, L"StdoutRd CreatePipe");
    KeepFromChildOrFail(StdoutRd, L"Stdout SetHandleInformation");
    CreatePipeOrFail(StdinRd, StdinWr, L"Stdin CreatePipe");
    KeepFromChildOrFail(StdinWr, L"Stdin SetHandleInformation");
}

DWORD AwaitChildExitCode()
{
    DWORD code = 0;
    if (WaitForSingleObject(ChildProcess, INFINITE) != WAIT_OBJECT_0 || !GetExitCodeProcess(ChildProcess, &code)) {
        return UnknownChildExitCode;
    }
    return code;
}

using Clock = std::chrono::steady_clock;

// Gives the output relay the time to copy the child's last output: as long
// as pieces keep coming or one is being written, up to the drain limit in
// all. Returns why the wait ended, for the trace.
const char* AwaitOutputDrained(Clock::time_point childEnded)
{
    Clock::time_point lastPiece = childEnded;
    std::uint64_t piecesSeen = OutputPiecesRead();
    while (WaitForSingleObject(RelayThread, DrainPollMs) == WAIT_TIMEOUT) {
        const Clock::time_point now = Clock::now();
        if (OutputPiecesRead() != piecesSeen || OutputRelayDelivering()) {
            piecesSeen = OutputPiecesRead();
            lastPiece = now;
        }
        if (now - childEnded >= OutputDrainLimit) {
            return "the drain limit ran out before the output relay stopped";
        }
        if (now - lastPiece >= OutputIdleLimit) {
            return "the child's output stayed idle, held open by another process";
        }
    }
    return "the output relay has stopped";
}

// The pump forwards nothing more, and a chunk it holds is finished before
// the process ends: a controller that wrote it waits for its "!". The
// child's input is closed first (if the output relay has not done so), so
// that a write into it that blocks, held open by a descendant that does not
// read, fails instead. False when the drain limit runs out first.
bool AwaitPumpsLastChunk(Clock::time_point childEnded)
{
    StopTakingInput();
    CloseChildInput(StdinWr);
    if (!PumpHoldsAChunk()) {
        return true;
    }
    Trace("the pump holds a chunk the child's input took: the relay waits for its \"!\"");
    while (PumpHoldsAChunk()) {
        if (Clock::now() - childEnded >= OutputDrainLimit) {
            return false;
        }
        Sleep(PumpPollMs);
    }
    return true;
}

// Runs beside the pump, and ends the process once the child has ended and
// its output is copied, with the child's code. The pump may still sit in a
// read of standard input that the controller never satisfies, and that
// read can't always be cancelled; and once the pump has returned, the main
// thread has nothing left to do. Every "!" was flushed as it was written,
// so the runtime's exit processing would add nothing.
DWORD WINAPI WatchChild(LPVOID)
{
    ChildExitCode = AwaitChildExitCode();
    const Clock::time_point childEnded = Clock::now();
    Trace("the child ended with exit code {}", ChildExitCode);
    const char* drained = AwaitOutputDrained(childEnded);
    if (!AwaitPumpsLastChunk(childEnded)) {
        drained = "the drain limit ran out before the pump's last \"!\", which is not sent";
    }
    Trace("the relay ends with the child's exit code: {}", drained);
    ExitProcess(ChildExitCode);
}

// The output relay's work: the child's output onto our standard error;
// when it stops, it closes the child's input.
void StartRelayingOutput()
{
    OutputRelayParams.Destination = GetStdHandle(STD_ERROR_HANDLE);
    OutputRelayParams.Source = StdoutRd;
    OutputRelayParams.CloseOnEnd = StdinWr;
    RelayThread = StartOutputRelay(&OutputRelayParams);
}

void StartChildWatch()
{
    ChildWatchThread = CreateThread(nullptr, 0, WatchChild, nullptr, 0, nullptr);
    if (ChildWatchThread == nullptr) {
        ReportFatalError(L"CreateThread");
    }
}

// Starts the child on the pipes; returns only after a successful launch.
void LaunchChild()
{
    // The encoder a user chose is started as named, never searched for.
    std::wstring chosen;
    const bool encoderChosen = ChosenEncoder(chosen);
    std::wstring commandLine = BuildChildCommandLine(encoderChosen ? chosen : ChildProgramName);

    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = StdinRd;
    startup.hStdOutput = StdoutWr;
    startup.hStdError = StdoutWr;
    PROCESS_INFORMATION process = {};

    BOOL started = FALSE;
    if (commandLine.size() >= MaxLaunchCommandLine) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
    } else {
        started = CreateProcessW(encoderChosen ? chosen.c_str() : nullptr, commandLine.data(), nullptr, nullptr, TRUE,
                                 0, nullptr, nullptr, &startup, &process);
    }
    const DWORD launchError = GetLastError();
    // From here only the child holds the output pipe's write end, so the
    // pipe ends when the child does.
    CloseHandle(StdoutWr);
    if (!started) {
        const std::wstring detail = LaunchDetail(encoderChosen, chosen, commandLine.size());
        SetLastError(launchError);
        ReportFatalError(L"CreateProcess", detail.c_str());
    }
    ChildProcess = process.hProcess;
    CloseHandle(process.hThread);
    // Ours no longer: with only the child reading, a write into a child that
    // has ended fails at once instead of filling the pipe.
    CloseHandle(StdinRd);
}

}  // namespace

void RunRelay()
{
    // Before anything is set up: a controller's mistake there is reported
    // as plainly as a failed pipe, and no encoder is started for it.
    StartTraceIfAsked();
    const CountedChunks counted = ChunksToCount();
    CreatePipes();
    LaunchChild();
    BeginChildInput();
    StartRelayingOutput();
    StartChildWatch();
    PumpInput(StdinWr, counted);
    // The child watch ends the process; this wait returns only if the
    // watch has gone without doing so.
    WaitForSingleObject(ChildWatchThread, INFINITE);
    ExitProcess(ChildExitCode);
}
