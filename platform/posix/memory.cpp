// Local memory: heap blocks that know their own size.
#include "platform/posix/layer.h"

#include <cstdlib>
#include <cstring>

namespace {

// Placed before each block; its size keeps the block maximally aligned.
struct alignas(std::max_align_t) BlockHeader {
    // The byte count the caller asked for, without the header; LocalSize returns it unchanged.
    std::size_t size;
};

BlockHeader* HeaderOf(HLOCAL block)
{
    // Steps back over the header, so it holds only for pointers that LocalAlloc returned.
    return reinterpret_cast<BlockHeader*>(static_cast<char*>(block) - sizeof(BlockHeader));
}

}  // namespace

using namespace win32_layer;

HLOCAL WINAPI LocalAlloc(UINT uFlags, SIZE_T uBytes)
{
    if ((uFlags & ~static_cast<UINT>(LMEM_ZEROINIT)) != 0) {
        SetError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Keeps the sum below from wrapping: uBytes of SIZE_MAX would otherwise ask malloc for a block
    // smaller than the header.
    if (uBytes > SIZE_MAX - sizeof(BlockHeader)) {
        SetError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    void* memory = (uFlags & LMEM_ZEROINIT) != 0 ? std::calloc(1, sizeof(BlockHeader) + uBytes)
                                                 : std::malloc(sizeof(BlockHeader) + uBytes);
    if (memory == nullptr) {
        SetError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    auto* header = static_cast<BlockHeader*>(memory);
    header->size = uBytes;
    // The caller's bytes start just past the header, whose size is a multiple of max_align_t's
    // alignment.
    return header + 1;
}

SIZE_T WINAPI LocalSize(HLOCAL hMem)
{
    return hMem == nullptr ? 0 : HeaderOf(hMem)->size;
}

HLOCAL WINAPI LocalFree(HLOCAL hMem)
{
    if (hMem != nullptr) {
        // The header is where malloc's block begins, so that is what gets freed.
        std::free(HeaderOf(hMem));
    }
    return nullptr;
}
