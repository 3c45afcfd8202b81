#include "tests/program/relay_harness.h"

#include "relay/relay.h"
#include "tests/program/test_pattern.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <thread>

namespace {

// Both the name the relay is copied under and, with the directory, the first element of the
// command line.
const wchar_t RelayName[] = L"ffrelay" EXE_SUFFIX;
// Set, the program of that name in the build directory runs as the relay
// (a build of it on the suite's layer); unset, the relay itself.
const char RelayProgramVariable[] = "FFRELAY_TEST_RELAY_PROGRAM";
const wchar_t StandinName[] = L"standin_child" EXE_SUFFIX;
// AwaitExit reports this as the exit code of a relay it had to terminate after its limit.
const DWORD KilledExitCode = 0xDEAD;
// The platforms name their null device differently.
#ifdef _WIN32
const wchar_t NullDeviceName[] = L"NUL";
#else
const wchar_t NullDeviceName[] = L"/dev/null";
#endif

// The name joins a random_device value with a process-wide counter, so two calls differ even if
// the entropy repeats; the directory is only named here, not created.
std::filesystem::path UniqueDirectory()
{
    static std::atomic<unsigned> counter{0};
    std::random_device entropy;
    const std::wstring name = L"relay-test-" + std::to_wstring(entropy()) + L"-" + std::to_wstring(counter++);
    return std::filesystem::temp_directory_path() / name;
}

// While it lives, the search path holds only the given directory, so that
// a relay started meanwhile finds no encoder but one placed there.
class SearchPathOnly {
public:
    // An unset PATH is saved as empty text, and the destructor sets PATH back to whatever text was
    // saved.
    explicit SearchPathOnly(const std::filesystem::path& directory)
    {
        const char* path = std::getenv("PATH");
        saved_ = path != nullptr ? path : "";
        Set(directory.string());
    }
    ~SearchPathOnly() { Set(saved_); }

private:
    // The runtimes name the call differently; the variable is the same.
    static void Set(const std::string& value)
    {
#ifdef _WIN32
        _putenv_s("PATH", value.c_str());
#else
        setenv("PATH", value.c_str(), 1);
#endif
    }
    std::string saved_;
};

// While it lives, the given variables are set in this process's
// environment, which a relay started meanwhile inherits; then they are
// removed. For variables the suite's own environment leaves unset.
class VariablesSet {
public:
    // The list is kept so the destructor removes exactly the names it set; a name listed twice
    // keeps its last value.
    explicit VariablesSet(const std::vector<std::pair<std::string, std::string>>& variables) : variables_(variables)
    {
        for (const auto& [name, value] : variables_) {
            Set(name, value.c_str());
        }
    }
    ~VariablesSet()
    {
        for (const auto& variable : variables_) {
            Set(variable.first, nullptr);
        }
    }
    VariablesSet(const VariablesSet&) = delete;
    VariablesSet& operator=(const VariablesSet&) = delete;

private:
    // Null removes the variable. On Windows through the platform's own
    // environment, which a launch passes on: the runtime's _putenv would
    // take an empty value for a removal.
    static void Set(const std::string& name, const char* value)
    {
#ifdef _WIN32
        SetEnvironmentVariableA(name.c_str(), value);
#else
        if (value != nullptr) {
            setenv(name.c_str(), value, 1);
        } else {
            unsetenv(name.c_str());
        }
#endif
    }

    const std::vector<std::pair<std::string, std::string>> variables_;
};

}  // namespace

