// The suite's switch for the layer's fallbacks (layer.h): compiled only
// into the build of the layer that test programs link, never into the
// program's.
#include "platform/posix/layer.h"

#include <cstdlib>
#include <cstring>

#ifndef FFRELAY_LAYER_FORCE_FALLBACKS
#error "fallbacks.cpp belongs to the suite's build of the layer only"
#endif

namespace win32_layer {

namespace {

const char FallbackVariable[] = "FFRELAY_TEST_LAYER_FALLBACK";
const char* const FallbackNames[] = {"wait-by-polling", "move-what-is-ready", "cancel-by-polling"};
const int FallbackCount = 3;

std::atomic<std::uint64_t> Taken[FallbackCount];

// The fallback the variable names, read once; -1 for none. A name the
// layer does not know ends the program: a run that meant to force one
// must not pass on the usual paths.
int ForcedIndex()
{
    static const int forced = [] {
        const char* name = std::getenv(FallbackVariable);
        if (name == nullptr || *name == '\0') {
            return -1;
        }
        for (int index = 0; index < FallbackCount; ++index) {
            if (std::strcmp(name, FallbackNames[index]) == 0) {
                return index;
            }
        }
        std::abort();
    }();
    return forced;
}

}  // namespace

bool FallbackForced(Fallback fallback)
{
    return ForcedIndex() == static_cast<int>(fallback);
}

void NoteFallbackTaken(Fallback fallback)
{
    ++Taken[static_cast<int>(fallback)];
}

std::uint64_t FallbackTakenCount(Fallback fallback)
{
    return Taken[static_cast<int>(fallback)].load();
}

}  // namespace win32_layer
