// Substitute for our own pipe call: whether a scripted read ended a write is
// part of the script (see tests/stream_seams.h).
#pragma once

#include "../../../platform/pipe_reads.h"

bool SeamLastReadEndedAWrite(HANDLE source);

#define LastReadEndedAWrite SeamLastReadEndedAWrite
