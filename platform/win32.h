// The one platform header of the relay's sources.
//
// On Windows it is the platform's own API and nothing else. Elsewhere it is
// our own small layer, which declares the subset of that API the relay uses
// and implements it over POSIX (see platform/posix/).
#pragma once

#ifdef _WIN32
#include <windows.h>
// After windows.h, whose declarations it uses.
#include <shellapi.h>
#else
#include "platform/posix/win32_subset.h"
#endif
