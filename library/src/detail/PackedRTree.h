// A static packed Hilbert R-tree over item boxes: built once from n boxes,
// queried by a closed box, answering item ids in ascending order.
//
// Why this structure: the boxes are known all at once and never change, so a
// tree packed bottom-up (items sorted by the Hilbert index of their centres,
// every node full but the last of its level) is built by one sort and a few
// linear passes, has no pointers at all (a node's children are the next
// nodeSize entries of the level below) and keeps its sizes computable from the
// item count alone. The 32-bit Hilbert keys are sorted by a radix sort, so the
// build is linear in the item count.
//
// Layout: the levels lie back to back in one array of boxes, the leaves (one
// entry per item, in key order) first and the root last; beside the leaves, the
// item id of each. Entry j of level k > 0 is the union of entries
// j * nodeSize .. j * nodeSize + nodeSize - 1 of level k - 1 (fewer at a level's
// end), so all items under it are the leaves j * nodeSize^k onwards.
//
// The tree owns its arrays (standard containers: copies and moves are plain).
// Searching changes nothing in the tree; concurrent searches need their own
// Scratch.
#pragma once

#include <cstdint>
#include <vector>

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

class PackedRTree {
public:
    static const std::uint32_t kDefaultNodeSize = 16;

    // Entries per level for `items` indexed items, leaves first and the root
    // (a single entry) last; no level for no items.
    static std::vector<std::uint64_t> levelSizes(std::uint64_t items, std::uint32_t nodeSize);
    // Boxes the tree stores: the sum of the level sizes.
    static std::uint64_t boxCount(std::uint64_t items, std::uint32_t nodeSize);
    // Bytes of the tree's arrays: boxCount boxes and one 32-bit id per item.
    static std::uint64_t byteSize(std::uint64_t items, std::uint32_t nodeSize);

    // The tree of no items.
    PackedRTree() = default;

    // Indexes boxes[0 .. n - 1] as the items 0 .. n - 1. Empty boxes are left
    // out: they could never be found. nodeSize below 2 counts as 2.
    PackedRTree(const RTreeBox* boxes, std::uint32_t n, std::uint32_t nodeSize = kDefaultNodeSize);

    // Items indexed: the non-empty boxes.
    std::uint32_t itemCount() const { return static_cast<std::uint32_t>(m_ids.size()); }
    std::uint32_t nodeSize() const { return m_nodeSize; }
    std::uint64_t byteSize() const { return byteSize(m_ids.size(), m_nodeSize); }

    // Working memory of search, kept by the caller from one search to the next.
    struct Scratch {
        std::vector<std::uint64_t> stack;
        std::vector<std::uint32_t> sort;
    };

    // Sets `out` to the ids of the items whose box meets `query`, closed
    // intervals, in ascending order; to nothing for an empty query.
    void search(const RTreeBox& query, std::vector<std::uint32_t>& out, Scratch& scratch) const;

private:
    void appendItemsUnder(std::uint32_t level, std::uint64_t entry, std::vector<std::uint32_t>& out) const;

    std::uint32_t m_nodeSize = kDefaultNodeSize;
    // First box of each level, leaves first, and the end of the last.
    std::vector<std::uint64_t> m_levelBegin;
    std::vector<RTreeBox> m_boxes;
    std::vector<std::uint32_t> m_ids;
};

// Index of the cell (x, y), both below 2^16, along the Hilbert curve of order
// 16 that starts at (0, 0): consecutive indexes are neighbouring cells.
std::uint32_t hilbertIndex(std::uint32_t x, std::uint32_t y);

// Sorts ascending (a stable radix sort; `spare` is working memory and ends with
// unspecified contents).
void sortIds(std::vector<std::uint32_t>& ids, std::vector<std::uint32_t>& spare);

} // namespace detail
} // namespace ky
