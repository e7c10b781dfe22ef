// Layer reader: per-row cookies and feature handles, both made in blocks of
// kHandleBlock rows when a row of the block is first asked for.
#include <norldb/NorlVectorDbLayer.h>

#include <algorithm>
#include <cstdint>

#include "NorlVectorDbLayerImpl.h"

namespace ky {

namespace {

void* allOnesPointer() { return reinterpret_cast<void*>(~std::uintptr_t(0)); }

} // namespace

void* NorlVectorDbLayer::Impl::setFeatureCookie_internal(u32 row, void* cookie) {
    if (!validRow(row)) return allOnesPointer();
    if (m_cookieBlocks.empty())
        m_cookieBlocks.resize((static_cast<size_t>(m_featureCount) + kHandleBlock - 1) >> kHandleShift);
    std::unique_ptr<void*[]>& block = m_cookieBlocks[row >> kHandleShift];
    if (!block) block.reset(new void*[kHandleBlock]());
    void*& slot = block[row & (kHandleBlock - 1)];
    void* previous = slot;
    slot = cookie;
    return previous;
}

void* NorlVectorDbLayer::Impl::getFeatureCookie_internal(u32 row) const {
    if (!validRow(row)) return allOnesPointer();
    const size_t b = row >> kHandleShift;
    if (b >= m_cookieBlocks.size() || !m_cookieBlocks[b]) return nullptr;
    return m_cookieBlocks[b][row & (kHandleBlock - 1)];
}

// The chunk of every row the cursor's walk gives one: the same walk, without
// moving the cursor, and with the lines ahead asked for in time.
void NorlVectorDbLayer::Impl::buildChunkIndex() {
    if (m_chunkIndexBuilt) return;
    m_chunkIndexBuilt = true;
    if (m_chunkless) return;
    // Every chunk takes at least two bytes, so the area bounds the index
    // whatever count the header declares.
    const std::uint64_t most = static_cast<std::uint64_t>(m_geomEnd - m_dataBase) / 2 + 1;
    m_chunkIndex.reserve(static_cast<size_t>(std::min<std::uint64_t>(m_featureCount, most)));
    detail::ChunkPrefetch prefetch(m_dataBase, m_geomEnd);
    u8* p = m_dataBase;
    for (u32 r = 0; r < m_featureCount; ++r) {
        prefetch.at(p);
        const std::uint64_t size = get_geometry_like_size(p);
        // Only rows whose chunk lies inside the geometry area are indexed.
        if (size == kBadChunk) break;
        m_chunkIndex.push_back(p);
        p += size;
    }
    if (static_cast<std::uint64_t>(p - m_dataBase) > m_checkedBytes)
        m_checkedBytes = static_cast<std::uint64_t>(p - m_dataBase);
}

NorlVectorDbFeature* NorlVectorDbLayer::Impl::tryGetFeatureAt(u32 index) {
    if (index >= m_featureCount) return nullptr;
    if (m_handleBlocks.empty()) {
        m_handleBlocks.resize((static_cast<size_t>(m_featureCount) + kHandleBlock - 1) >> kHandleShift);
        buildChunkIndex();
    }
    std::unique_ptr<HandleSlot[]>& block = m_handleBlocks[index >> kHandleShift];
    if (!block) {
        // The last block holds only the rows there are.
        const u32 first = index & ~(kHandleBlock - 1);
        const u32 rest = m_featureCount - first;
        const u32 slots = rest < kHandleBlock ? rest : kHandleBlock;
        block.reset(new HandleSlot[slots]);
        for (u32 k = 0; k < slots; ++k) {
            block[k].impl.layer = owner;
            block[k].impl.rows = this;
            block[k].impl.index = first + k;
        }
    }
    return &block[index & (kHandleBlock - 1)].handle;
}

// ---------------------------------------------------------------------------
// Public forwarding, beside what it forwards to: the calls stay in one unit
// and are bound there.

void* NorlVectorDbLayer::setFeatureCookie(void* cookie) {
    return m_impl->setFeatureCookie_internal(static_cast<u32>(m_impl->row()), cookie);
}
void* NorlVectorDbLayer::getFeatureCookie() const {
    return m_impl->getFeatureCookie_internal(static_cast<u32>(m_impl->row()));
}
NorlVectorDbFeature* NorlVectorDbLayer::tryGetFeatureAt(u32 index) { return m_impl->tryGetFeatureAt(index); }

} // namespace ky
