// A static packed Hilbert R-tree over item boxes: built once from n boxes,
// queried by a closed box, answering item ids in ascending order.
//
// Why this structure: the boxes are known all at once and never change, so a
// tree packed bottom-up (items in the order of the Hilbert index of their
// centres, every node full but the last of its level) is built by one sort and
// a few linear passes, has no pointers at all (a node's children are the next
// nodeSize entries of the level below) and keeps its sizes computable from the
// item count alone. The items are sorted by counting them into the cells of a
// coarse grid taken along the curve, 8 to 32 items to a cell on average, and
// only crowded cells are sorted further by the full 32-bit key: linear time on
// spread-out data, and fewer passes over memory than a radix sort.
//
// Layout: the levels lie back to back, the leaves (one box per item, or only
// its point where every item is a point, in key order, beside them the item
// ids) first and the root last. Entry j of level
// k > 0 is the union of entries j * nodeSize .. j * nodeSize + nodeSize - 1 of
// level k - 1 (fewer at a level's end), so all items under it are the leaves
// from j * nodeSize^k on.
//
// The tree owns its arrays (standard containers: copies and moves are plain).
// Searching changes nothing in the tree; concurrent searches need their own
// Scratch.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "detail/LargePages.h"

namespace ky {
namespace detail {

// The closed box [minx, maxx] x [miny, maxy]. Empty when min > max on an axis
// or a coordinate is NaN: an empty box meets nothing. A box of zero width or
// height (a point, a segment) is not empty.
struct RTreeBox {
    double minx;
    double miny;
    double maxx;
    double maxy;

    bool empty() const { return !(minx <= maxx && miny <= maxy); }
    // Closed intervals, as aabbox_t::intersects: boxes that only touch meet.
    bool intersects(const RTreeBox& o) const {
        return maxx >= o.minx && o.maxx >= minx && maxy >= o.miny && o.maxy >= miny;
    }
    bool contains(const RTreeBox& o) const {
        return minx <= o.minx && o.maxx <= maxx && miny <= o.miny && o.maxy <= maxy;
    }
};

// The grid that orders the items: 2^16 x 2^16 cells over the extent of the
// centres of the non-empty boxes, a box's key being its centre's cell along
// the Hilbert curve; and coarse cells, the first bits of the key, one for
// every 8 to 32 items, that the items are counted into.
class HilbertGrid {
public:
    // Boxes are handled in blocks of at most this many.
    static const std::uint32_t kBlock = 256;

    // Every box is added, then the grid is finished, then keys are asked for.
    void add(const RTreeBox* boxes, std::uint32_t count);
    void finish();

    // Non-empty boxes added.
    std::uint32_t items() const { return m_items; }
    // Whether every non-empty box added is a point (no width, no height).
    bool allPoints() const { return m_allPoints; }
    std::uint32_t coarseCells() const { return std::uint32_t(1) << m_cellBits; }
    // out[k] is the coarse cell of boxes[k], or coarseCells() for an empty
    // box, and that cell's entry of `counts` goes up by one.
    void coarseCells(const RTreeBox* boxes, std::uint32_t count, std::uint32_t* out, std::uint32_t* counts) const;
    // The full 32-bit key of a non-empty box.
    std::uint32_t key(const RTreeBox& b) const;

private:
    std::uint32_t m_items = 0;
    bool m_allPoints = true;
    double m_lo[2] = {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()};
    double m_hi[2] = {-std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
    double m_scale[2] = {0, 0};
    unsigned m_cellBits = 0;
    // Two shifts, so that no shift is by 32 bits when there is one cell.
    unsigned m_shift = 16;
    unsigned m_shift2 = 16;
};

class PackedRTree {
public:
    static const std::uint32_t kDefaultNodeSize = 16;