RelayProcess::RelayProcess(const std::vector<std::wstring>& arguments, const RelayOptions& options)
{
    // The test programs run in the build directory, beside the programs.
    const std::filesystem::path here = std::filesystem::current_path();
    directory_ = UniqueDirectory();
    std::filesystem::create_directories(directory_);
    const char* program = std::getenv(RelayProgramVariable);
    // When the variable is set, its value names a program relative to the build directory; either
    // way the copy lands under RelayName.
    std::filesystem::copy_file(program != nullptr ? here / program : here / RelayName, directory_ / RelayName);
    if (options.withChild) {
        // Placed under EncoderName in the only directory the narrowed PATH holds, so this is the
        // encoder the relay finds by search.
        std::filesystem::copy_file(here / StandinName, directory_ / EncoderName);
    }
    std::vector<std::pair<std::string, std::string>> variables = options.environment;
    // chosenEncoder is relative to the temporary directory and may include subdirectories; with
    // chosenEncoderMissing the variable still points there but no file exists.
    if (!options.chosenEncoder.empty()) {
        const std::filesystem::path chosen = directory_ / options.chosenEncoder;
        std::filesystem::create_directories(chosen.parent_path());
        if (!options.chosenEncoderMissing) {
            std::filesystem::copy_file(here / StandinName, chosen);
        }
        variables.emplace_back("FFRELAY_FFMPEG", chosen.string());
    }

    std::wstring commandLine;
    // Each argument goes through AppendQuotedArgument; rawArguments is appended verbatim after
    // them.
    AppendQuotedArgument(commandLine, (directory_ / RelayName).wstring());
    for (const std::wstring& argument : arguments) {
        AppendQuotedArgument(commandLine, argument);
    }
    commandLine += options.rawArguments;

    HANDLE outputOurs = nullptr;
    HANDLE errorOurs = nullptr;
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    // The harness's write end goes straight into input_, which Write and CloseInput use.
    startup.hStdInput = ChildEnd(options.input, true, input_, options);
    startup.hStdOutput = ChildEnd(options.output, false, outputOurs, options);
    // For a File error stream the relay writes into error.bin, which AwaitExit reads back; a
    // non-empty errorFile_ marks that case.
    startup.hStdError = options.error == StreamSetup::File
                            ? WrittenFile(errorFile_ = directory_ / L"error.bin")
                            : ChildEnd(options.error, false, errorOurs, options, options.errorPipeSize);
    PROCESS_INFORMATION info = {};
    // Taken before the launch, so Seconds includes process creation.
    started_ = std::chrono::steady_clock::now();
    errorFirstReadAfter_ = options.errorFirstReadAfter;
    // These guards end with the constructor, so the changed PATH and variables hold only around
    // CreateProcessW; the child inherits the environment as it is at that moment.
    SearchPathOnly noEncoderElsewhere(directory_);
    VariablesSet environment(variables);
    // Inheritance is on so the inheritable child ends pass to the relay; if the launch fails,
    // process_ stays null and AwaitExit and the destructor have nothing to wait on.
    if (CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info)) {
        process_ = info.hProcess;
        CloseHandle(info.hThread);
    }
    // The harness's copies of the child's ends are closed whatever the launch did; while any
    // stayed open the pipes would never report end of stream and the readers would block.
    for (HANDLE given : {startup.hStdInput, startup.hStdOutput, startup.hStdError}) {
        if (given != nullptr) {
            CloseHandle(given);
        }
    }
    // A null end (absent, file, null device, broken or failed pipe) marks that collection ended at
    // once.
    StartReader(outputOurs, output_);
    StartReader(errorOurs, error_, options.errorFirstReadAfter, options.errorEachReadAfter);
}

RelayProcess::~RelayProcess()
{
    // Closing input first lets a relay waiting on its input see end of stream during the 30 second
    // wait.
    CloseInput();
    if (process_ != nullptr) {
        if (!awaited_) {
            AwaitExit(30s);
        }
        CloseHandle(process_);
    }
    std::error_code ignored;
    // Errors are ignored so a file that cannot be removed does not throw from the destructor.
    std::filesystem::remove_all(directory_, ignored);
}

// Returns the child's handle, or null for Absent or on failure; only the pipe modes set ours. File
// mode writes options.inputFile into input.bin and opens it read-only, and the null device is
// opened for reading. A pipeSize of zero lets CreatePipe pick its default size.
HANDLE RelayProcess::ChildEnd(StreamSetup setup, bool childReads, HANDLE& ours, const RelayOptions& options,
                              DWORD pipeSize)
{
    if (setup == StreamSetup::Absent) {
        return nullptr;
    }
    SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, nullptr, TRUE};
    if (setup == StreamSetup::File) {
        const std::filesystem::path path = directory_ / L"input.bin";
        std::ofstream(path, std::ios::binary) << options.inputFile;
        const HANDLE file = CreateFileW(path.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ, &inheritable,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        return file == INVALID_HANDLE_VALUE ? nullptr : file;
    }
    if (setup == StreamSetup::NullDevice) {
        const HANDLE device = CreateFileW(NullDeviceName, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                          &inheritable, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        return device == INVALID_HANDLE_VALUE ? nullptr : device;
    }
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inheritable, pipeSize)) {
        return nullptr;
    }
    HANDLE childEnd = childReads ? readEnd : writeEnd;
    ours = childReads ? writeEnd : readEnd;
    // The harness's end must not be inherited: a relay holding it would keep the pipe open past
    // its own writes or reads.
    SetHandleInformation(ours, HANDLE_FLAG_INHERIT, 0);
    // Broken leaves the child an end whose other side is already closed.
    if (setup == StreamSetup::Broken) {
        CloseHandle(ours);
        ours = nullptr;
    }
    return childEnd;
}

