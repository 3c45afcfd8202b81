// What a "!" stands for: the chunk size a controller may declare in the
// relay's environment, or a raw picture's size from the encoder's arguments.
#include "platform/conventions.h"
#include "relay/relay.h"
#include "report/trace.h"

CountedChunks ChunksToCount()
{
    CountedChunks counted;
    counted.bytes = DeclaredChunkBytes();
    if (counted.bytes != 0 || PipeReadsTakeWholeWrites) {
        return counted;
    }
    const PictureSize picture = RawPictureSize(RelayArguments());
    if (picture.bytes == 0) {
        Trace("no raw pictures to count: {}", picture.whyNot.c_str());
        return counted;
    }
    counted.bytes = picture.bytes;
    counted.pictures = true;
    return counted;
}
