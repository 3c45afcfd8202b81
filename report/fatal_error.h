// The report of a failed set-up step: a line on standard error, a message
// box, then exit code 1.
#pragma once

#include "platform/win32.h"

#include <cstddef>

// Writes "LABEL failed with error CODE: TEXT" for the calling thread's last
// error to standard error as one line, shows it in a box (unless
// FFRELAY_NO_ERROR_BOX is "1"), then ends the process at once with exit
// code 1.
[[noreturn]] void ReportFatalError(const wchar_t* label);
// The same, with what the relay knows of the failure (the value it refused
// and what it takes, the program it started and where it looked for it),
// after the system's text in parentheses where the platform's reports carry
// it (Linux): "LABEL failed with error CODE: TEXT (DETAIL)".
[[noreturn]] void ReportFatalError(const wchar_t* label, const wchar_t* detail);

const HRESULT BoundedFormatInvalidArgument = static_cast<HRESULT>(0x80070057);
const HRESULT BoundedFormatTruncated = static_cast<HRESULT>(0x8007007A);

// Formats into a buffer of `capacity` wide characters. The result is always
// terminated when capacity > 0; a text that does not fit is cut.
HRESULT BoundedFormat(wchar_t* destination, size_t capacity, const wchar_t* format, ...);