HANDLE RelayProcess::WrittenFile(const std::filesystem::path& path)
{
    SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, nullptr, TRUE};
    // CREATE_ALWAYS truncates any earlier file; null on failure, which leaves the relay with no
    // error handle.
    const HANDLE file = CreateFileW(path.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inheritable, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    return file == INVALID_HANDLE_VALUE ? nullptr : file;
}

void RelayProcess::StartReader(HANDLE source, const std::shared_ptr<Collected>& into,
                               std::chrono::milliseconds firstReadAfter, std::chrono::milliseconds eachReadAfter)
{
    // Nothing to read, so waiters on this collection return at once.
    if (source == nullptr) {
        into->ended = true;
        return;
    }
    // Detached, and holding its own share of what it collects: a descendant
    // of the child may keep the pipe open after the test is done with it.
    std::thread([source, into, firstReadAfter, eachReadAfter] {
        char piece[65536];
        // A slow reader takes small pieces too.
        const DWORD pieceSize = eachReadAfter.count() > 0 ? 4096 : sizeof piece;
        // Delays only the first read; the pipe fills meanwhile and may stall a relay writing into
        // it.
        std::this_thread::sleep_for(firstReadAfter);
        DWORD got = 0;
        // ReadFile on a pipe fails once every write end is closed, which ends the loop, as does a
        // zero-byte read.
        while (ReadFile(source, piece, pieceSize, &got, nullptr) && got > 0) {
            // The delay comes before taking the lock, so waiters are not blocked while the reader
            // sleeps.
            std::this_thread::sleep_for(eachReadAfter);
            std::lock_guard<std::mutex> lock(into->mutex);
            into->bytes.append(piece, got);
            into->changed.notify_all();
        }
        CloseHandle(source);
        std::lock_guard<std::mutex> lock(into->mutex);
        into->ended = true;
        into->changed.notify_all();
    }).detach();
}

