// The relay's settings in its environment: reading a variable, and the
// trace a user asks for there.
#include "relay/relay.h"
#include "report/fatal_error.h"
#include "report/trace.h"

#include <string>

namespace {

const wchar_t TraceVariable[] = L"FFRELAY_TRACE";
// Room for a short value; a longer one is read again into a buffer of the
// size the platform asks for.
const DWORD FirstReadSize = 16;

}  // namespace

bool ReadVariable(const wchar_t* name, std::wstring& value)
{
    value.assign(FirstReadSize, L'\0');
    for (;;) {
        // An empty value also reads as 0, without an error of its own.
        SetLastError(ERROR_SUCCESS);
        const DWORD length = GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
        if (length == 0) {
            value.clear();
            return GetLastError() != ERROR_ENVVAR_NOT_FOUND;
        }
        if (length < value.size()) {
            value.resize(length);
            return true;
        }
        // Too small: `length` is the size needed, terminator included.
        value.assign(length, L'\0');
    }
}

void StartTraceIfAsked()
{
    std::wstring path;
    if (!ReadVariable(TraceVariable, path)) {
        return;
    }
    if (path.empty()) {
        SetLastError(ERROR_INVALID_DATA);  // names no file
        ReportFatalError(TraceVariable);
    }
    if (!OpenTrace(path.c_str())) {
        ReportFatalError(TraceVariable);
    }
    // Several runs may share the file: their threads' ids tell them apart
    // from here on.
    Trace("trace started in process {}", GetCurrentProcessId());
}
