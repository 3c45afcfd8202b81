// The trace a user asks for to see why a "!" came when it did, or why the
// relay stopped: one line per event, appended to a file of the user's.
//
// Each line is "SECONDS THREAD: EVENT", the seconds since the trace was
// opened (to the microsecond) and the id of the thread the event happened
// on. Without a trace nothing is formatted and nothing is written.
#pragma once

#include "platform/win32.h"

#include <cstdint>
#include <initializer_list>
#include <string>

// The trace file, opened for appending; null when there is no trace. Set
// before the relay's other threads start, only read afterwards. The
// process owns it to its end, which closes it.
extern HANDLE TraceFile;

// Opens the file at `path` for appending, creating it if need be, and
// starts the trace's clock. False, with the last error set, when it can't
// be opened or is not a regular file (a directory, a pipe, a device): a
// write there could block forwarding, or fail each time.
bool OpenTrace(const wchar_t* path);

inline bool Tracing()
{
    return TraceFile != nullptr;
}

// One value of a trace line: a number or a text.
struct TraceValue {
    TraceValue(std::uint64_t value) : number(value) {}
    TraceValue(const char* value) : text(value) {}
    std::uint64_t number = 0;
    const char* text = nullptr;
};

// Writes one line, `event` with each "{}" in it replaced by the next of
// `values`, in one append. Errors are ignored: the trace never holds the
// relay back.
void WriteTraceLine(const char* event, std::initializer_list<TraceValue> values);

template <class... Values>
void Trace(const char* event, Values... values)
{
    if (Tracing()) {
        WriteTraceLine(event, {TraceValue(values)...});
    }
}

// A failed call's error in a trace line's words: "error CODE: TEXT", with
// the code and text a failure report shows (on Linux the errno and the C
// library's text). Asked for right after the call, with its last error.
std::string FailureWords(DWORD lastError);
