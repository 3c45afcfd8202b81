// The relay's process-wide state and the entry points that drive it.
//
// The two anonymous pipes are named as the child sees them: the child reads
// StdinRd and writes StdoutWr; the relay writes StdinWr and reads StdoutRd.
#pragma once

#include "platform/win32.h"
#include "streams/streams.h"

#include <string>
#include <vector>

extern HANDLE StdoutRd;  // relay's end: the child's output and error
extern HANDLE StdoutWr;  // child's end: its standard output and error
extern HANDLE StdinRd;   // child's end: its standard input
extern HANDLE StdinWr;   // relay's end: what the pump forwards

extern HANDLE ChildProcess;
extern DWORD ChildExitCode;
extern HANDLE RelayThread;

// Filled before the output relay thread starts, only read afterwards:
// standard error, StdoutRd and StdinWr.
extern OutputRelayParamsBlock OutputRelayParams;

// The whole run: set-up, launch, pump; then the child watch ends the
// process with the child's exit code. Never returns.
[[noreturn]] void RunRelay();

// The value of an environment variable; false when it is not set at all.
bool ReadVariable(const wchar_t* name, std::wstring& value);

// Opens the trace when FFRELAY_TRACE names a file for it. A value that
// names no regular file that can be opened for appending is a failed
// set-up step, reported under the variable's name; never returns then.
void StartTraceIfAsked();

// The chunk size the controller declares in FFRELAY_CHUNK_BYTES: a "!" for
// every that many bytes forwarded. 0 when the variable is not set. Any
// value but a whole number from 1 to 4,294,967,295 is a failed set-up
// step, reported under the variable's name; never returns then.
DWORD DeclaredChunkBytes();

// The encoder a user chose in FFRELAY_FFMPEG, a path to start it by; false
// when the variable is not set.
bool ChosenEncoder(std::wstring& program);

// One raw picture's size, as the encoder's arguments describe the input it
// reads on standard input: 0 when they describe none the relay can count
// (`whyNot` then says why, for the trace).
struct PictureSize {
    DWORD bytes = 0;
    std::string whyNot;
};
PictureSize RawPictureSize(const std::vector<std::wstring>& arguments);

// What each "!" stands for: the declared chunk size where one is declared;
// where pipe reads keep no writes apart, a raw picture where the encoder's
// arguments describe one; otherwise a write. Never returns on a refused
// declaration.
CountedChunks ChunksToCount();

// The relay's own arguments, its program name left out: the encoder's.
std::vector<std::wstring> RelayArguments();

// The encoder's name as the platform's search finds it: "ffmpeg.exe"
// ("ffmpeg" on Linux).
extern const std::wstring ChildProgramName;

// The child's command line: `program` and the relay's own arguments, each
// quoted so that the platform's splitting rules give them back.
std::wstring BuildChildCommandLine(const std::wstring& program);
void AppendQuotedArgument(std::wstring& commandLine, const std::wstring& argument);
