// The layer's spatial query (getRowsInBox) against a brute-force scan: every
// row's geometry decoded through the cursor, its bounds taken from the stored
// box or from the vertices, and tested against the box. Shared by the query
// tests and the image walk (so the damaged-image suite and the load_and_read
// fuzz target check the query on whatever loads).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <norldb/norldb.h>

namespace rowsinbox {

// Closed box; empty when min > max on an axis or a coordinate is NaN.
struct Box {
    double minx, miny, maxx, maxy;

    bool empty() const { return !(minx <= maxx && miny <= maxy); }
    bool meets(const Box& o) const {
        ky::aabbox_t a, b;
        a.minEdge = ky::point2_t::make(minx, miny);
        a.maxEdge = ky::point2_t::make(maxx, maxy);
        b.minEdge = ky::point2_t::make(o.minx, o.miny);
        b.maxEdge = ky::point2_t::make(o.maxx, o.maxy);
        return !empty() && !o.empty() && a.intersects(b);
    }
};

// What a row offers to the query: its stored box (when the chunk has one) and
// the bounds of its decoded vertices; empty boxes where it has none.
struct RowBounds {
    bool hasStoredBox = false;
    Box stored;
    Box decoded;
};

namespace detail {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

class BoundsSink : public ky::GeometryReturn {
public:
    bool begin(const double* box) override {
        m_box = box ? Box{box[0], box[1], box[2], box[3]} : Box{kNaN, kNaN, kNaN, kNaN};
        m_hasBox = box != nullptr;
        return true;
    }
    void returnGeomrtryPart(ky::GeometryPartEnum, ky::point2_t* points, int count) override {
        for (int i = 0; i < count; ++i) {
            const ky::point2_t p = points[i];
            m_nan = m_nan || std::isnan(p.x) || std::isnan(p.y);
            m_lo.x = std::fmin(m_lo.x, p.x);
            m_lo.y = std::fmin(m_lo.y, p.y);
            m_hi.x = std::fmax(m_hi.x, p.x);
            m_hi.y = std::fmax(m_hi.y, p.y);
        }
        m_vertices += static_cast<std::uint64_t>(count);
    }
    void end() override {}

