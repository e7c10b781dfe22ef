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
#include "detail/ChunkWalk.h"
#include "detail/ImageLayout.h"
#include "detail/PackedRTree.h"
#include "detail/Quantize.h"
#include "detail/VertexCodec.h"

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
using detail::kBadChunk;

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
            m_nan = m_nan || std::isnan(x) || std::isnan(y);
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

// Running bounds of quantised vertices, kept as codes: a code decodes by a
// chain of correctly rounded operations, each monotone, so along each axis
// the smallest and the largest code decode to the two extreme coordinates
// (in reverse order on a reversed extent). Decoding two codes per axis gives
// bit for bit the bounds of the decoded vertices, NaN included: a vertex
// decodes to NaN only where the lowest code or every code does.
template <typename Codes>
class CodeBounds {
public:
    explicit CodeBounds(const double* extent) : m_extent(extent) {}
    void add(const u8* p, u32 n) {
        for (u32 k = 0; k < n; ++k, p += Codes::kSize) {
            u32 x, y;
            Codes::load(p, x, y);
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
            const double a = detail::dequantize(m_min[axis], m_extent[axis], m_extent[axis + 2], Codes::kScale);
            const double b = detail::dequantize(m_max[axis], m_extent[axis], m_extent[axis + 2], Codes::kScale);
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
        const std::uint64_t size =
            detail::walkChunkParts(p, static_cast<std::uint64_t>(a.end - p), detail::chunkBoxSize(a.hasBox),
                                   a.pointSize, [&b](u8, const u8* v, u32 n) { b.add(v, n); });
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
    detail::ChunkPrefetch prefetch(p, a.end);
    for (u32 r = 0; r < a.rows; ++r) {
        prefetch.at(p);
        std::uint64_t vertices = 0;
        const std::uint64_t size =
            detail::walkChunkParts(p, static_cast<std::uint64_t>(a.end - p), detail::kChunkBoxSize, a.pointSize,
                                   [&vertices](u8, const u8*, u32 n) { vertices += n; });
        if (size == kBadChunk) break;
        if (vertices == 0) {
            out.push_back(kNoBounds);
        } else {
            double box[4];
            detail::decodeBox(p, e, box);
            out.push_back(RTreeBox{box[0], box[1], box[2], box[3]});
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
            return detail::withVertexCodec(
                layer.m_coordFormat,
                [&a, e](auto codec) {
                    return pointIndex(a, [e](const u8* p) { return decltype(codec)::decode(p, e); });
                },
                [] { return std::make_unique<PackedRTree>(); });
        }
        // A chunk is at least its part count (and box): no more rows than
        // that can have one.
        RTreeBoxes bounds;
        detail::reserveLarge(bounds, static_cast<size_t>(std::min<std::uint64_t>(
                                         a.rows, static_cast<std::uint64_t>(a.end - a.begin) /
                                                     (detail::chunkBoxSize(a.hasBox) + detail::kPartCountSize))));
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
                decodedBounds(a, CodeBounds<detail::Tx16Codes>(e), bounds);
                break;
            case cfTx24:
                decodedBounds(a, CodeBounds<detail::Tx24Codes>(e), bounds);
                break;
            default:
                decodedBounds(a, CodeBounds<detail::Tx32Codes>(e), bounds);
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
