// The layer's spatial query: the rows whose bounds meet a box, through a packed
// Hilbert R-tree over the bounds of every row, built on the first query.
#include <norldb/NorlVectorDbLayer.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "NorlVectorDbLayerImpl.h"
#include "detail/ByteOrder.h"
#include "detail/PackedRTree.h"
#include "detail/Quantize.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ky {

using detail::loadLE;
using detail::PackedRTree;
using detail::RTreeBox;

typedef detail::UninitialisedVector<RTreeBox> RTreeBoxes;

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
            m_nan |= std::isnan(x) | std::isnan(y);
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

#if defined(__SSE2__)
// The same for floats, two vertices at a time (lanes x, y, x, y): minps and
// maxps are exactly those selections, lane by lane, and a NaN lane is noted
// apart.
class F32Bounds {
public:
    void add(const u8* p, u32 n) {
        u32 k = 0;
        for (; k + 2 <= n; k += 2, p += 16) take(_mm_loadu_ps(reinterpret_cast<const float*>(p)));
        if (k < n) take(_mm_castpd_ps(_mm_set1_pd(loadLE<double>(p)))); // the last vertex in both halves
        m_count += n;
    }
    RTreeBox box() const {
        if (m_count == 0 || _mm_movemask_ps(m_nan) != 0) return kNoBounds;
        float lo[4], hi[4];
        _mm_storeu_ps(lo, m_min);
        _mm_storeu_ps(hi, m_max);
        return RTreeBox{std::min(lo[0], lo[2]), std::min(lo[1], lo[3]), std::max(hi[0], hi[2]), std::max(hi[1], hi[3])};
    }

private:
    void take(__m128 v) {
        m_min = _mm_min_ps(v, m_min);
        m_max = _mm_max_ps(v, m_max);
        m_nan = _mm_or_ps(m_nan, _mm_cmpunord_ps(v, v));
    }
    __m128 m_min = _mm_set1_ps(std::numeric_limits<float>::infinity());
    __m128 m_max = _mm_set1_ps(-std::numeric_limits<float>::infinity());
    __m128 m_nan = _mm_setzero_ps();
    std::uint64_t m_count = 0;
};
#else
typedef FloatBounds<float> F32Bounds;
#endif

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

// A quantised vertex decoded as the cursor decodes it.
template <typename Format>
point2_t decodePoint(const u8* p, const double* extent) {
    u32 x, y;
    Format::codes(p, x, y);
    return point2_t::make(detail::dequantize(x, extent[0], extent[2], Format::kScale),
                          detail::dequantize(y, extent[1], extent[3], Format::kScale));
}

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

// The bounds of the decoded vertices of every row of a line-string or
// polygon layer that has a chunk; `start` is an empty accumulator of the
// layer's format.
template <typename Bounds>
void decodedBounds(const GeometryArea& a, const Bounds& start, RTreeBoxes& out) {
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

// A point layer's index, made straight from its points: row r's point is the
// r-th vertex of the area, as for getPoints, and decoding it again costs less
// than keeping its box. A NaN coordinate makes the box empty.
template <typename Point>
std::unique_ptr<PackedRTree> pointIndex(const GeometryArea& a, Point&& point) {
    const std::uint64_t stored = static_cast<std::uint64_t>(a.end - a.begin) / a.pointSize;
    const u32 rows = static_cast<u32>(std::min<std::uint64_t>(a.rows, stored));
    const u8* first = a.begin;
    const u32 size = a.pointSize;
    return std::make_unique<PackedRTree>(rows, [first, size, &point](u32 r) {
        const point2_t p = point(first + static_cast<size_t>(r) * size);
        return RTreeBox{p.x, p.y, p.x, p.y};
    });
}

// The stored box of every row that has a chunk, decoded as fetchGeometry
// hands it to a sink.
void storedBoxes(const GeometryArea& a, RTreeBoxes& out) {
    const u8* p = a.begin;
    const double* e = a.extent;
    // Only a chunk's first bytes are read, and where the next one starts
    // follows from them: a walk that waits for memory at every chunk unless
    // the lines ahead are asked for in time.
    const u8* ahead = p;
    for (u32 r = 0; r < a.rows; ++r) {
        const u8* until = a.end - p > 2048 ? p + 2048 : a.end;
        for (; ahead < until; ahead += 64) __builtin_prefetch(ahead);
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

    // The index over the stored boxes or the decoded bounds of every row
    // before the first without a chunk (all rows after it have none either).
    static std::unique_ptr<PackedRTree> build(const Impl& layer, bool stored) {
        const GeometryArea a = {layer.m_dataBase,  layer.m_geomEnd, layer.m_featureCount, layer.m_geometryType,
                                layer.m_pointSize, layer.m_hasBox,  layer.m_extent};
        const bool parts = a.type == gtLineString || a.type == gtPolygon;
        if (a.pointSize == 0 || (a.type != gtPoint && !parts)) return std::make_unique<PackedRTree>();
        const double* e = a.extent;
        if (a.type == gtPoint) {
            switch (layer.m_coordFormat) {
            case cfF32:
                return pointIndex(a,
                                  [](const u8* p) { return point2_t::make(loadLE<float>(p), loadLE<float>(p + 4)); });
            case cfF64:
                return pointIndex(a,
                                  [](const u8* p) { return point2_t::make(loadLE<double>(p), loadLE<double>(p + 8)); });
            case cfTx16:
                return pointIndex(a, [e](const u8* p) { return decodePoint<Tx16>(p, e); });
            case cfTx24:
                return pointIndex(a, [e](const u8* p) { return decodePoint<Tx24>(p, e); });
            default:
                return pointIndex(a, [e](const u8* p) { return decodePoint<Tx32>(p, e); });
            }
        }
        // A chunk is at least its part count (and box): no more rows than
        // that can have one.
        RTreeBoxes bounds;
        detail::reserveLarge(bounds, static_cast<size_t>(std::min<std::uint64_t>(
                                         a.rows, static_cast<std::uint64_t>(a.end - a.begin) / (a.hasBox ? 10 : 2))));
        if (stored) {
            storedBoxes(a, bounds);
        } else {
            switch (layer.m_coordFormat) {
            case cfF32:
                decodedBounds(a, F32Bounds(), bounds);
                break;
            case cfF64:
                decodedBounds(a, FloatBounds<double>(), bounds);
                break;
            case cfTx16:
                decodedBounds(a, CodeBounds<Tx16>(e), bounds);
                break;
            case cfTx24:
                decodedBounds(a, CodeBounds<Tx24>(e), bounds);
                break;
            default:
                decodedBounds(a, CodeBounds<Tx32>(e), bounds);
                break;
            }
        }
        return std::make_unique<PackedRTree>(bounds.data(), static_cast<u32>(bounds.size()));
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
    if (!index) index = QueryState::build(*this, stored);
    index->search(query, q.rows, q.scratch);
    const u32 count = static_cast<u32>(q.rows.size());
    // Nothing is copied from an empty list: its storage may be null.
    if (out && count && capacity) std::memcpy(out, q.rows.data(), sizeof(u32) * std::min(count, capacity));
    return count;
}

u32 NorlVectorDbLayer::getRowsInBox(double minx, double miny, double maxx, double maxy, u32* out, u32 capacity,
                                    bool exact) {
    return m_impl->getRowsInBox(minx, miny, maxx, maxy, out, capacity, exact);
}

} // namespace ky