    // Entries per level for `items` indexed items, leaves first and the root
    // (a single entry) last; no level for no items.
    static std::vector<std::uint64_t> levelSizes(std::uint64_t items, std::uint32_t nodeSize);
    // Boxes the tree stores: the sum of the level sizes.
    static std::uint64_t boxCount(std::uint64_t items, std::uint32_t nodeSize);
    // Bytes of the tree's arrays: a box per entry and a 32-bit id per item;
    // with `pointLeaves` (every item a point) the leaves hold only a point,
    // half a box.
    static std::uint64_t byteSize(std::uint64_t items, std::uint32_t nodeSize, bool pointLeaves = false);

    // The tree of no items.
    PackedRTree() = default;

    // Indexes boxes[0 .. n - 1] as the items 0 .. n - 1. Empty boxes are left
    // out: they could never be found. nodeSize below 2 counts as 2.
    PackedRTree(const RTreeBox* boxes, std::uint32_t n, std::uint32_t nodeSize = kDefaultNodeSize)
        : PackedRTree(n, [boxes](std::uint32_t i) { return boxes[i]; }, nodeSize) {}

    // The same with item i's box given by boxOf(i), asked for three times per
    // item (and once more for some), in no particular order: for boxes that
    // are cheaper to compute again than to keep.
    template <typename BoxOf>
    PackedRTree(std::uint32_t n, BoxOf&& boxOf, std::uint32_t nodeSize = kDefaultNodeSize);

    // Items indexed: the non-empty boxes.
    std::uint32_t itemCount() const { return static_cast<std::uint32_t>(m_ids.size()); }
    std::uint32_t nodeSize() const { return m_nodeSize; }
    bool pointLeaves() const { return m_pointLeaves; }
    std::uint64_t byteSize() const { return byteSize(m_ids.size(), m_nodeSize, m_pointLeaves); }

    // Working memory of search, kept by the caller from one search to the next.
    struct Scratch {
        std::vector<std::uint64_t> stack;
        std::vector<std::uint32_t> sort;
    };

    // Sets `out` to the ids of the items whose box meets `query`, closed
    // intervals, in ascending order; to nothing for an empty query.
    void search(const RTreeBox& query, std::vector<std::uint32_t>& out, Scratch& scratch) const;

private:
    struct LeafPoint {
        double x;
        double y;
    };

    // The steps of a build between the passes over the boxes.
    template <typename BoxOf, typename Use>
    static void inBlocks(std::uint32_t n, BoxOf& boxOf, Use&& use);
    void placeInCells(const HilbertGrid& grid, std::uint32_t n);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> crowdedCells() const;
    void allocateLevels();
    void buildUpperLevels();

    // Level k > 0 of the nodes.
    const RTreeBox* nodes(std::uint32_t k) const { return m_nodes.data() + (m_levelBegin[k] - m_levelBegin[1]); }
    std::uint64_t levelSize(std::uint32_t k) const { return m_levelBegin[k + 1] - m_levelBegin[k]; }
    void searchLeaves(const RTreeBox& query, std::uint64_t first, std::uint64_t end,
                      std::vector<std::uint32_t>& out) const;
    void appendItemsUnder(std::uint32_t level, std::uint64_t entry, std::vector<std::uint32_t>& out) const;

