#include "relay/relay.h"

// The child's arguments come from the full command line, not from argv. The
// relay ends the process itself, with the child's exit code.
int wmain(int, wchar_t**, wchar_t**)
{
    RunRelay();
}
