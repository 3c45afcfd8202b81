// A stand-in for the encoder: a child that behaves as its first argument
// says, so that tests can make it well-behaved or difficult on purpose.
//
//   args                  writes each further argument to stdout as hex code
//                         units, one line each, after a line with their count
//   exit CODE             exits with CODE at once, reading nothing
//   sum [CODE]            reads all input, writes "bytes=N crc=HEX\n", exits
//                         (Linux: with STANDIN_REACHED_SOCKET=PATH in the
//                         environment it also listens on that Unix socket
//                         and answers each line sent to it with the bytes
//                         of input that have reached it so far, read or
//                         waiting in its input, as a decimal line)
//   -ANY ...              ffmpeg's own arguments, as a controller written
//                         for the real encoder gives them: reads all input,
//                         writes "bytes=N crc=HEX\n" to stderr, where the
//                         encoder writes its messages, exits with 0
//   write OUT ERR ROUNDS [CODE]
//                         writes OUT pattern bytes to stdout, then ERR to
//                         stderr, ROUNDS times (seeds 1 and 2, one stream
//                         position per stream), and exits with CODE
//   closeout CODE         closes stdout and stderr, reads all input, exits
//   sleep MS [CODE]       sleeps, exits
//   grandchild CODE MODE ...
//                         starts "ffmpeg MODE ..." ("ffmpeg.exe" on
//                         Windows), which inherits the standard handles,
//                         and exits with CODE at once
//   trickle COUNT MS      writes a line every MS, COUNT times
//   name                  (Linux) writes "argv0=A\ncomm=C\n" to stdout: the
//                         first argument it was started with and the name
//                         the system lists it by (what ps shows)
//   script STEP...        runs the steps in order:
//       read:N            reads until N bytes in all have been read, or the
//                         input ends (never more than N)
//       readall           reads to the end of the input
//       report:PATH       writes "bytes=N crc=HEX\n" of all input read so far
//                         into the file PATH (a file, so that it works with
//                         the standard streams closed)
//       closeout          closes stdout and stderr
//       flood:N           writes N pattern bytes (seed 1) to stdout, 64 KiB
//                         at a time, going on past failed writes
//       sleep:MS          sleeps
//       trap              dies at once on an illegal instruction
//       exit:CODE         exits with CODE
//                         (the steps run out: exit code 0)
//       -ANY ...          ends the steps: the rest are ffmpeg's own
//                         arguments, there for the relay to read
//
// CODE is decimal or 0x-hex, all 32 bits.
#include "platform/conventions.h"
#include "platform/win32.h"
#include "tests/program/test_pattern.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

#ifdef __linux__
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#endif

namespace {

DWORD Number(const wchar_t* text)
{
    return static_cast<DWORD>(std::wcstoul(text, nullptr, 0));
}

void WriteAll(HANDLE target, const void* data, DWORD size)
{
    DWORD written = 0;
    WriteFile(target, data, size, &written, nullptr);
}

void WriteText(HANDLE target, const std::string& text)
{
    WriteAll(target, text.data(), static_cast<DWORD>(text.size()));
}

// Hex, not text: the dump must carry every code unit, lone surrogates too.
int DumpArguments(int count, wchar_t** arguments)
{
    std::string dump = std::to_string(count) + "\n";
    char unit[24];
    for (int i = 0; i < count; ++i) {
        for (const wchar_t* c = arguments[i]; *c != 0; ++c) {
            std::snprintf(unit, sizeof unit, "%0*lx", static_cast<int>(2 * sizeof(wchar_t)),
                          static_cast<unsigned long>(*c));
            dump += unit;
        }
        dump += "\n";
    }
    WriteText(GetStdHandle(STD_OUTPUT_HANDLE), dump);
    return 0;
}

#ifdef __linux__
// What has reached this process of its input: the bytes it has read and
// those waiting in the pipe. Only exact between reads, which is where the
// single thread that does both asks.
std::uint64_t Reached(std::uint64_t read)
{
    int waiting = 0;
    if (::ioctl(STDIN_FILENO, FIONREAD, &waiting) != 0) {
        waiting = 0;
    }
    return read + static_cast<std::uint64_t>(waiting);
}

int ListenAt(const char* path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path);
    ::unlink(path);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 16) != 0) {
        WriteText(GetStdHandle(STD_ERROR_HANDLE), "standin: can't listen for queries\n");
        std::exit(122);
    }
    return listener;
}

// One answer per line the asker sent; false once it has gone.
bool AnswerQueries(int asker, std::uint64_t reached)
{
    char query[256];
    const ssize_t got = ::read(asker, query, sizeof query);
    if (got <= 0) {
        return got < 0 && errno == EINTR;
    }
    const std::string answer = std::to_string(reached) + "\n";
    for (ssize_t i = 0; i < got; ++i) {
        if (query[i] == '\n' && ::write(asker, answer.data(), answer.size()) != static_cast<ssize_t>(answer.size())) {
            return false;
        }
    }
    return true;
}

