#include "detail/PackedRTree.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace ky {
namespace detail {

namespace {

typedef std::uint32_t u32;
typedef std::uint64_t u64;

// Stable radix sort, least significant digit first, in digits of 11, 11 and
// 10 bits; a digit shared by every value costs no pass.
void radixSort(std::vector<u32>& v, std::vector<u32>& spare) {
    const size_t n = v.size();
    static const unsigned kDigitShift[3] = {0, 11, 22};
    u32 counts[3][2048];
    std::memset(counts, 0, sizeof counts);
    for (const u32 k : v) {
        ++counts[0][k & 0x7FF];
        ++counts[1][(k >> 11) & 0x7FF];
        ++counts[2][k >> 22];
    }
    spare.resize(n);
    u32* src = v.data();
    u32* dst = spare.data();
    for (int d = 0; d < 3; ++d) {
        u32* offset = counts[d];
        const unsigned s = kDigitShift[d];
        if (offset[(v[0] >> s) & 0x7FF] == n) continue;
        u32 sum = 0;
        for (u32& c : counts[d]) {
            const u32 here = c;
            c = sum;
            sum += here;
        }
        for (size_t i = 0; i < n; ++i) dst[offset[(src[i] >> s) & 0x7FF]++] = src[i];
        std::swap(src, dst);
    }
    if (src != v.data()) v.swap(spare);
}

// Spreads the low 16 bits of x to the even bits.
u32 interleave(u32 x) {
    x = (x | (x << 8)) & 0x00FF00FFu;
    x = (x | (x << 4)) & 0x0F0F0F0Fu;
    x = (x | (x << 2)) & 0x33333333u;
    x = (x | (x << 1)) & 0x55555555u;
    return x;
}

double centre(double lo, double hi) { return lo * 0.5 + hi * 0.5; }

// A coordinate of a centre on the 2^16 cells of an axis. Infinite and NaN
// centres land on an edge cell: the key only orders the items, it decides
// nothing about what a search finds. Halves are taken first so that no
// difference overflows.
std::uint32_t gridCell(double centre, double lo, double scale) {
    double t = (centre * 0.5 - lo * 0.5) * scale;
    t = t > 0.0 ? t : 0.0;
    t = t < 65535.0 ? t : 65535.0;
    return static_cast<std::uint32_t>(static_cast<std::int32_t>(t));
}

void widen(RTreeBox& u, const RTreeBox& b) {
    u.minx = b.minx < u.minx ? b.minx : u.minx;
    u.miny = b.miny < u.miny ? b.miny : u.miny;
    u.maxx = b.maxx > u.maxx ? b.maxx : u.maxx;
    u.maxy = b.maxy > u.maxy ? b.maxy : u.maxy;
}

// A search's pending entry: its level in the top byte, its index below.
const unsigned kLevelShift = 56;
const u64 kEntryMask = (u64(1) << kLevelShift) - 1;

inline u32 hilbert(u32 x, u32 y) {
    // The bit-parallel form of the curve's state machine: four masks carry
    // the orientation of every level at once, refined in rounds of 1, 2, 4
    // and 8 bits, and the index bits follow from them.
    u32 a = x ^ y;
    u32 b = 0xFFFF ^ a;
    u32 c = 0xFFFF ^ (x | y);
    u32 d = x & (y ^ 0xFFFF);

    u32 A = a | (b >> 1);
    u32 B = (a >> 1) ^ a;
    u32 C = ((c >> 1) ^ (b & (d >> 1))) ^ c;
    u32 D = ((a & (c >> 1)) ^ (d >> 1)) ^ d;

    a = A;
    b = B;
    c = C;
    d = D;
    A = (a & (a >> 2)) ^ (b & (b >> 2));
    B = (a & (b >> 2)) ^ (b & ((a ^ b) >> 2));
    C ^= (a & (c >> 2)) ^ (b & (d >> 2));
    D ^= (b & (c >> 2)) ^ ((a ^ b) & (d >> 2));

    a = A;
    b = B;
    c = C;
    d = D;
    A = (a & (a >> 4)) ^ (b & (b >> 4));
    B = (a & (b >> 4)) ^ (b & ((a ^ b) >> 4));
    C ^= (a & (c >> 4)) ^ (b & (d >> 4));
    D ^= (b & (c >> 4)) ^ ((a ^ b) & (d >> 4));

    a = A;
    b = B;
    c = C;
    d = D;
    C ^= (a & (c >> 8)) ^ (b & (d >> 8));
    D ^= (b & (c >> 8)) ^ ((a ^ b) & (d >> 8));

    a = C ^ (C >> 1);
    b = D ^ (D >> 1);
    const u32 i0 = x ^ y;
    const u32 i1 = b | (0xFFFF ^ (i0 | a));
    return (interleave(i1) << 1) | interleave(i0);
}

} // namespace

u32 hilbertIndex(u32 x, u32 y) { return hilbert(x, y); }

void sortIds(std::vector<u32>& ids, std::vector<u32>& spare) {
    // Below a few hundred ids the radix sort's counting tables cost more than
    // comparing.
    if (ids.size() <= 256)
        std::sort(ids.begin(), ids.end());
    else
        radixSort(ids, spare);
}

std::vector<u64> PackedRTree::levelSizes(u64 items, u32 nodeSize) {
    const u64 fanout = nodeSize < 2 ? 2 : nodeSize;
    std::vector<u64> sizes;
    if (items == 0) return sizes;
    sizes.push_back(items);
    while (sizes.back() > 1) sizes.push_back((sizes.back() + fanout - 1) / fanout);
    return sizes;
}

u64 PackedRTree::boxCount(u64 items, u32 nodeSize) {
    u64 total = 0;
    for (u64 s : levelSizes(items, nodeSize)) total += s;
    return total;
}

u64 PackedRTree::byteSize(u64 items, u32 nodeSize, bool pointLeaves) {
    const u64 leafBytes = pointLeaves ? sizeof(RTreeBox) / 2 : sizeof(RTreeBox);
    return (boxCount(items, nodeSize) - items) * sizeof(RTreeBox) + items * (leafBytes + sizeof(u32));
}

void HilbertGrid::add(const RTreeBox* boxes, u32 count) {
    // Without branches, so that the compiler can take several boxes at once:
    // a centre counts where its box is not empty and it is finite (c - c is
    // NaN for an infinite or NaN c).
    double lox = m_lo[0], loy = m_lo[1], hix = m_hi[0], hiy = m_hi[1];
    u32 items = 0, boxes2d = 0;
    for (u32 k = 0; k < count; ++k) {
        const RTreeBox& b = boxes[k];
        const bool filled = b.minx <= b.maxx && b.miny <= b.maxy;
        const double cx = centre(b.minx, b.maxx), cy = centre(b.miny, b.maxy);
        const bool useX = filled && cx - cx == 0.0, useY = filled && cy - cy == 0.0;
        lox = useX && cx < lox ? cx : lox;
        hix = useX && cx > hix ? cx : hix;
        loy = useY && cy < loy ? cy : loy;
        hiy = useY && cy > hiy ? cy : hiy;
        items += filled;
        boxes2d += filled && (b.minx != b.maxx || b.miny != b.maxy);
    }
    m_lo[0] = lox;
    m_lo[1] = loy;
    m_hi[0] = hix;
    m_hi[1] = hiy;
    m_items += items;
    m_allPoints = m_allPoints && boxes2d == 0;
}

void HilbertGrid::finish() {
    for (int axis = 0; axis < 2; ++axis) {
        const double width = m_hi[axis] * 0.5 - m_lo[axis] * 0.5;
        m_scale[axis] = width > 0 ? 65535.0 / width : 0.0;
    }
    // 4^k coarse cells, k up to 10, one for every 8 to 32 items: the counts
    // stay within a few megabytes and most cells hold a leaf's worth or less.
    m_cellBits = 0;
    while (m_cellBits < 20 && (std::uint64_t(1) << (m_cellBits + 2)) * 8 <= m_items) m_cellBits += 2;
    m_shift = (32 - m_cellBits) / 2;
    m_shift2 = 32 - m_cellBits - m_shift;
}

void HilbertGrid::coarseCells(const RTreeBox* boxes, u32 count, u32* out, u32* counts) const {
    // Loops over arrays without branches, so that the compiler can key
    // several boxes at once; the members are copied to locals, which the
    // stores into `out` cannot change.
    u32 gx[kBlock], gy[kBlock];
    const double lox = m_lo[0], loy = m_lo[1], scalex = m_scale[0], scaley = m_scale[1];
    for (u32 k = 0; k < count; ++k) {
        gx[k] = gridCell(centre(boxes[k].minx, boxes[k].maxx), lox, scalex);
        gy[k] = gridCell(centre(boxes[k].miny, boxes[k].maxy), loy, scaley);
    }
    const unsigned shift = m_shift, shift2 = m_shift2;
    const u32 emptyCell = coarseCells();
    for (u32 k = 0; k < count; ++k) out[k] = hilbert(gx[k], gy[k]) >> shift >> shift2;
    for (u32 k = 0; k < count; ++k) out[k] = boxes[k].empty() ? emptyCell : out[k];
    for (u32 k = 0; k < count; ++k) ++counts[out[k]];
}

u32 HilbertGrid::key(const RTreeBox& b) const {
    return hilbert(gridCell(centre(b.minx, b.maxx), m_lo[0], m_scale[0]),
                   gridCell(centre(b.miny, b.maxy), m_lo[1], m_scale[1]));
}

// Turns the cells' counts into where their items begin and puts the ids in
// their cells' places, in id order within a cell; m_cellStart then holds where
// each cell ends. The extra cell of the empty boxes comes last and is never
// placed.
void PackedRTree::placeInCells(const HilbertGrid& grid, u32 n) {
    u32 sum = 0;
    for (u32& c : m_cellStart) {
        const u32 here = c;
        c = sum;
        sum += here;
    }
    m_ids.resize(grid.items());
    preferLargePages(m_ids.data(), sizeof(u32) * grid.items());
    const u32 empty = grid.coarseCells();
    for (u32 i = 0; i < n; ++i) {
        const u32 cell = m_cellOf[i];
        if (cell != empty) m_ids[m_cellStart[cell]++] = i;
    }
    UninitialisedVector<u32>().swap(m_cellOf);
}

// The ranges of leaves of the cells that hold more than a few leaves' worth of
// items.
std::vector<std::pair<u32, u32>> PackedRTree::crowdedCells() const {
    std::vector<std::pair<u32, u32>> ranges;
    const u32 crowded = 4 * m_nodeSize;
    u32 begin = 0;
    for (size_t c = 0; c + 1 < m_cellStart.size(); ++c) {
        const u32 end = m_cellStart[c];
        if (end - begin > crowded) ranges.emplace_back(begin, end);
        begin = end;
    }
    return ranges;
}

// Room for every level: the leaves and the nodes above them.
void PackedRTree::allocateLevels() {
    std::vector<u32>().swap(m_cellStart);
    const std::vector<u64> sizes = levelSizes(m_ids.size(), m_nodeSize);
    m_levelBegin.assign(1, 0);
    for (u64 s : sizes) m_levelBegin.push_back(m_levelBegin.back() + s);
    if (m_pointLeaves) {
        m_points.resize(m_ids.size());
        preferLargePages(m_points.data(), sizeof(LeafPoint) * m_points.size());
    } else {
        m_leaves.resize(m_ids.size());
        preferLargePages(m_leaves.data(), sizeof(RTreeBox) * m_leaves.size());
    }
    m_nodes.resize(static_cast<size_t>(m_levelBegin.back() - m_levelBegin[1]));
}

// The levels above the first level of nodes, each entry the union of its
// children.
void PackedRTree::buildUpperLevels() {
    for (u32 k = 2; k + 1 < m_levelBegin.size(); ++k) {
        const RTreeBox* children = nodes(k - 1);
        RTreeBox* out = m_nodes.data() + (m_levelBegin[k] - m_levelBegin[1]);
        const u64 count = levelSize(k - 1);
        for (u64 c = 0; c < count; c += m_nodeSize, ++out) {
            const u64 end = std::min<u64>(c + m_nodeSize, count);
            RTreeBox u = children[c];
            for (u64 x = c + 1; x < end; ++x) widen(u, children[x]);
            *out = u;
        }
    }
}

void PackedRTree::appendItemsUnder(u32 level, u64 entry, std::vector<u32>& out) const {
    u64 span = 1;
    for (u32 k = 0; k < level; ++k) span *= m_nodeSize;
    const u64 first = entry * span;
    const u64 end = std::min<u64>(first + span, m_ids.size());
    out.insert(out.end(), m_ids.data() + first, m_ids.data() + end);
}

void PackedRTree::searchLeaves(const RTreeBox& q, u64 first, u64 end, std::vector<u32>& out) const {
    if (m_pointLeaves) {
        const LeafPoint* p = m_points.data();
        for (u64 c = first; c < end; ++c) {
            if (q.minx <= p[c].x && p[c].x <= q.maxx && q.miny <= p[c].y && p[c].y <= q.maxy) out.push_back(m_ids[c]);
        }
    } else {
        const RTreeBox* b = m_leaves.data();
        for (u64 c = first; c < end; ++c) {
            if (b[c].intersects(q)) out.push_back(m_ids[c]);
        }
    }
}

void PackedRTree::search(const RTreeBox& query, std::vector<u32>& out, Scratch& scratch) const {
    out.clear();
    if (m_ids.empty() || query.empty()) return;
    const u32 top = static_cast<u32>(m_levelBegin.size() - 2);
    if (top == 0) {
        searchLeaves(query, 0, 1, out);
        return;
    }
    const RTreeBox& root = nodes(top)[0];
    if (!root.intersects(query)) return;
    std::vector<u64>& stack = scratch.stack;
    stack.clear();
    if (query.contains(root))
        appendItemsUnder(top, 0, out);
    else
        stack.push_back(static_cast<u64>(top) << kLevelShift);
    // Each pending entry meets the query but is not inside it: its children
    // are tested; those inside the query give all their items at once.
    while (!stack.empty()) {
        const u64 pending = stack.back();
        stack.pop_back();
        const u32 child = static_cast<u32>(pending >> kLevelShift) - 1;
        const u64 first = (pending & kEntryMask) * m_nodeSize;
        const u64 end = std::min<u64>(first + m_nodeSize, levelSize(child));
        if (child == 0) {
            searchLeaves(query, first, end, out);
            continue;
        }
        const RTreeBox* children = nodes(child);
        for (u64 c = first; c < end; ++c) {
            if (!children[c].intersects(query)) continue;
            if (query.contains(children[c]))
                appendItemsUnder(child, c, out);
            else
                stack.push_back(static_cast<u64>(child) << kLevelShift | c);
        }
    }
    sortIds(out, scratch.sort);
}

} // namespace detail
} // namespace ky
