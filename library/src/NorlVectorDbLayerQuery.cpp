// The layer's spatial query: the rows whose bounds meet a box, through a packed
// Hilbert R-tree over the bounds of every row, built on the first query.
#include <norldb/NorlVectorDbLayer.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "NorlVectorDbLayerImpl.h"
#include "detail/ByteOrder.h"
#include "detail/PackedRTree.h"
#include "detail/Quantize.h"

namespace ky {

using detail::loadLE;
using detail::PackedRTree;
using detail::RTreeBox;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
// The bounds of a row without any: an empty box, never found.
const RTreeBox kNoBounds = {kNaN, kNaN, kNaN, kNaN};
const std::uint64_t kBadChunk = ~std::uint64_t(0);

// What the bounds are collected from: a layer's geometry area and header.
struct GeometryArea {
    const u8* begin; // the first chunk
    const u8* end;   // the end of the geometry area
    u32 rows;        // the feature count
    GeometryLikeEnum type;
    u32 pointSize;
    bool hasBox;
    const double* extent; // min x, min y, max x, max y
};

// Walks a line-string or polygon chunk whose parts start `at` bytes in, with
// exactly the checks of the cursor's walk, and hands every part's vertices to
// `vertices`. Returns the chunk's size, or kBadChunk where the walk ends.
template <typename Vertices>
std::uint64_t walkParts(const u8* p, std::uint64_t room, std::uint64_t at, u32 pointSize, Vertices&& vertices) {
    if (room < at + 2) return kBadChunk;
    const u32 parts = loadLE<u16>(p + at);
    at += 2;
    for (u32 i = 0; i < parts; ++i) {
        if (room - at < 3) return kBadChunk;
        const std::uint64_t n = loadLE<u16>(p + at + 1);
        at += 3;
        if (n * pointSize > room - at) return kBadChunk;
        vertices(p + at, static_cast<u32>(n));
        at += n * pointSize;
    }
    return at;
}

// Running bounds of float or double vertices. A NaN coordinate makes the
// bounds NaN; selections (`x < min ? x : min`) keep the loop free of branches.
template <typename T>
class FloatBounds {
public:
    void add(const u8* p, u32 n) {
        for (u32 k = 0; k < n; ++k, p += 2 * sizeof(T)) {
            const T x = loadLE<T>(p), y = loadLE<T>(p + sizeof(T));
            m_min[0] = x < m_min[0] ? x : m_min[0];
            m_max[0] = x > m_max[0] ? x : m_max[0];
            m_min[1] = y < m_min[1] ? y : m_min[1];
            m_max[1] = y > m_max[1] ? y : m_max[1];
            m_nan |= (x != x) | (y != y);
        }
        m_count += n;
    }
    RTreeBox box() const {
        if (m_nan || m_count == 0) return kNoBounds;
        return RTreeBox{m_min[0], m_min[1], m_max[0], m_max[1]};
    }

private:
    T m_min[2] = {std::numeric_limits<T>::infinity(), std::numeric_limits<T>::infinity()};
    T m_max[2] = {-std::numeric_limits<T>::infinity(), -std::numeric_limits<T>::infinity()};
    bool m_nan = false;
    std::uint64_t m_count = 0;
};

// The codes of one quantised vertex, by format.
struct Tx16 {
    static void codes(const u8* p, u32& x, u32& y) {
        x = loadLE<u16>(p);
        y = loadLE<u16>(p + 2);
    }
    static constexpr u32 kSize = 4;
    static constexpr double kScale = 65535.0;
};

struct Tx24 {
    // Both codes from two loads inside the vertex's six bytes.
    static void codes(const u8* p, u32& x, u32& y) {
        const u32 low = loadLE<u32>(p);
        x = low & 0xFFFFFFu;
        y = (low >> 24) | (static_cast<u32>(loadLE<u16>(p + 4)) << 8);
    }
    static constexpr u32 kSize = 6;
    static constexpr double kScale = 16777215.0;
};

struct Tx32 {
    static void codes(const u8* p, u32& x, u32& y) {
        x = loadLE<u32>(p);
        y = loadLE<u32>(p + 4);
    }
    static constexpr u32 kSize = 8;
    static constexpr double kScale = 4294967295.0;
};

// Running bounds of quantised vertices, kept as codes: a code decodes by a
// chain of correctly rounded operations, each monotone, so along each axis
// the smallest and the largest code decode to the two extreme coordinates
// (in reverse order on a reversed extent). Decoding two codes per axis gives
// bit for bit the bounds of the decoded vertices, NaN included: a vertex
// decodes to NaN only where the lowest code or every code does.
template <typename Format>
class CodeBounds {
public:
    explicit CodeBounds(const double* extent) : m_extent(extent) {}
    void add(const u8* p, u32 n) {
        for (u32 k = 0; k < n; ++k, p += Format::kSize) {
            u32 x, y;
            Format::codes(p, x, y);
            m_min[0] = x < m_min[0] ? x : m_min[0];
            m_max[0] = x > m_max[0] ? x : m_max[0];
            m_min[1] = y < m_min[1] ? y : m_min[1];
            m_max[1] = y > m_max[1] ? y : m_max[1];
        }
        m_count += n;
    }
    RTreeBox box() const {
        if (m_count == 0) return kNoBounds;
        double lo[2], hi[2];
        for (int axis = 0; axis < 2; ++axis) {
            const double a = detail::dequantize(m_min[axis], m_extent[axis], m_extent[axis + 2], Format::kScale);
            const double b = detail::dequantize(m_max[axis], m_extent[axis], m_extent[axis + 2], Format::kScale);
            if (a != a || b != b) return kNoBounds;
            lo[axis] = a < b ? a : b;
            hi[axis] = a < b ? b : a;
        }
        return RTreeBox{lo[0], lo[1], hi[0], hi[1]};
    }

private:
    const double* m_extent;
    u32 m_min[2] = {~0u, ~0u};
    u32 m_max[2] = {0, 0};
    std::uint64_t m_count = 0;
};

// The bounds of the decoded vertices of every row that has a chunk; `start`
// is an empty accumulator of the layer's format.
template <typename Bounds>
void decodedBounds(const GeometryArea& a, const Bounds& start, std::vector<RTreeBox>& out) {
    if (a.type == gtPoint) {
        // Row r's point is the r-th vertex of the area, as for getPoints.
        const std::uint64_t stored = static_cast<std::uint64_t>(a.end - a.begin) / a.pointSize;
        const u32 rows = static_cast<u32>(std::min<std::uint64_t>(a.rows, stored));
        out.resize(rows);
        const u8* p = a.begin;
        for (u32 r = 0; r < rows; ++r, p += a.pointSize) {
            Bounds b = start;
            b.add(p, 1);
            out[r] = b.box();
        }
        return;
    }
    const u8* p = a.begin;
    for (u32 r = 0; r < a.rows; ++r) {
        Bounds b = start;
        const std::uint64_t size = walkParts(p, static_cast<std::uint64_t>(a.end - p), a.hasBox ? 8 : 0, a.pointSize,
                                             [&b](const u8* v, u32 n) { b.add(v, n); });
        if (size == kBadChunk) break;
        out.push_back(b.box());
        p += size;
    }
}

// The stored box of every row that has a chunk, decoded as fetchGeometry
// hands it to a sink.
void storedBoxes(const GeometryArea& a, std::vector<RTreeBox>& out) {
    const u8* p = a.begin;
    const double* e = a.extent;
    for (u32 r = 0; r < a.rows; ++r) {
        std::uint64_t vertices = 0;
        const std::uint64_t size = walkParts(p, static_cast<std::uint64_t>(a.end - p), 8, a.pointSize,
                                             [&vertices](const u8*, u32 n) { vertices += n; });
        if (size == kBadChunk) break;
        if (vertices == 0) {
            out.push_back(kNoBounds);
        } else {
            out.push_back(RTreeBox{detail::dequantize(loadLE<u16>(p), e[0], e[2], 65535.0),
                                   detail::dequantize(loadLE<u16>(p + 2), e[1], e[3], 65535.0),
                                   detail::dequantize(loadLE<u16>(p + 4), e[0], e[2], 65535.0),
                                   detail::dequantize(loadLE<u16>(p + 6), e[1], e[3], 65535.0)});
        }
        p += size;
    }
}

} // namespace

