// Runs the relay as a real process, in a directory of its own with the
// stand-in child beside it as the encoder, on pipes the test controls.
//
// Written against the same platform calls as the relay, so that the one
// description of the cases runs on every build.
#pragma once

#include "platform/conventions.h"
#include "platform/win32.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

using namespace std::chrono_literals;

// The name the relay starts its encoder by, and so the stand-in's.
const std::wstring EncoderName = std::wstring(L"ffmpeg") + ProgramFileSuffix;

// How one of the relay's standard handles is given to it.
enum class StreamSetup {
    Pipe,        // a pipe the test reads or writes
    Broken,      // a pipe whose other end the test has already closed
    Absent,      // no handle at all
    File,        // input: a disk file holding RelayOptions::inputFile;
                 // standard error: a disk file, read once the relay has ended
    NullDevice,  // the system's null device (input only)
};

struct RelayOptions {
    StreamSetup input = StreamSetup::Pipe;
    StreamSetup output = StreamSetup::Pipe;
    StreamSetup error = StreamSetup::Pipe;
    bool withChild = true;  // place the stand-in child beside the relay
    // Appended to the relay's command line as it stands, after the quoted
    // arguments: for lines that quoting would not produce.
    std::wstring rawArguments;
    std::string inputFile;
    // How the test reads the relay's standard error: a pause before the
    // first read (the pipe fills up meanwhile) and one before every read.
    std::chrono::milliseconds errorFirstReadAfter{0};
    std::chrono::milliseconds errorEachReadAfter{0};
    // The buffer asked of CreatePipe for standard error; 0 is the system's
    // default. What a pipe holds is all that outlasts the relay unread.
    DWORD errorPipeSize = 0;
    // Variables set in the relay's environment (and so its child's), name
    // and value; an empty value is set, not removed.
    std::vector<std::pair<std::string, std::string>> environment;
    // The encoder chosen with FFRELAY_FFMPEG: a path under the relay's
    // folder, which the variable names in full. Its folder is made, and the
    // stand-in copied there unless `chosenEncoderMissing`.
    std::wstring chosenEncoder;
    bool chosenEncoderMissing = false;
};

// What a reader thread has collected from one of the relay's outputs. It
// outlives the process object: a grandchild may hold the pipe open longer.
struct Collected {
    std::mutex mutex;
    std::condition_variable changed;
    std::string bytes;
    bool ended = false;
};

class RelayProcess {
public:
    // The relay with these arguments, quoted for it as the relay itself
    // quotes its child's.
    explicit RelayProcess(const std::vector<std::wstring>& arguments, const RelayOptions& options = {});
    ~RelayProcess();
    RelayProcess(const RelayProcess&) = delete;
    RelayProcess& operator=(const RelayProcess&) = delete;

    bool Started() const { return process_ != nullptr; }
    // Writes into the relay's standard input; false once it is gone.
    bool Write(const std::string& bytes);
    void CloseInput();
    // Waits until standard output holds at least `count` bytes.
    bool AwaitOutput(std::size_t count, std::chrono::milliseconds limit);
    // Waits for the relay to end and for its outputs to be drained; false if
    // it did not end within the limit, in which case it is killed.
    bool AwaitExit(std::chrono::milliseconds limit);

    DWORD ExitCode() const { return exitCode_; }
    // The folder the relay (and the stand-in beside it) runs from, which
    // is all of its search path.
    const std::filesystem::path& Directory() const { return directory_; }
    std::string Output() { return Snapshot(*output_); }
    std::string Error() { return Snapshot(*error_); }
    double Seconds() const { return seconds_; }

private:
    static std::string Snapshot(Collected& collected);
    HANDLE ChildEnd(StreamSetup setup, bool childReads, HANDLE& ours, const RelayOptions& options, DWORD pipeSize = 0);
    HANDLE WrittenFile(const std::filesystem::path& path);
    void StartReader(HANDLE source, const std::shared_ptr<Collected>& into,
                     std::chrono::milliseconds firstReadAfter = {}, std::chrono::milliseconds eachReadAfter = {});

    std::filesystem::path directory_;
    std::filesystem::path errorFile_;  // where standard error is a disk file
    HANDLE process_ = nullptr;
    HANDLE input_ = nullptr;
    std::shared_ptr<Collected> output_ = std::make_shared<Collected>();
    std::shared_ptr<Collected> error_ = std::make_shared<Collected>();
    bool awaited_ = false;
    DWORD exitCode_ = 0;
    double seconds_ = 0;
    std::chrono::steady_clock::time_point started_;
    std::chrono::milliseconds errorFirstReadAfter_{0};
};

// The whole run in one call: the input is written at once, then closed.
struct RelayResult {
    bool ended = false;
    DWORD exitCode = 0;
    std::string output;
    std::string error;
    double seconds = 0;
};
RelayResult RunRelay(const std::vector<std::wstring>& arguments, const std::string& input = {},
                     const RelayOptions& options = {}, std::chrono::milliseconds limit = 60s);

// An exit code as a parent sees it: Windows passes all 32 bits on, POSIX
// keeps the low 8.
inline DWORD AsSeen(DWORD code)
{
#ifdef _WIN32
    return code;
#else
    return code & 0xFF;
#endif
}

// Reads the stand-in child's "args" dump back into arguments.
std::vector<std::wstring> ParseArgumentDump(const std::string& dump);

std::string PatternBytes(std::size_t count, std::uint64_t start, std::uint32_t seed);
// The stand-in child's "sum" report for these bytes.
std::string SumLine(const std::string& bytes);
// The line the relay's failure report writes to its standard error when
// the step LABEL failed: on Windows with CODE and the system's own text for
// it (Wine's differ from Windows'); on Linux with `onLinux`, the errno, the
// C library's text and what the relay knows, as in "2: No such file or
// directory (ffmpeg, looked for on PATH=\"/dir\")". In UTF-8, with the
// platform's line end.
std::string ReportLine(const std::wstring& label, DWORD code, const std::string& onLinux);