// Reads the input to its end as SumInput does, and between reads answers
// whoever asks at `path` how much of it has reached this process. One
// thread does both, so that no read happens while an answer is made.
void SumInputAnsweringQueries(const char* path, std::uint64_t& total, std::uint32_t& sum)
{
    std::vector<unsigned char> buffer(1 << 20);
    std::vector<pollfd> watched{{STDIN_FILENO, POLLIN, 0}, {ListenAt(path), POLLIN, 0}};
    for (;;) {
        if (::poll(watched.data(), watched.size(), -1) < 0) {
            continue;  // interrupted
        }
        for (std::size_t i = 2; i < watched.size();) {
            if (watched[i].revents != 0 && !AnswerQueries(watched[i].fd, Reached(total))) {
                ::close(watched[i].fd);
                watched.erase(watched.begin() + static_cast<std::ptrdiff_t>(i));
            } else {
                ++i;
            }
        }
        if (watched[1].revents & POLLIN) {
            const int asker = ::accept4(watched[1].fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (asker >= 0) {
                watched.push_back({asker, POLLIN, 0});
            }
        }
        if (watched[0].revents != 0) {
            const ssize_t got = ::read(STDIN_FILENO, buffer.data(), buffer.size());
            if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) {
                break;
            }
            if (got > 0) {
                total += static_cast<std::uint64_t>(got);
                sum = ChecksumAdd(sum, buffer.data(), static_cast<std::size_t>(got));
            }
        }
    }
    for (const pollfd& open : watched) {
        if (open.fd != STDIN_FILENO) {
            ::close(open.fd);
        }
    }
    ::unlink(path);
}

// The first line of a small /proc file, or its first NUL-ended field.
std::string FirstFieldOf(const char* path)
{
    std::string text;
    if (FILE* file = std::fopen(path, "rb")) {
        for (int c = std::fgetc(file); c != EOF && c != 0 && c != '\n'; c = std::fgetc(file)) {
            text += static_cast<char>(c);
        }
        std::fclose(file);
    }
    return text;
}

int WriteOwnName()
{
    WriteText(GetStdHandle(STD_OUTPUT_HANDLE),
              "argv0=" + FirstFieldOf("/proc/self/cmdline") + "\ncomm=" + FirstFieldOf("/proc/self/comm") + "\n");
    return 0;
}
#endif

void ReadAllInput(std::uint64_t& total, std::uint32_t& sum)
{
    std::vector<unsigned char> buffer(1 << 20);
    DWORD got = 0;
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    while (ReadFile(input, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr) && got > 0) {
        total += got;
        sum = ChecksumAdd(sum, buffer.data(), got);
    }
}

// Whether the input was read while answering queries, which the
// environment asks for (Linux only).
bool SummedAnsweringQueries(std::uint64_t& total, std::uint32_t& sum)
{
#ifdef __linux__
    const char* path = std::getenv("STANDIN_REACHED_SOCKET");
    if (path != nullptr && *path != '\0') {
        SumInputAnsweringQueries(path, total, sum);
        return true;
    }
#else
    (void)total;
    (void)sum;
#endif
    return false;
}

int SumInput(DWORD code, HANDLE report)
{
    std::uint64_t total = 0;
    std::uint32_t sum = 0;
    if (!SummedAnsweringQueries(total, sum)) {
        ReadAllInput(total, sum);
    }
    char line[64];
    std::snprintf(line, sizeof line, "bytes=%llu crc=%08lx\n", static_cast<unsigned long long>(total),
                  static_cast<unsigned long>(sum));
    WriteText(report, line);
    return static_cast<int>(code);
}

int WriteRounds(DWORD outBytes, DWORD errBytes, DWORD rounds, DWORD code)
{
    std::vector<unsigned char> piece(outBytes > errBytes ? outBytes : errBytes);
    for (DWORD round = 0; round < rounds; ++round) {
        FillPattern(piece.data(), outBytes, std::uint64_t{round} * outBytes, 1);
        WriteAll(GetStdHandle(STD_OUTPUT_HANDLE), piece.data(), outBytes);
        FillPattern(piece.data(), errBytes, std::uint64_t{round} * errBytes, 2);
        WriteAll(GetStdHandle(STD_ERROR_HANDLE), piece.data(), errBytes);
    }
    return static_cast<int>(code);
}

int CloseOutputThenRead(DWORD code)
{
    CloseHandle(GetStdHandle(STD_OUTPUT_HANDLE));
    CloseHandle(GetStdHandle(STD_ERROR_HANDLE));
    char buffer[65536];
    DWORD got = 0;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &got, nullptr) && got > 0) {
    }
    return static_cast<int>(code);
}

int StartGrandchild(DWORD code, int count, wchar_t** arguments)
{
    std::wstring commandLine = std::wstring(L"ffmpeg") + ProgramFileSuffix;
    for (int i = 0; i < count; ++i) {
        commandLine += L' ';
        commandLine += arguments[i];
    }
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION process = {};
    if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process)) {
        return 99;
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return static_cast<int>(code);
}