// One blocking write; true only if every byte went in, false after CloseInput or when input is not
// a pipe.
bool RelayProcess::Write(const std::string& bytes)
{
    DWORD written = 0;
    return input_ != nullptr && WriteFile(input_, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
           written == bytes.size();
}

void RelayProcess::CloseInput()
{
    if (input_ != nullptr) {
        CloseHandle(input_);
        input_ = nullptr;
    }
}

bool RelayProcess::AwaitOutput(std::size_t count, std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> lock(output_->mutex);
    // True only with at least count bytes: if the stream ends after 6 of 10 wanted bytes, the wait
    // stops early and the result is false, as on timeout.
    return output_->changed.wait_for(lock, limit, [&] { return output_->bytes.size() >= count || output_->ended; }) &&
           output_->bytes.size() >= count;
}

bool RelayProcess::AwaitExit(std::chrono::milliseconds limit)
{
    if (process_ == nullptr) {
        return false;
    }
    // Set before waiting, so the destructor does not wait again.
    awaited_ = true;
    const bool ended = WaitForSingleObject(process_, static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0;
    if (!ended) {
        TerminateProcess(process_, KilledExitCode);
        // After termination the wait is unbounded so the exit code read next is final.
        WaitForSingleObject(process_, INFINITE);
    }
    seconds_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    GetExitCodeProcess(process_, &exitCode_);
    // The relay's own ends are gone; what is left in the pipes is read now,
    // or once a late reader begins. A descendant that inherited them may
    // hold them longer: not waited for.
    const auto drained = std::max(std::chrono::steady_clock::now(), started_ + errorFirstReadAfter_) + 5s;
    for (const auto& collected : {output_, error_}) {
        std::unique_lock<std::mutex> lock(collected->mutex);
        collected->changed.wait_until(lock, drained, [&] { return collected->ended; });
    }
    // The file's contents replace whatever error_ holds; its reader had no handle, so that is
    // empty.
    if (!errorFile_.empty()) {
        std::ifstream file(errorFile_, std::ios::binary);
        std::lock_guard<std::mutex> lock(error_->mutex);
        error_->bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
    return ended;
}

std::string RelayProcess::Snapshot(Collected& collected)
{
    // Copies under the lock while a reader may still be appending.
    std::lock_guard<std::mutex> lock(collected.mutex);
    return collected.bytes;
}

RelayResult RunRelay(const std::vector<std::wstring>& arguments, const std::string& input, const RelayOptions& options,
                     std::chrono::milliseconds limit)
{
    RelayProcess relay(arguments, options);
    RelayResult result;
    // A relay that never started yields a default RelayResult.
    if (!relay.Started()) {
        return result;
    }
    // From another thread: a relay that stops reading must not stall the test.
    std::thread writer([&] {
        relay.Write(input);
        relay.CloseInput();
    });
    result.ended = relay.AwaitExit(limit);
    // Joined only after the exit: once the relay is gone its read end closes, so a blocked write
    // fails and the thread returns.
    writer.join();
    result.exitCode = relay.ExitCode();
    result.output = relay.Output();
    result.error = relay.Error();
    result.seconds = relay.Seconds();
    return result;
}

// Expects a decimal count line, then one line per argument of hex digits, 2 * sizeof(wchar_t) per
// unit. On Windows "1\n00410042\n" gives one argument, L"AB". Fewer lines than the count stop
// parsing early, a last line without '\n' is not read, and trailing digits too few for a unit are
// dropped.
std::vector<std::wstring> ParseArgumentDump(const std::string& dump)
{
    std::vector<std::wstring> arguments;
    const std::size_t unitDigits = 2 * sizeof(wchar_t);
    std::size_t lineStart = dump.find('\n');
    // The first line must be non-empty and all digits.
    if (lineStart == 0 || lineStart == std::string::npos || dump.find_first_not_of("0123456789") != lineStart) {
        return arguments;  // not a dump: the child never ran
    }
    const unsigned long count = std::stoul(dump.substr(0, lineStart));
    for (unsigned long i = 0; i < count; ++i) {
        const std::size_t lineEnd = dump.find('\n', lineStart + 1);
        if (lineEnd == std::string::npos) {
            break;
        }
        std::wstring argument;
        for (std::size_t at = lineStart + 1; at + unitDigits <= lineEnd; at += unitDigits) {
            argument += static_cast<wchar_t>(std::stoul(dump.substr(at, unitDigits), nullptr, 16));
        }
        arguments.push_back(argument);
        lineStart = lineEnd;
    }
    return arguments;
}

std::string PatternBytes(std::size_t count, std::uint64_t start, std::uint32_t seed)
{
    std::string bytes(count, '\0');
    // FillPattern, from start and seed, decides the bytes.
    FillPattern(reinterpret_cast<unsigned char*>(bytes.data()), count, start, seed);
    return bytes;
}

// On Windows the label is followed by the decimal code and the system's text for it, converted to
// UTF-8; elsewhere by the given onLinux text. Either way the line ends with TextLineEnd.
std::string ReportLine(const std::wstring& label, DWORD code, const std::string& onLinux)
{
#ifdef _WIN32
    (void)onLinux;
    wchar_t* systemText = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
        MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<LPWSTR>(&systemText), 0, nullptr);
    std::wstring text = label + L" failed with error " + std::to_wstring(static_cast<int>(code)) + L": " +
                        std::wstring(systemText != nullptr ? systemText : L"", length);
    LocalFree(systemText);
    // System messages carry their own line end, removed so only TextLineEnd remains.
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n')) {
        text.pop_back();
    }
    const int size =
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string line(size, '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), line.data(), size, nullptr, nullptr);
    return line + TextLineEnd;
#else
    (void)code;
    std::string line(label.begin(), label.end());  // the labels are ASCII
    return line + " failed with error " + onLinux + TextLineEnd;
#endif
}

// Formats "bytes=N crc=" followed by ChecksumAdd of all bytes from zero as eight lowercase hex
// digits, ending in a plain '\n' rather than TextLineEnd.
std::string SumLine(const std::string& bytes)
{
    const std::uint32_t sum = ChecksumAdd(0, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    char line[64];
    std::snprintf(line, sizeof line, "bytes=%llu crc=%08lx\n", static_cast<unsigned long long>(bytes.size()),
                  static_cast<unsigned long>(sum));
    return line;
}
