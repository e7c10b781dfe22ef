// The spatial index alone, against a brute-force scan of its boxes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "detail/PackedRTree.h"

using ky::detail::PackedRTree;
using ky::detail::RTreeBox;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Collects ids in ascending index order and skips empty items, and an empty query finds nothing.
// The tree's search must therefore give its ids in the same ascending order, because the result is
// compared as a whole vector.
std::vector<std::uint32_t> bruteForce(const std::vector<RTreeBox>& boxes, const RTreeBox& q) {
    std::vector<std::uint32_t> ids;
    if (q.empty()) return ids;
    for (std::uint32_t i = 0; i < boxes.size(); ++i) {
        if (!boxes[i].empty() && boxes[i].intersects(q)) ids.push_back(i);
    }
    return ids;
}

// Boxes on an integer grid, so that edges coincide and touch often: points,
// segments, boxes, and now and then an empty, reversed, NaN or infinite one.
RTreeBox gridBox(std::mt19937& rng, int cells) {
    // `odd` picks one of the cases 0 to 4 in 5 draws out of 20. The other 15 leave the box as
    // drawn.
    std::uniform_int_distribution<int> at(-cells, cells), size(0, 4), odd(0, 19);
    const double x = at(rng), y = at(rng);
    // Each extent is zero when either of its two independent draws is zero, so 9 boxes in 25 are
    // flat on an axis. This makes points and segments common.
    RTreeBox b = {x, y, x + size(rng) * (size(rng) != 0), y + size(rng) * (size(rng) != 0)};
    switch (odd(rng)) {
    case 0:
        // `minx` becomes x + w and `maxx` becomes x, so after the +1 `minx` is above `maxx` even
        // when w is 0. For example, x = 3 and w = 0 give `minx` 4 and `maxx` 3.
        std::swap(b.minx, b.maxx);
        b.minx += 1; // reversed: empty
        break;
    case 1:
        b.miny = kNaN;
        break;
    case 2:
        b.maxx = kNaN;
        break;
    case 3:
        // The box is unbounded toward +x but keeps a finite `minx`.
        b.maxx = kInf;
        break;
    case 4:
        b.miny = -kInf;
        break;
    default:
        break;
    }
    return b;
}

// Query boxes of every kind the items have, and the whole plane.
std::vector<RTreeBox> queries(std::mt19937& rng, int cells) {
    std::vector<RTreeBox> qs;
    // 60 random queries are followed by four fixed ones.
    for (int i = 0; i < 60; ++i) {
        RTreeBox q = gridBox(rng, cells);
        std::uniform_int_distribution<int> grow(0, cells / 2 + 1);
        // Every third non-empty query is stretched toward its max corner so that it covers many
        // items. With 4 cells, each side grows by 0 to 3.
        if (!q.empty() && i % 3 == 0) {
            q.maxx += grow(rng);
            q.maxy += grow(rng);
        }
        qs.push_back(q);
    }
    // The fixed queries are the whole plane, all NaN, reversed, and the single point at the
    // origin.
    qs.push_back({-kInf, -kInf, kInf, kInf});
    qs.push_back({kNaN, kNaN, kNaN, kNaN});
    qs.push_back({1, 1, 0, 0}); // reversed
    qs.push_back({0, 0, 0, 0});
    return qs;
}

void expectSameAsBruteForce(const std::vector<RTreeBox>& boxes, std::uint32_t nodeSize,
                            const std::vector<RTreeBox>& qs) {
    // `boxes` outlives the tree. `scratch` and `got` are reused across searches, so each search
    // must replace `got` rather than append to it.
    const PackedRTree tree(boxes.data(), static_cast<std::uint32_t>(boxes.size()), nodeSize);
    PackedRTree::Scratch scratch;
    std::vector<std::uint32_t> got;
    for (const RTreeBox& q : qs) {
        tree.search(q, got, scratch);
        ASSERT_EQ(bruteForce(boxes, q), got) << "n " << boxes.size() << " node size " << nodeSize << " query ("
                                             << q.minx << ", " << q.miny << ")-(" << q.maxx << ", " << q.maxy << ")";
    }
}

} // namespace

