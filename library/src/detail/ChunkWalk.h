// The one walk over the parts of a line-string or polygon chunk, with the
// checks every reader of the geometry area makes: the cursor's chunk size,
// the spatial query's bounds and the block decoder all go through it, so a
// chunk is measured the same way everywhere.
#pragma once

#include <cstddef>
#include <cstdint>

#include <norldb/NorlDbTypes.h>

#include "ByteOrder.h"
#include "ImageLayout.h"

namespace ky {
namespace detail {

// The size of a chunk that does not fit before the end of the geometry area.
constexpr std::uint64_t kBadChunk = ~std::uint64_t(0);

// Walks the chunk at `p`, of which `room` bytes lie before the end of the
// geometry area, and whose part count sits `at` bytes in (after its box).
// Calls `part(kind, vertices, n)` for every part, `vertices` pointing at its
// `n` vertices of `vertexSize` bytes each, all inside the area. Returns the
// chunk's size, or kBadChunk where a part head or a part's vertices would run
// past the area (the parts before it were handed over).
template <typename Part>
inline std::uint64_t walkChunkParts(const u8* p, std::uint64_t room, std::uint64_t at, u32 vertexSize, Part&& part) {
    if (room < at + kPartCountSize) return kBadChunk;
    const u32 parts = loadLE<u16>(p + at);
    at += kPartCountSize;
    for (u32 i = 0; i < parts; ++i) {
        if (room - at < kPartHeadSize) return kBadChunk;
        const u8 kind = p[at];
        const std::uint64_t n = loadLE<u16>(p + at + 1);
        at += kPartHeadSize;
        if (n * vertexSize > room - at) return kBadChunk;
        part(kind, p + at, static_cast<u32>(n));
        at += n * vertexSize;
    }
    return at;
}

// The size alone.
inline std::uint64_t chunkPartsSize(const u8* p, std::uint64_t room, std::uint64_t at, u32 vertexSize) {
    return walkChunkParts(p, room, at, vertexSize, [](u8, const u8*, u32) {});
}

// A walk from chunk to chunk reads only each chunk's first bytes, and where
// the next one starts follows from them: it waits for memory at every chunk
// unless the lines ahead are asked for in time. `at(p)` asks for the lines up
// to kDistance bytes past `p`, each once.
class ChunkPrefetch {
public:
    ChunkPrefetch(const u8* begin, const u8* end) : m_ahead(begin), m_end(end) {}
    void at(const u8* p) {
        const u8* until = m_end - p > kDistance ? p + kDistance : m_end;
        for (; m_ahead < until; m_ahead += 64) __builtin_prefetch(m_ahead);
    }

private:
    static constexpr std::ptrdiff_t kDistance = 2048;
    const u8* m_ahead;
    const u8* m_end;
};

} // namespace detail
} // namespace ky
