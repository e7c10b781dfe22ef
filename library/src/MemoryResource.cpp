// Scratch and final-backing memory resources and their heap implementations.
//
// Each heap resource keeps its counters in a record shared (atomically
// reference-counted) with every allocation it made, so an allocation that
// outlives its resource still counts safely. The counters themselves are plain
// integers: a resource and its allocations are used by one thread at a time.

#include <cstdint>
#include <cstring>
#include <memory>

#include <norldb/NorlVectorDbBuild.h>

#include "detail/LargePages.h"

namespace ky {

namespace {

struct HeapScratchStats {
    std::uint64_t allocations = 0;
    std::uint64_t releases = 0;
};

struct HeapFinalBackingStats {
    std::uint64_t allocations = 0;
    std::uint64_t commits = 0;
    std::uint64_t rollbacks = 0;
};

// A zero-filled heap block of exactly `size` bytes (no storage for size 0) and
// the counter record of the resource that made it: a plain pointer for
// counting, and a shared reference that keeps the record alive. Both are
// empty for an allocation made without an owner.
// The library owns these blocks, so a large one asks for huge pages before
// its zeros are written: the image posted into it then faults 2 MiB at a time.
inline u8* zeroedBlock(size_t size) {
    if (!size) return nullptr;
    u8* p = new u8[size];
    detail::preferLargePages(p, size);
    std::memset(p, 0, size);
    return p;
}

template <typename Stats>
struct HeapBlock {
    HeapBlock(size_t size, const std::shared_ptr<Stats>& owner)
        : block(zeroedBlock(size)), size(size), stats(owner.get()), keepStats(owner) {}

    std::unique_ptr<u8[]> block;
    size_t size;
    Stats* stats;
    std::shared_ptr<Stats> keepStats;
};

} // namespace

ScratchAllocation::~ScratchAllocation() = default;
ScratchAllocator::~ScratchAllocator() = default;
FinalBackingAllocation::~FinalBackingAllocation() = default;
FinalBackingResource::~FinalBackingResource() = default;

// ---------------------------------------------------------------- scratch

class HeapScratchAllocator::Impl {
public:
    std::shared_ptr<HeapScratchStats> stats = std::make_shared<HeapScratchStats>();
};

class HeapScratchAllocation::Impl : public HeapBlock<HeapScratchStats> {
public:
    using HeapBlock::HeapBlock;
};

HeapScratchAllocation::HeapScratchAllocation(size_t size, HeapScratchAllocator* owner)
    : m_impl(new Impl(size, owner ? owner->m_impl->stats : std::shared_ptr<HeapScratchStats>())) {}

HeapScratchAllocation::~HeapScratchAllocation() {
    if (m_impl->stats) ++m_impl->stats->releases;
    delete m_impl;
}

void* HeapScratchAllocation::data() { return m_impl->block.get(); }

size_t HeapScratchAllocation::size() const { return m_impl->size; }

HeapScratchAllocator::HeapScratchAllocator() : m_impl(new Impl) {}

HeapScratchAllocator::~HeapScratchAllocator() { delete m_impl; }

ScratchAllocation* HeapScratchAllocator::allocate(size_t size, size_t /*alignment*/) {
    ++m_impl->stats->allocations;
    return new HeapScratchAllocation(size, this);
}

size_t HeapScratchAllocator::allocationCount() const { return static_cast<size_t>(m_impl->stats->allocations); }

size_t HeapScratchAllocator::releaseCount() const { return static_cast<size_t>(m_impl->stats->releases); }

// ----------------------------------------------------------- final backing

class HeapFinalBackingResource::Impl {
public:
    std::shared_ptr<HeapFinalBackingStats> stats = std::make_shared<HeapFinalBackingStats>();
};

class HeapFinalBackingAllocation::Impl : public HeapBlock<HeapFinalBackingStats> {
public:
    using HeapBlock::HeapBlock;

    size_t usedSize = 0;
    bool committed = false;
    bool rolledBack = false;
};

HeapFinalBackingAllocation::HeapFinalBackingAllocation(size_t size, HeapFinalBackingResource* owner)
    : m_impl(new Impl(size, owner ? owner->m_impl->stats : std::shared_ptr<HeapFinalBackingStats>())) {}

HeapFinalBackingAllocation::~HeapFinalBackingAllocation() { delete m_impl; }

void* HeapFinalBackingAllocation::data() { return m_impl->block.get(); }

size_t HeapFinalBackingAllocation::size() const { return m_impl->size; }

size_t HeapFinalBackingAllocation::usedSize() const { return m_impl->usedSize; }

bool HeapFinalBackingAllocation::committed() const { return m_impl->committed; }

bool HeapFinalBackingAllocation::rolledBack() const { return m_impl->rolledBack; }

bool HeapFinalBackingAllocation::commit(size_t usedSize) {
    if (m_impl->rolledBack || m_impl->committed || usedSize > m_impl->size) return false;
    m_impl->usedSize = usedSize;
    m_impl->committed = true;
    if (m_impl->stats) ++m_impl->stats->commits;
    return true;
}

void HeapFinalBackingAllocation::rollback() {
    if (m_impl->committed || m_impl->rolledBack) return;
    m_impl->usedSize = 0;
    m_impl->rolledBack = true;
    // The block is given up at once, not when the allocation is destroyed.
    m_impl->block.reset();
    m_impl->size = 0;
    if (m_impl->stats) ++m_impl->stats->rollbacks;
}

HeapFinalBackingResource::HeapFinalBackingResource() : m_impl(new Impl) {}

HeapFinalBackingResource::~HeapFinalBackingResource() { delete m_impl; }

FinalBackingAllocation* HeapFinalBackingResource::allocate(size_t size, size_t /*alignment*/) {
    ++m_impl->stats->allocations;
    return new HeapFinalBackingAllocation(size, this);
}

size_t HeapFinalBackingResource::allocationCount() const { return static_cast<size_t>(m_impl->stats->allocations); }

size_t HeapFinalBackingResource::commitCount() const { return static_cast<size_t>(m_impl->stats->commits); }

size_t HeapFinalBackingResource::rollbackCount() const { return static_cast<size_t>(m_impl->stats->rollbacks); }

} // namespace ky
