// The geometry section being built (GeometryStore, NorlVectorDbLayerBuildImpl.h):
// blocks that never move, small ones first, huge pages for the large ones.
#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "NorlVectorDbLayerBuildImpl.h"

namespace ky {

namespace {

// Geometry blocks: small ones first (a layer of a few features stays small),
// doubling up to the large size, which is a huge page where the system has
// them. A large layer faults its geometry in one huge page at a time instead
// of one small page at a time, which costs more than encoding the vertices.
const size_t kFirstBlock = size_t{16} * 1024;
const size_t kLargeBlock = size_t{2} * 1024 * 1024;
// From this size on a chunk that does not fit the shared block's room gets a
// block of its own (see GeometryStore).
const size_t kLargeChunk = kLargeBlock / 4;

// A kLargeBlock-aligned mapping of `size` bytes (a multiple of kLargeBlock)
// asking for huge pages, or null (the caller falls back to new[]).
u8* mapBlock(size_t size) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    // Map a huge page more than asked and cut it down to the aligned part.
    const size_t mapped = size + kLargeBlock;
    void* p = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(p);
    const std::uintptr_t aligned = (at + kLargeBlock - 1) & ~static_cast<std::uintptr_t>(kLargeBlock - 1);
    if (aligned > at) ::munmap(p, aligned - at);
    if (aligned + size < at + mapped) ::munmap(reinterpret_cast<void*>(aligned + size), at + mapped - aligned - size);
    ::madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
    return reinterpret_cast<u8*>(aligned);
#else
    (void)size;
    return nullptr;
#endif
}

void unmapBlock(u8* p, size_t size) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    ::munmap(p, size);
#else
    (void)p;
    (void)size;
#endif
}

// A block of its own for a chunk, or a run of chunks, of `n` bytes: mapped
// in huge pages from two of them on (the library owns it, so it may ask),
// where the page faults of fresh small pages would cost more than the
// encoding; else from new[].
GeometryStore::Block ownBlock(size_t n) {
    if (n >= 2 * kLargeBlock) {
        const size_t size = (n + kLargeBlock - 1) & ~(kLargeBlock - 1);
        if (u8* data = mapBlock(size)) return GeometryStore::Block{data, size, true};
    }
    return GeometryStore::Block{new u8[n], n, false};
}

} // namespace

GeometryStore::~GeometryStore() {
    for (const Block& b : m_blocks) release(b);
    if (m_spare.data) release(m_spare);
}

void GeometryStore::release(const Block& b) {
    if (b.mapped)
        unmapBlock(b.data, b.capacity);
    else
        delete[] b.data;
}

u8* GeometryStore::pendingSlow(size_t n) {
    // Room for the entries commit() adds, so that it never allocates.
    if (m_pieces.size() == m_pieces.capacity()) m_pieces.reserve(2 * m_pieces.size() + 8);
    if (m_blocks.size() + 1 >= m_blocks.capacity()) m_blocks.reserve(2 * m_blocks.size() + 8);
    m_pending = 0;
    if (n <= m_room) {
        m_pendingSeparate = false;
    } else if (n >= kLargeChunk) {
        if (m_spare.capacity < n) {
            const Block b = ownBlock(n);
            if (m_spare.data) release(m_spare);
            m_spare = b;
        }
        m_pendingSeparate = true;
    } else {
        addBlock(n);
        m_pendingSeparate = false;
    }
    m_pending = n;
    return m_pendingSeparate ? m_spare.data : m_tail;
}

void GeometryStore::commitSlow() {
    if (!m_pending) return;
    if (m_pendingSeparate) {
        m_blocks.push_back(m_spare);
        m_pieces.push_back(Piece{m_spare.data, m_pending});
        m_lastChunk = m_spare.data;
        m_spare = Block{nullptr, 0, false};
        m_tailPieceOpen = false;
    } else {
        if (m_tailPieceOpen)
            m_pieces.back().used += m_pending;
        else
            m_pieces.push_back(Piece{m_tail, m_pending});
        m_tailPieceOpen = true;
        m_lastChunk = m_tail;
        m_tail += m_pending;
        m_room -= m_pending;
    }
    m_lastSize = m_pending;
    m_size += m_pending;
    m_pending = 0;
}

void GeometryStore::commitRun(size_t lastChunkSize) {
    if (!m_pending) return;
    const size_t run = m_pending;
    commit();
    m_lastChunk += run - lastChunkSize;
    m_lastSize = lastChunkSize;
}

void GeometryStore::copyTail(size_t from, std::vector<u8>& out) const {
    out.clear();
    if (from >= m_size) return;
    out.reserve(m_size - from);
    size_t at = 0;
    for (const Piece& p : m_pieces) {
        if (at + p.used > from) {
            const size_t skip = from > at ? from - at : 0;
            out.insert(out.end(), p.data + skip, p.data + p.used);
        }
        at += p.used;
    }
}

void GeometryStore::cut(size_t bytes) {
    m_pending = 0;
    if (bytes >= m_size) return;
    size_t at = 0, keep = 0;
    for (; keep < m_pieces.size() && at + m_pieces[keep].used <= bytes; ++keep) at += m_pieces[keep].used;
    if (keep < m_pieces.size() && bytes > at) m_pieces[keep++].used = bytes - at;
    m_pieces.resize(keep);
    m_size = bytes;
    m_lastChunk = nullptr;
    m_lastSize = 0;
    // The room after the last kept piece is used again when that piece lies
    // in the shared block; the blocks of the dropped pieces stay allocated
    // until the store goes.
    const Piece* last = m_pieces.empty() ? nullptr : &m_pieces.back();
    m_tailPieceOpen = last && last->data >= m_sharedData && last->data < m_sharedData + m_sharedCapacity;
    if (m_tailPieceOpen) {
        m_tail = last->data + last->used;
        m_room = static_cast<size_t>(m_sharedData + m_sharedCapacity - m_tail);
    }
}

void GeometryStore::addBlock(size_t n) {
    size_t capacity = m_sharedCapacity == 0 ? kFirstBlock : 2 * m_sharedCapacity;
    if (capacity > kLargeBlock) capacity = kLargeBlock;
    if (capacity < n) capacity = n;
    Block b{nullptr, capacity, false};
    if (capacity == kLargeBlock) b.data = mapBlock(kLargeBlock);
    if (b.data)
        b.mapped = true;
    else
        b.data = new u8[capacity];
    m_blocks.push_back(b); // room reserved by pending()
    m_sharedData = m_tail = b.data;
    m_sharedCapacity = m_room = capacity;
    m_tailPieceOpen = false;
}

} // namespace ky