struct NorlVectorDbLayer::Impl::QueryState {
    // Over the stored boxes ([0]) and over the decoded bounds ([1]); each is
    // built by the first query that needs it.
    std::unique_ptr<PackedRTree> index[2];
    PackedRTree::Scratch scratch;
    std::vector<u32> rows;

    // The bounds of rows 0 .. k - 1, where row k is the first without a chunk
    // (and so are all after it).
    static void collectBounds(const Impl& layer, bool stored, std::vector<RTreeBox>& out) {
        const GeometryArea a = {layer.m_dataBase,  layer.m_geomEnd, layer.m_featureCount, layer.m_geometryType,
                                layer.m_pointSize, layer.m_hasBox,  layer.m_extent};
        const bool parts = a.type == gtLineString || a.type == gtPolygon;
        if (a.pointSize == 0 || (a.type != gtPoint && !parts)) return;
        if (stored) {
            storedBoxes(a, out);
            return;
        }
        switch (layer.m_coordFormat) {
        case cfF32:
            decodedBounds(a, FloatBounds<float>(), out);
            break;
        case cfF64:
            decodedBounds(a, FloatBounds<double>(), out);
            break;
        case cfTx16:
            decodedBounds(a, CodeBounds<Tx16>(a.extent), out);
            break;
        case cfTx24:
            decodedBounds(a, CodeBounds<Tx24>(a.extent), out);
            break;
        default:
            decodedBounds(a, CodeBounds<Tx32>(a.extent), out);
            break;
        }
    }
};

void NorlVectorDbLayer::Impl::QueryStateDeleter::operator()(QueryState* state) const { delete state; }

u32 NorlVectorDbLayer::Impl::getRowsInBox(double minx, double miny, double maxx, double maxy, u32* out, u32 capacity,
                                          bool exact) {
    const RTreeBox query = {minx, miny, maxx, maxy};
    if (query.empty()) return 0;
    if (!m_query) m_query.reset(new QueryState);
    QueryState& q = *m_query;
    // Point chunks never carry a box, whatever the header's flag says.
    const bool stored = !exact && m_hasBox && (m_geometryType == gtLineString || m_geometryType == gtPolygon);
    std::unique_ptr<PackedRTree>& index = q.index[stored ? 0 : 1];
    if (!index) {
        std::vector<RTreeBox> bounds;
        QueryState::collectBounds(*this, stored, bounds);
        index = std::make_unique<PackedRTree>(bounds.data(), static_cast<u32>(bounds.size()));
    }
    index->search(query, q.rows, q.scratch);
    const u32 count = static_cast<u32>(q.rows.size());
    if (out && capacity) std::memcpy(out, q.rows.data(), sizeof(u32) * std::min(count, capacity));
    return count;
}

u32 NorlVectorDbLayer::getRowsInBox(double minx, double miny, double maxx, double maxy, u32* out, u32 capacity,
                                    bool exact) {
    return m_impl->getRowsInBox(minx, miny, maxx, maxy, out, capacity, exact);
}

} // namespace ky
