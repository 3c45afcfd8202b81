#include "relay/relay.h"

// The child's arguments come from the full command line, not from argv.
int wmain(int, wchar_t**, wchar_t**)
{
    return static_cast<int>(RunRelay());
}