    RowBounds take() {
        RowBounds r;
        const Box none = {kNaN, kNaN, kNaN, kNaN};
        // A geometry without vertices has no bounds, whatever its box says.
        r.hasStoredBox = m_hasBox;
        r.stored = m_vertices ? m_box : none;
        r.decoded = m_vertices && !m_nan ? Box{m_lo.x, m_lo.y, m_hi.x, m_hi.y} : none;
        *this = BoundsSink();
        return r;
    }

private:
    bool m_hasBox = false;
    Box m_box = {kNaN, kNaN, kNaN, kNaN};
    bool m_nan = false;
    std::uint64_t m_vertices = 0;
    ky::point2_t m_lo = {kInf, kInf};
    ky::point2_t m_hi = {-kInf, -kInf};
};

} // namespace detail

// Every row's bounds, through the cursor (which it leaves rewound).
inline std::vector<RowBounds> scan(ky::NorlVectorDbLayer* layer) {
    std::vector<RowBounds> rows;
    detail::BoundsSink sink;
    layer->rewind();
    while (layer->next()) {
        layer->fetchGeometry(&sink);
        rows.push_back(sink.take());
    }
    layer->rewind();
    return rows;
}

// The rows a query must return, ascending.
inline std::vector<ky::u32> bruteForce(const std::vector<RowBounds>& rows, const Box& q, bool exact) {
    std::vector<ky::u32> out;
    for (ky::u32 r = 0; r < rows.size(); ++r) {
        const Box& b = rows[r].hasStoredBox && !exact ? rows[r].stored : rows[r].decoded;
        if (b.meets(q)) out.push_back(r);
    }
    return out;
}

// Boxes worth asking about: the whole plane, the extent, empty and NaN boxes,
// and around the bounds of a few rows, boxes that only touch them (at a corner
// from outside, a single point on a corner) and the bounds themselves.
inline std::vector<Box> probes(ky::NorlVectorDbLayer* layer, const std::vector<RowBounds>& rows) {
    using detail::kInf;
    using detail::kNaN;
    std::vector<Box> boxes = {{-kInf, -kInf, kInf, kInf}, {1, 1, 0, 0}, {kNaN, 0, 1, 1}, {0, 0, kNaN, kNaN}};
    Box e;
    layer->getExtent(e.minx, e.miny, e.maxx, e.maxy);
    boxes.push_back(e);
    const size_t picks[3] = {0, rows.size() / 2, rows.size() - 1};
    for (size_t k = 0; k < 3 && !rows.empty(); ++k) {
        for (const Box& b : {rows[picks[k]].stored, rows[picks[k]].decoded}) {
            if (b.empty()) continue;
            boxes.push_back(b);
            boxes.push_back({b.maxx, b.maxy, b.maxx + 1, b.maxy + 1});
            boxes.push_back({b.minx - 1, b.miny - 1, b.minx, b.miny});
            boxes.push_back({b.minx, b.maxy, b.minx, b.maxy});
        }
    }
    return boxes;
}

inline std::string describe(const Box& q, bool exact) {
    std::ostringstream s;
    s << (exact ? "exact " : "") << "query (" << q.minx << ", " << q.miny << ")-(" << q.maxx << ", " << q.maxy << ")";
    return s.str();
}

// Runs every query in both modes, counting first and then filling a buffer of
// that size, and once into a buffer half that size; returns "" or the first
// fault. The cursor must stay where it was.
inline std::string check(ky::NorlVectorDbLayer* layer, const std::vector<RowBounds>& rows,
                         const std::vector<Box>& queries) {
    const ky::u32 kGuard = 0xDEADBEEF;
    const int cursor = layer->row();
    for (const Box& q : queries) {
        for (bool exact : {false, true}) {
            const std::vector<ky::u32> expected = bruteForce(rows, q, exact);
            const ky::u32 n = layer->getRowsInBox(q.minx, q.miny, q.maxx, q.maxy, nullptr, 0, exact);
            std::vector<ky::u32> got(n + 1, kGuard);
            if (layer->getRowsInBox(q.minx, q.miny, q.maxx, q.maxy, got.data(), n, exact) != n || got[n] != kGuard)
                return describe(q, exact) + ": a second call gave another count or wrote past the capacity";
            got.pop_back();
            if (got != expected) {
                std::ostringstream s;
                s << describe(q, exact) << ": " << got.size() << " rows, the scan finds " << expected.size();
                return s.str();
            }
            std::vector<ky::u32> half(n / 2 + 1, kGuard);
            if (layer->getRowsInBox(q.minx, q.miny, q.maxx, q.maxy, half.data(), n / 2, exact) != n ||
                half[n / 2] != kGuard || !std::equal(half.begin(), half.end() - 1, expected.begin()))
                return describe(q, exact) + ": a short buffer does not get the first rows";
        }
    }
    if (layer->row() != cursor) return "a query moved the cursor";
    return "";
}

// The first query on a layer answers by a pass over every row, the later
// ones through a tree: every query in both modes on a layer that `fresh()`
// loads anew (and keeps alive until the next call), where `check` goes
// through the tree for all but its first query. Returns "" or the first fault.
template <typename Fresh>
std::string checkFirst(Fresh&& fresh, const std::vector<RowBounds>& rows, const std::vector<Box>& queries) {
    for (const Box& q : queries) {
        for (bool exact : {false, true}) {
            ky::NorlVectorDbLayer* layer = fresh();
            std::vector<ky::u32> got(layer->getFeatureCount());
            got.resize(
                layer->getRowsInBox(q.minx, q.miny, q.maxx, q.maxy, got.data(), layer->getFeatureCount(), exact));
            if (got != bruteForce(rows, q, exact)) return "first " + describe(q, exact) + ": not the rows of the scan";
        }
    }
    return "";
}

// For layers too large to scan: a query of everything, in both modes, gives
// rows in ascending order below the feature count.
inline std::string checkOrder(ky::NorlVectorDbLayer* layer) {
    const double inf = detail::kInf;
    std::vector<ky::u32> rows(layer->getFeatureCount());
    for (bool exact : {false, true}) {
        const ky::u32 n = layer->getRowsInBox(-inf, -inf, inf, inf, rows.data(), layer->getFeatureCount(), exact);
        if (n > rows.size()) return "more rows in a box than in the layer";
        for (ky::u32 i = 1; i < n; ++i) {
            if (rows[i - 1] >= rows[i]) return "rows in a box out of order";
        }
    }
    return "";
}

} // namespace rowsinbox