// Each level holds ceil(previous / node size) boxes until one is left. For example, 257 items with
// node size 16 give 17, then 2, then 1.
TEST(PackedRTree, SizesFollowFromTheItemCount) {
    struct Case {
        std::uint64_t items;
        std::uint32_t nodeSize;
        std::vector<std::uint64_t> levels;
    } cases[] = {
        {0, 16, {}},
        {1, 16, {1}},
        {2, 16, {2, 1}},
        {16, 16, {16, 1}},
        {17, 16, {17, 2, 1}},
        {256, 16, {256, 16, 1}},
        {257, 16, {257, 17, 2, 1}},
        {5, 2, {5, 3, 2, 1}},
        {5, 0, {5, 3, 2, 1}}, // node sizes below 2 count as 2
        {0xFFFFFFFFull, 16, {0xFFFFFFFFull, 0x10000000ull, 0x1000000ull, 0x100000, 0x10000, 0x1000, 0x100, 0x10, 1}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.levels, PackedRTree::levelSizes(c.items, c.nodeSize)) << c.items;
        std::uint64_t boxes = 0;
        for (std::uint64_t s : c.levels) boxes += s;
        EXPECT_EQ(boxes, PackedRTree::boxCount(c.items, c.nodeSize));
        // Each box costs 32 bytes and each item id costs 4. With point leaves, every leaf keeps 16
        // of its 32 bytes. For 17 items at node size 16 there are 20 boxes, giving 708 bytes, or
        // 436 with point leaves.
        EXPECT_EQ(boxes * 32 + c.items * 4, PackedRTree::byteSize(c.items, c.nodeSize));
        EXPECT_EQ(boxes * 32 - c.items * 16 + c.items * 4, PackedRTree::byteSize(c.items, c.nodeSize, true));
    }
    // A built tree holds exactly that: its empty boxes are left out, and
    // leaves that are all points keep only their points.
    std::vector<RTreeBox> boxes(300, RTreeBox{0, 0, 1, 1});
    // A NaN `minx` on item 7 and a `maxy` below `miny` on item 8 both drop their items, which
    // leaves 298. The two-argument constructor is expected to size like node size 16.
    boxes[7].minx = kNaN;
    boxes[8].maxy = -1;
    const PackedRTree tree(boxes.data(), 300);
    EXPECT_EQ(298u, tree.itemCount());
    EXPECT_FALSE(tree.pointLeaves());
    EXPECT_EQ(PackedRTree::byteSize(298, 16), tree.byteSize());
    std::vector<RTreeBox> points(300, RTreeBox{2, 3, 2, 3});
    // Dropping the reversed box leaves 299 items that are all points, so `pointLeaves()` holds. In
    // the first tree every item is a unit square, so it does not.
    points[9] = {1, 1, 0, 0};
    const PackedRTree pointTree(points.data(), 300);
    EXPECT_EQ(299u, pointTree.itemCount());
    EXPECT_TRUE(pointTree.pointLeaves());
    EXPECT_EQ(PackedRTree::byteSize(299, 16, true), pointTree.byteSize());
}

// 256 x 256 blocks of `scale` x `scale` cells, the first at `origin`: the
// curve visits each block once, as a whole (the indexes of a block's cells
// share their high bits), and steps from a block to a neighbouring one. With
// blocks of one cell inside an aligned square of 256 x 256 cells this checks
// the low bits of the index in that square's orientation; with blocks of 256
// cells over the whole grid, the high bits.
TEST(PackedRTree, HilbertIndexWalksNeighbouringCells) {
    struct Case {
        std::uint32_t scale;
        std::uint32_t originX, originY;
    } cases[] = {{256, 0, 0},    {1, 0, 0},           {1, 0xFF00, 0xFF00}, {1, 0xFF00, 0},
                 {1, 0, 0xFF00}, {1, 0x1100, 0xC800}, {1, 0x8000, 0x0300}, {1, 0x7F00, 0x8000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "scale " << c.scale << " at " << c.originX << ", " << c.originY);
        // A 256-cell block spans 2^16 indexes, so shifting out 16 bits leaves one value per block.
        const std::uint32_t side = 256, shift = c.scale == 1 ? 0 : 16;
        auto index = [&](std::uint32_t x, std::uint32_t y) {
            return ky::detail::hilbertIndex(c.originX + x, c.originY + y) >> shift;
        };
        // Clearing the low 16 bits gives the start of the aligned range of 65536 indexes that the
        // square is expected to occupy.
        const std::uint32_t base = index(0, 0) & ~0xFFFFu;
        std::vector<std::int64_t> blockAt(side * side, -1);
        for (std::uint32_t x = 0; x < side; ++x) {
            for (std::uint32_t y = 0; y < side; ++y) {
                // The block's centre is sampled. With scale 1, `scale / 2` is 0, so this is the
                // cell itself.
                const std::uint32_t h = index(x * c.scale + c.scale / 2, y * c.scale + c.scale / 2) - base;
                ASSERT_LT(h, side * side) << x << " " << y;
                // Each of the 65536 blocks must land on its own index in the range, so the mapping
                // is one to one.
                ASSERT_EQ(-1, blockAt[h]) << "index " << h << " twice";
                blockAt[h] = static_cast<std::int64_t>(x * side + y);
                if (c.scale > 1) {
                    // The two other corners of the block must share the centre's index, so the
                    // curve takes the block as a whole.
                    ASSERT_EQ(h, index(x * c.scale, y * c.scale + c.scale - 1));
                    ASSERT_EQ(h, index(x * c.scale + c.scale - 1, y * c.scale));
                }
            }
        }
        for (std::uint32_t h = 1; h < side * side; ++h) {
            const std::int64_t a = blockAt[h - 1], b = blockAt[h];
            const std::int64_t dx = a / side - b / side, dy = a % side - b % side;
            // Consecutive indexes must be blocks at Manhattan distance 1, that is, one step along
            // x or along y.
            ASSERT_EQ(1, std::abs(dx) + std::abs(dy)) << "step " << h;
        }
    }
    EXPECT_EQ(0u, ky::detail::hilbertIndex(0, 0));
}