int Trickle(DWORD count, DWORD intervalMs)
{
    for (DWORD i = 0; i < count; ++i) {
        WriteText(GetStdHandle(STD_OUTPUT_HANDLE), "tick " + std::to_string(i) + "\n");
        Sleep(intervalMs);
    }
    return 0;
}

// What the script's reads have taken so far.
struct InputTally {
    std::uint64_t bytes = 0;
    std::uint32_t crc = 0;
    bool ended = false;
};

void ReadInput(InputTally& tally, std::uint64_t limit)
{
    std::vector<unsigned char> buffer(1 << 16);
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    while (!tally.ended && tally.bytes < limit) {
        const std::uint64_t wanted = limit - tally.bytes < buffer.size() ? limit - tally.bytes : buffer.size();
        DWORD got = 0;
        if (!ReadFile(input, buffer.data(), static_cast<DWORD>(wanted), &got, nullptr) || got == 0) {
            tally.ended = true;
            break;
        }
        tally.bytes += got;
        tally.crc = ChecksumAdd(tally.crc, buffer.data(), got);
    }
}

void ReportInput(const InputTally& tally, const std::wstring& path)
{
    char line[64];
    std::snprintf(line, sizeof line, "bytes=%llu crc=%08lx\n", static_cast<unsigned long long>(tally.bytes),
                  static_cast<unsigned long>(tally.crc));
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        WriteText(file, line);
        CloseHandle(file);
    }
}

void Flood(std::uint64_t total)
{
    std::vector<unsigned char> piece(1 << 16);
    for (std::uint64_t done = 0; done < total;) {
        const DWORD size = static_cast<DWORD>(total - done < piece.size() ? total - done : piece.size());
        FillPattern(piece.data(), size, done, 1);
        WriteAll(GetStdHandle(STD_OUTPUT_HANDLE), piece.data(), size);
        done += size;
    }
}

int RunScript(int count, wchar_t** steps)
{
    InputTally tally;
    for (int i = 0; i < count && steps[i][0] != L'-'; ++i) {
        const std::wstring step = steps[i];
        const std::size_t colon = step.find(L':');
        const std::wstring name = step.substr(0, colon);
        const std::wstring value = colon == std::wstring::npos ? L"" : step.substr(colon + 1);
        const std::uint64_t number = std::wcstoull(value.c_str(), nullptr, 0);
        if (name == L"read") {
            ReadInput(tally, number);
        } else if (name == L"readall") {
            ReadInput(tally, UINT64_MAX);
        } else if (name == L"report") {
            ReportInput(tally, value);
        } else if (name == L"closeout") {
            CloseHandle(GetStdHandle(STD_OUTPUT_HANDLE));
            CloseHandle(GetStdHandle(STD_ERROR_HANDLE));
        } else if (name == L"flood") {
            Flood(number);
        } else if (name == L"sleep") {
            Sleep(static_cast<DWORD>(number));
        } else if (name == L"trap") {
            __builtin_trap();
        } else if (name == L"exit") {
            return static_cast<int>(number);
        } else {
            WriteText(GetStdHandle(STD_ERROR_HANDLE), "standin: unknown step\n");
            return 121;
        }
    }
    return 0;
}

int Run(int count, wchar_t** arguments)
{
    const std::wstring mode = count > 1 ? arguments[1] : L"";
    auto argument = [&](int index) { return index < count ? arguments[index] : L"0"; };
    if (mode == L"args")
        return DumpArguments(count - 2, arguments + 2);
    if (mode == L"exit")
        return static_cast<int>(Number(argument(2)));
    if (mode == L"sum")
        return SumInput(Number(argument(2)), GetStdHandle(STD_OUTPUT_HANDLE));
    if (mode == L"write") {
        return WriteRounds(Number(argument(2)), Number(argument(3)), Number(argument(4)), Number(argument(5)));
    }
    if (mode == L"closeout")
        return CloseOutputThenRead(Number(argument(2)));
    if (mode == L"sleep") {
        Sleep(Number(argument(2)));
        return static_cast<int>(Number(argument(3)));
    }
    if (mode == L"grandchild")
        return StartGrandchild(Number(argument(2)), count - 3, arguments + 3);
    if (mode == L"trickle")
        return Trickle(Number(argument(2)), Number(argument(3)));
    if (mode == L"script")
        return RunScript(count - 2, arguments + 2);
#ifdef __linux__
    if (mode == L"name")
        return WriteOwnName();
#endif
    if (mode.starts_with(L"-"))
        return SumInput(0, GetStdHandle(STD_ERROR_HANDLE));
    WriteText(GetStdHandle(STD_ERROR_HANDLE), "standin: unknown mode\n");
    return 120;
}

}  // namespace

int wmain(int, wchar_t**, wchar_t**)
{
    int count = 0;
    wchar_t** arguments = CommandLineToArgvW(GetCommandLineW(), &count);
    // ExitProcess, not return: a code such as 0xC0000005 must pass whole.
    ExitProcess(static_cast<UINT>(Run(count, arguments)));
}
