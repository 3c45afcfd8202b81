// The trace file and its lines.
#include "report/trace.h"

#include "platform/conventions.h"
#include "platform/failure_text.h"

#include <chrono>
#include <cstddef>

HANDLE TraceFile = nullptr;

namespace {

using Clock = std::chrono::steady_clock;

// When the trace was opened: each line's time counts from here.
Clock::time_point TraceStart;

// Room for a line: events are short. A longer one is cut, and still ends
// its line.
const std::size_t LineCapacity = 400;
const std::size_t LineEndLength = sizeof TextLineEnd - 1;

// A line being put together, on the stack of the thread that writes it.
struct Line {
    char text[LineCapacity];
    std::size_t length = 0;
};

// Leaves room for the line end.
void AddCharacter(Line& line, char character)
{
    if (line.length < LineCapacity - LineEndLength) {
        line.text[line.length++] = character;
    }
}

void AddText(Line& line, const char* text)
{
    for (; *text != '\0'; ++text) {
        AddCharacter(line, *text);
    }
}

// In decimal, with leading zeros up to `digits`.
void AddNumber(Line& line, std::uint64_t number, int digits = 1)
{
    char reversed[24];
    int count = 0;
    do {
        reversed[count++] = static_cast<char>('0' + number % 10);
        number /= 10;
    } while (number > 0 || count < digits);
    while (count > 0) {
        AddCharacter(line, reversed[--count]);
    }
}

// "SECONDS.MICROSECONDS thread ID: "
void AddTimeAndThread(Line& line)
{
    const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - TraceStart).count();
    const auto microseconds = static_cast<std::uint64_t>(elapsed > 0 ? elapsed : 0);
    AddNumber(line, microseconds / 1000000);
    AddText(line, ".");
    AddNumber(line, microseconds % 1000000, 6);
    AddText(line, " thread ");
    AddNumber(line, GetCurrentThreadId());
    AddText(line, ": ");
}

}  // namespace

bool OpenTrace(const wchar_t* path)
{
    // Append access alone: every write lands at the file's end in one
    // piece, whoever else appends to it (another thread, another relay).
    const HANDLE file = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    if (GetFileType(file) != FILE_TYPE_DISK) {
        CloseHandle(file);
        SetLastError(ERROR_INVALID_DATA);
        return false;
    }
    TraceStart = Clock::now();
    TraceFile = file;
    return true;
}

void WriteTraceLine(const char* event, std::initializer_list<TraceValue> values)
{
    Line line;
    AddTimeAndThread(line);
    const TraceValue* next = values.begin();
    for (const char* c = event; *c != '\0'; ++c) {
        if (c[0] == '{' && c[1] == '}' && next != values.end()) {
            if (next->text != nullptr) {
                AddText(line, next->text);
            } else {
                AddNumber(line, next->number);
            }
            ++next;
            ++c;
        } else {
            AddCharacter(line, *c);
        }
    }
    for (const char* end = TextLineEnd; *end != '\0'; ++end) {
        line.text[line.length++] = *end;
    }
    DWORD written = 0;
    WriteFile(TraceFile, line.text, static_cast<DWORD>(line.length), &written, nullptr);
}

std::string FailureWords(DWORD lastError)
{
    const DWORD code = FailureCode(lastError);
    std::string words = "error " + std::to_string(code);
    wchar_t* text = FailureText(code);
    if (text != nullptr) {
        const int characters = lstrlenW(text);
        std::string bytes(
            static_cast<std::size_t>(WideCharToMultiByte(CP_UTF8, 0, text, characters, nullptr, 0, nullptr, nullptr)),
            '\0');
        WideCharToMultiByte(CP_UTF8, 0, text, characters, bytes.data(), static_cast<int>(bytes.size()), nullptr,
                            nullptr);
        LocalFree(text);
        while (!bytes.empty() && (bytes.back() == '\r' || bytes.back() == '\n' || bytes.back() == ' ')) {
            bytes.pop_back();
        }
        words += ": " + bytes;
    }
    return words;
}