    std::uint32_t m_nodeSize = kDefaultNodeSize;
    bool m_pointLeaves = false;
    // Level k's entries are m_levelBegin[k] .. m_levelBegin[k + 1] - 1 in one
    // numbering of all entries: the leaves, then m_nodes.
    std::vector<std::uint64_t> m_levelBegin;
    // The leaves: boxes, or only points where every item is one.
    UninitialisedVector<RTreeBox> m_leaves;
    UninitialisedVector<LeafPoint> m_points;
    UninitialisedVector<RTreeBox> m_nodes;
    UninitialisedVector<std::uint32_t> m_ids;
    // While building: each item's coarse cell, then where each cell's items go.
    UninitialisedVector<std::uint32_t> m_cellOf;
    std::vector<std::uint32_t> m_cellStart;
};

template <typename BoxOf, typename Use>
void PackedRTree::inBlocks(std::uint32_t n, BoxOf& boxOf, Use&& use) {
    RTreeBox block[HilbertGrid::kBlock];
    for (std::uint32_t first = 0; first < n; first += HilbertGrid::kBlock) {
        const std::uint32_t count = n - first < HilbertGrid::kBlock ? n - first : HilbertGrid::kBlock;
        for (std::uint32_t k = 0; k < count; ++k) block[k] = boxOf(first + k);
        use(block, first, count);
    }
}

template <typename BoxOf>
PackedRTree::PackedRTree(std::uint32_t n, BoxOf&& boxOf, std::uint32_t nodeSize)
    : m_nodeSize(nodeSize < 2 ? 2 : nodeSize) {
    HilbertGrid grid;
    inBlocks(n, boxOf, [&grid](const RTreeBox* b, std::uint32_t, std::uint32_t count) { grid.add(b, count); });
    grid.finish();
    if (grid.items() == 0) return;
    m_pointLeaves = grid.allPoints();
    // Each item's coarse cell, counted; then the ids into their cells' places,
    // in id order within a cell.
    m_cellOf.resize(n);
    preferLargePages(m_cellOf.data(), sizeof(std::uint32_t) * n);
    m_cellStart.assign(static_cast<size_t>(grid.coarseCells()) + 1, 0);
    inBlocks(n, boxOf, [this, &grid](const RTreeBox* b, std::uint32_t first, std::uint32_t count) {
        grid.coarseCells(b, count, m_cellOf.data() + first, m_cellStart.data());
    });
    placeInCells(grid, n);
    // Crowded cells (clustered data) sorted by the full key, so that their
    // leaves stay small.
    std::vector<std::uint64_t> keyed;
    for (const std::pair<std::uint32_t, std::uint32_t>& cell : crowdedCells()) {
        keyed.clear();
        for (std::uint32_t j = cell.first; j < cell.second; ++j)
            keyed.push_back(static_cast<std::uint64_t>(grid.key(boxOf(m_ids[j]))) << 32 | m_ids[j]);
        std::sort(keyed.begin(), keyed.end());
        for (std::uint32_t j = cell.first; j < cell.second; ++j)
            m_ids[j] = static_cast<std::uint32_t>(keyed[j - cell.first]);
    }
    // The leaves in that order, written front to back (which costs less than
    // scattering them), and the level above them on the way.
    allocateLevels();
    const std::uint32_t items = grid.items();
    RTreeBox* parent = m_nodes.data();
    for (std::uint32_t c = 0; c < items; c += m_nodeSize) {
        const std::uint32_t end = items - c < m_nodeSize ? items : c + m_nodeSize;
        RTreeBox u = boxOf(m_ids[c]);
        for (std::uint32_t x = c; x < end; ++x) {
            const RTreeBox b = x == c ? u : boxOf(m_ids[x]);
            if (m_pointLeaves)
                m_points[x] = LeafPoint{b.minx, b.miny};
            else
                m_leaves[x] = b;
            u.minx = b.minx < u.minx ? b.minx : u.minx;
            u.miny = b.miny < u.miny ? b.miny : u.miny;
            u.maxx = b.maxx > u.maxx ? b.maxx : u.maxx;
            u.maxy = b.maxy > u.maxy ? b.maxy : u.maxy;
        }
        if (items > 1) *parent++ = u;
    }
    buildUpperLevels();
}

// Index of the cell (x, y), both below 2^16, along the Hilbert curve of order
// 16 that starts at (0, 0): consecutive indexes are neighbouring cells.
std::uint32_t hilbertIndex(std::uint32_t x, std::uint32_t y);

// Sorts ascending (a stable radix sort; `spare` is working memory and ends with
// unspecified contents).
void sortIds(std::vector<std::uint32_t>& ids, std::vector<std::uint32_t>& spare);

} // namespace detail
} // namespace ky
