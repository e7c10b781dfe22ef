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

// Stable radix sort by the 32-bit key (x >> shift), least significant digit
// first, in digits of 11, 11 and 10 bits; a digit shared by every element
// costs no pass.
template <typename T>
void radixSort(std::vector<T>& v, std::vector<T>& spare, unsigned shift) {
    const size_t n = v.size();
    if (n < 2) return;
    static const unsigned kDigitShift[3] = {0, 11, 22};
    u32 counts[3][2048];
    std::memset(counts, 0, sizeof counts);
    for (const T& x : v) {
        const u32 k = static_cast<u32>(x >> shift);
        ++counts[0][k & 0x7FF];
        ++counts[1][(k >> 11) & 0x7FF];
        ++counts[2][k >> 22];
    }
    spare.resize(n);
    T* src = v.data();
    T* dst = spare.data();
    const u32 firstKey = static_cast<u32>(v[0] >> shift);
    for (int d = 0; d < 3; ++d) {
        u32* offset = counts[d];
        const unsigned s = kDigitShift[d];
        if (offset[(firstKey >> s) & 0x7FF] == n) continue;
        u32 sum = 0;
        for (u32& c : counts[d]) {
            const u32 here = c;
            c = sum;
            sum += here;
        }
        for (size_t i = 0; i < n; ++i) {
            const T x = src[i];
            dst[offset[(static_cast<u32>(x >> shift) >> s) & 0x7FF]++] = x;
        }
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

// Maps one coordinate of a centre onto the 2^16 cells of the grid over the
// centres' extent. Infinite and NaN centres land on an edge cell: the key only
// orders the items, it decides nothing about what a search finds. Halves are
// taken first so that no difference overflows.
class GridAxis {
public:
    GridAxis(double lo, double hi) : m_lo(lo * 0.5) {
        const double width = hi * 0.5 - lo * 0.5;
        m_scale = width > 0 ? 65535.0 / width : 0.0;
    }
    u32 operator()(double centre) const {
        const double t = (centre * 0.5 - m_lo) * m_scale;
        if (!(t > 0.0)) return 0;
        if (t >= 65535.0) return 65535;
        return static_cast<u32>(t);
    }

private:
    double m_lo;
    double m_scale;
};

double centre(double lo, double hi) { return lo * 0.5 + hi * 0.5; }

void widen(RTreeBox& u, const RTreeBox& b) {
    u.minx = b.minx < u.minx ? b.minx : u.minx;
    u.miny = b.miny < u.miny ? b.miny : u.miny;
    u.maxx = b.maxx > u.maxx ? b.maxx : u.maxx;
    u.maxy = b.maxy > u.maxy ? b.maxy : u.maxy;
}

// A search's pending entry: its level in the top byte, its index below.
const unsigned kLevelShift = 56;
const u64 kEntryMask = (u64(1) << kLevelShift) - 1;

} // namespace

u32 hilbertIndex(u32 x, u32 y) {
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

void sortIds(std::vector<u32>& ids, std::vector<u32>& spare) {
    // Below a few hundred ids the radix sort's counting tables cost more than
    // comparing.
    if (ids.size() <= 256)
        std::sort(ids.begin(), ids.end());
    else
        radixSort(ids, spare, 0);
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

u64 PackedRTree::byteSize(u64 items, u32 nodeSize) {
    return boxCount(items, nodeSize) * sizeof(RTreeBox) + items * sizeof(u32);
}

PackedRTree::PackedRTree(const RTreeBox* boxes, u32 n, u32 nodeSize) : m_nodeSize(nodeSize < 2 ? 2 : nodeSize) {
    // The extent of the finite centres spans the grid of the keys.
    const double inf = std::numeric_limits<double>::infinity();
    double lox = inf, loy = inf, hix = -inf, hiy = -inf;
    u32 items = 0;
    for (u32 i = 0; i < n; ++i) {
        const RTreeBox& b = boxes[i];
        if (b.empty()) continue;
        ++items;
        const double cx = centre(b.minx, b.maxx), cy = centre(b.miny, b.maxy);
        if (std::isfinite(cx)) {
            lox = cx < lox ? cx : lox;
            hix = cx > hix ? cx : hix;
        }
        if (std::isfinite(cy)) {
            loy = cy < loy ? cy : loy;
            hiy = cy > hiy ? cy : hiy;
        }
    }
    if (items == 0) return;

    // Items in the order of their keys; the stable sort keeps equal keys in
    // item order, so a build is deterministic.
    const GridAxis gx(lox, hix), gy(loy, hiy);
    std::vector<u64> keyed;
    keyed.reserve(items);
    for (u32 i = 0; i < n; ++i) {
        const RTreeBox& b = boxes[i];
        if (b.empty()) continue;
        const u32 key = hilbertIndex(gx(centre(b.minx, b.maxx)), gy(centre(b.miny, b.maxy)));
        keyed.push_back(static_cast<u64>(key) << 32 | i);
    }
    {
        std::vector<u64> spare;
        radixSort(keyed, spare, 32);
    }

    const std::vector<u64> sizes = levelSizes(items, m_nodeSize);
    m_levelBegin.assign(1, 0);
    for (u64 s : sizes) m_levelBegin.push_back(m_levelBegin.back() + s);
    m_boxes.resize(static_cast<size_t>(m_levelBegin.back()));
    m_ids.resize(items);
    for (u32 i = 0; i < items; ++i) {
        const u32 id = static_cast<u32>(keyed[i]);
        m_ids[i] = id;
        m_boxes[i] = boxes[id];
    }
    for (size_t k = 1; k < sizes.size(); ++k) {
        const u64 childEnd = m_levelBegin[k];
        u64 at = m_levelBegin[k];
        for (u64 c = m_levelBegin[k - 1]; c < childEnd; c += m_nodeSize, ++at) {
            const u64 end = std::min<u64>(c + m_nodeSize, childEnd);
            RTreeBox u = m_boxes[c];
            for (u64 x = c + 1; x < end; ++x) widen(u, m_boxes[x]);
            m_boxes[at] = u;
        }
    }
}

void PackedRTree::appendItemsUnder(u32 level, u64 entry, std::vector<u32>& out) const {
    u64 span = 1;
    for (u32 k = 0; k < level; ++k) span *= m_nodeSize;
    const u64 first = entry * span;
    const u64 end = std::min<u64>(first + span, m_ids.size());
    out.insert(out.end(), m_ids.begin() + static_cast<std::ptrdiff_t>(first),
               m_ids.begin() + static_cast<std::ptrdiff_t>(end));
}

void PackedRTree::search(const RTreeBox& query, std::vector<u32>& out, Scratch& scratch) const {
    out.clear();
    if (m_ids.empty() || query.empty()) return;
    const u32 top = static_cast<u32>(m_levelBegin.size() - 2);
    const RTreeBox& root = m_boxes[m_levelBegin[top]];
    if (!root.intersects(query)) return;
    std::vector<u64>& stack = scratch.stack;
    stack.clear();
    if (top == 0 || query.contains(root))
        appendItemsUnder(top, 0, out);
    else
        stack.push_back(static_cast<u64>(top) << kLevelShift);
    // Each pending entry meets the query but is not inside it: its children
    // are tested; those inside the query give all their items at once.
    while (!stack.empty()) {
        const u64 pending = stack.back();
        stack.pop_back();
        const u32 level = static_cast<u32>(pending >> kLevelShift) - 1;
        const u64 first = (pending & kEntryMask) * m_nodeSize;
        const u64 end = std::min<u64>(first + m_nodeSize, m_levelBegin[level + 1] - m_levelBegin[level]);
        const RTreeBox* children = m_boxes.data() + m_levelBegin[level];
        if (level == 0) {
            for (u64 c = first; c < end; ++c) {
                if (children[c].intersects(query)) out.push_back(m_ids[c]);
            }
            continue;
        }
        for (u64 c = first; c < end; ++c) {
            if (!children[c].intersects(query)) continue;
            if (query.contains(children[c]))
                appendItemsUnder(level, c, out);
            else
                stack.push_back(static_cast<u64>(level) << kLevelShift | c);
        }
    }
    sortIds(out, scratch.sort);
}

} // namespace detail
} // namespace ky