TEST(PackedRTree, SortIdsSortsEveryRange) {
    std::mt19937 rng(5);
    for (size_t n : {0, 1, 2, 255, 256, 257, 5000, 200000}) {
        for (std::uint32_t limit : {1u, 2000u, 3000000u, 0xFFFFFFFFu}) {
            // With a limit of 1 every value is 0, while 0xFFFFFFFF spans the full 32-bit range.
            std::uniform_int_distribution<std::uint32_t> value(0, limit - 1);
            std::vector<std::uint32_t> ids(n), spare;
            for (std::uint32_t& v : ids) v = value(rng);
            std::vector<std::uint32_t> expected = ids;
            std::sort(expected.begin(), expected.end());
            ky::detail::sortIds(ids, spare);
            ASSERT_EQ(expected, ids) << n << " ids below " << limit;
        }
    }
}

TEST(PackedRTree, EverySearchMatchesBruteForce) {
    std::mt19937 rng(17);
    // The item counts around 16, the default node size, give trees with one or two levels above
    // the leaves.
    for (std::uint32_t n : {0u, 1u, 2u, 15u, 16u, 17u, 100u, 257u, 3000u}) {
        for (int cells : {4, 50, 1000, -50}) {
            // Negative: the same as points only, which the tree keeps as points.
            std::vector<RTreeBox> boxes;
            for (std::uint32_t i = 0; i < n; ++i) {
                RTreeBox b = gridBox(rng, std::abs(cells));
                if (cells < 0) {
                    // Collapsing turns the reversed boxes and those with a NaN or infinite `maxx`
                    // into plain points. A NaN or -inf `miny` is copied to `maxy`.
                    b.maxx = b.minx;
                    b.maxy = b.miny;
                }
                boxes.push_back(b);
            }
            // The queries stay full boxes even when the items are points.
            const std::vector<RTreeBox> qs = queries(rng, std::abs(cells));
            // Node sizes 2 and 3 make deep trees with many partly filled nodes.
            for (std::uint32_t nodeSize : {2u, 3u, 16u}) expectSameAsBruteForce(boxes, nodeSize, qs);
        }
    }
}

TEST(PackedRTree, DegenerateSetsMatchBruteForce) {
    std::mt19937 rng(3);
    // All cases share one set of queries from a fixed seed.
    const std::vector<RTreeBox> qs = queries(rng, 10);
    struct Case {
        const char* what;
        std::vector<RTreeBox> boxes;
    } cases[] = {
        {"all empty", std::vector<RTreeBox>(100, RTreeBox{1, 1, 0, 0})},
        {"all NaN", std::vector<RTreeBox>(100, RTreeBox{kNaN, kNaN, kNaN, kNaN})},
        {"one point many times", std::vector<RTreeBox>(1000, RTreeBox{2, 3, 2, 3})},
        {"the whole plane", std::vector<RTreeBox>(40, RTreeBox{-kInf, -kInf, kInf, kInf})},
        {"huge coordinates", {{-1e308, -1e308, 1e308, 1e308}, {1.7e308, 0, 1.7e308, 0}, {-1.7e308, 5, -1e300, 6}}},
        {"one axis", {{0, 0, 0, 0}, {1, 0, 1, 0}, {2, 0, 3, 0}, {-5, 0, 10, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        expectSameAsBruteForce(c.boxes, 16, qs);
        expectSameAsBruteForce(c.boxes, 2, qs);
    }
}

TEST(PackedRTree, LargeTreesMatchBruteForce) {
    std::mt19937 rng(11);
    // Each extent is the product of two draws below 0.5, so it is below 0.25 and weighted toward
    // small values.
    std::uniform_real_distribution<double> x(-180, 180), y(-90, 90), size(0, 0.5);
    std::vector<RTreeBox> boxes(300000);
    for (RTreeBox& b : boxes) {
        b.minx = x(rng);
        b.miny = y(rng);
        b.maxx = b.minx + size(rng) * size(rng);
        b.maxy = b.miny + size(rng) * size(rng);
    }
    std::vector<RTreeBox> qs = {{10, 20, 46, 38}, {-180, -90, 180, 90}, {0, 0, 0.001, 0.001}};
    // Edges exactly on some items' edges.
    for (int i = 0; i < 6; ++i) {
        // The items used are 0, 1000, up to 5000. The first query starts at the item's max corner
        // and the second ends at its min corner. Each one meets the item in a single point, so
        // both sides must treat touching alike.
        const RTreeBox& a = boxes[static_cast<size_t>(i) * 1000];
        qs.push_back({a.maxx, a.maxy, a.maxx + 3, a.maxy + 2});
        qs.push_back({a.minx - 1, a.miny - 4, a.minx, a.miny});
    }
    expectSameAsBruteForce(boxes, 16, qs);
    // Node size 5 is not a power of two.
    expectSameAsBruteForce(boxes, 5, qs);
    // Collapsing every box to its min corner makes every item a point, so the tree is built with
    // point leaves.
    for (RTreeBox& b : boxes) {
        b.maxx = b.minx;
        b.maxy = b.miny;
    }
    expectSameAsBruteForce(boxes, 16, qs);
}
