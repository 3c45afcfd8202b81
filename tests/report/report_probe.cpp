// Raises the relay's fatal error report for a given label and error code,
// as a failed set-up step would, so that its box can be looked at.
//
//   report_probe LABEL CODE
#include "platform/win32.h"
#include "report/fatal_error.h"

#include <cwchar>

int wmain(int count, wchar_t** arguments, wchar_t**)
{
    if (count != 3) {
        return 2;
    }
    SetLastError(static_cast<DWORD>(std::wcstoul(arguments[2], nullptr, 0)));
    ReportFatalError(arguments[1]);
}
