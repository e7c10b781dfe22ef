// The layer's spatial query: the rows whose bounds meet a box, by one pass
// over every row's bounds on the first query and through a packed Hilbert
// R-tree over them from the second on.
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

// Calls use(start) with an empty accumulator of the decoded bounds of the
// vertices of `format` (a valid one).
template <typename Use>
void withDecodedBounds(u32 format, const double* extent, Use&& use) {
    switch (format) {
    case cfF32:
        use(F32Bounds());
        break;
    case cfF64:
        use(FloatBounds<double>());
        break;
    case cfTx16:
        use(CodeBounds<detail::Tx16Codes>(extent));
        break;
    case cfTx24:
        use(CodeBounds<detail::Tx24Codes>(extent));
        break;
    default:
        use(CodeBounds<detail::Tx32Codes>(extent));
        break;
    }
}

// Calls visit(r, bounds, chunk) with the bounds of the decoded vertices of
// every row r of a line-string or polygon layer that has a chunk, and the
// chunk; `start` is an empty accumulator of the layer's format.
template <typename Bounds, typename Visit>
void decodedBounds(const GeometryArea& a, const Bounds& start, Visit&& visit) {
    const u8* p = a.begin;
    for (u32 r = 0; r < a.rows; ++r) {
        Bounds b = start;
        const std::uint64_t size =
            detail::walkChunkParts(p, static_cast<std::uint64_t>(a.end - p), detail::chunkBoxSize(a.hasBox),
                                   a.pointSize, [&b](u8, const u8* v, u32 n) { b.add(v, n); });
        if (size == kBadChunk) break;
        visit(r, b.box(), p);
        p += size;
    }
}

// Rows of a point layer before the end of its points: row r's point is the
// r-th vertex of the area, as for getPoints.
u32 storedPoints(const GeometryArea& a) {
    const std::uint64_t stored = static_cast<std::uint64_t>(a.end - a.begin) / a.pointSize;
    return static_cast<u32>(std::min<std::uint64_t>(a.rows, stored));
}

// A point layer's index, made straight from its points: decoding a point
// again costs less than keeping its box. A NaN coordinate makes the box
// empty.
template <typename Point>
std::unique_ptr<PackedRTree> pointIndex(const GeometryArea& a, Point&& point) {
    const u8* first = a.begin;
    const u32 size = a.pointSize;
    return std::make_unique<PackedRTree>(storedPoints(a), [first, size, &point](u32 r) {
        const point2_t p = point(first + static_cast<size_t>(r) * size);
        return RTreeBox{p.x, p.y, p.x, p.y};
    });
}

// A row's stored box as its codes (min x, min y, max x, max y); a row
// without vertices has no bounds, whatever its box says.
struct BoxCodes {
    u16 code[4];
    bool none;
};

// Calls visit(r, codes, chunk) with the stored box of every row r that has a
// chunk, and the chunk.
template <typename Visit>
void storedBoxes(const GeometryArea& a, Visit&& visit) {
    const u8* p = a.begin;
    detail::ChunkPrefetch prefetch(p, a.end);
    for (u32 r = 0; r < a.rows; ++r) {
        prefetch.at(p);
        std::uint64_t vertices = 0;
        const std::uint64_t size =
            detail::walkChunkParts(p, static_cast<std::uint64_t>(a.end - p), detail::kChunkBoxSize, a.pointSize,
                                   [&vertices](u8, const u8*, u32 n) { vertices += n; });
        if (size == kBadChunk) break;
        visit(r, BoxCodes{{loadLE<u16>(p), loadLE<u16>(p + 2), loadLE<u16>(p + 4), loadLE<u16>(p + 6)}, vertices == 0},
              p);
        p += size;
    }
}

// The stored box decoded as fetchGeometry hands it to a sink.
RTreeBox decodedBox(const BoxCodes& b, const double* e) {
    if (b.none) return kNoBounds;
    const auto at = [e](u16 code, int axis) {
        return detail::dequantize(code, e[axis], e[axis + 2], detail::kBoxScale);
    };
    return RTreeBox{at(b.code[0], 0), at(b.code[1], 1), at(b.code[2], 0), at(b.code[3], 1)};
}

// A query box as box codes: a stored box meets the query when its decoded
// box does, which along an ordered extent (where decoding is monotone: a
// chain of correctly rounded operations, each monotone) comes to comparing
// its codes with the first code that decodes to at least the query's min and
// the last that decodes to at most its max. Spares the first query decoding
// every box.
class BoxCodeQuery {
public:
    BoxCodeQuery(const RTreeBox& q, const double* e) {
        const double lo[2] = {q.minx, q.miny}, hi[2] = {q.maxx, q.maxy};
        for (int axis = 0; axis < 2; ++axis) {
            const auto at = [e, axis](std::int32_t code) {
                return detail::dequantize(code, e[axis], e[axis + 2], detail::kBoxScale);
            };
            const double first = at(0), last = at(kTop);
            m_usable = m_usable && std::isfinite(first) && std::isfinite(last) && first <= last;
            m_first[axis] = lowest(kTop + 1, [&](std::int32_t c) { return at(c) >= lo[axis]; });
            m_last[axis] = lowest(kTop + 1, [&](std::int32_t c) { return at(c) > hi[axis]; }) - 1;
        }
    }
    // Whether the codes answer for the decoded boxes; when not, decode.
    bool usable() const { return m_usable; }
    // Whether a stored box meets the query; a box with a min code above its
    // max (empty, unless both decode alike) is decoded.
    bool meets(const BoxCodes& b, const double* e, const RTreeBox& query) const {
        if (b.none) return false;
        if (b.code[0] > b.code[2] || b.code[1] > b.code[3]) {
            const RTreeBox box = decodedBox(b, e);
            return !box.empty() && box.intersects(query);
        }
        return b.code[2] >= m_first[0] && b.code[0] <= m_last[0] && b.code[3] >= m_first[1] && b.code[1] <= m_last[1];
    }

private:
    static const std::int32_t kTop = 0xFFFF;
    // The lowest code c in [0, end) with above(c), or end; above is monotone.
    template <typename Above>
    static std::int32_t lowest(std::int32_t end, Above&& above) {
        std::int32_t lo = 0, hi = end;
        while (lo < hi) {
            const std::int32_t mid = lo + (hi - lo) / 2;
            if (above(mid))
                hi = mid;
            else
                lo = mid + 1;
        }
        return lo;
    }
    std::int32_t m_first[2];
    std::int32_t m_last[2];
    bool m_usable = true;
};

bool meets(const RTreeBox& b, const RTreeBox& query) { return !b.empty() && b.intersects(query); }

} // namespace

// The query answers from one of two sources of row bounds: the stored boxes
// (line strings and polygons that have them) or the decoded vertices. The
// first query on a source tests every row in one pass and keeps the bounds it
// computed; the second builds the tree from them, so that a layer queried
// once (the Python binding opens a database per call) never pays for a tree.
struct NorlVectorDbLayer::Impl::QueryState {
    enum Source { kStored, kDecoded };
    // What the first query's pass computed for every row before the first
    // without a chunk (all rows after it have none either), kept until the
    // tree is built from it: the stored boxes as codes (a quarter of their
    // decoded size), the decoded bounds of line strings and polygons; points
    // keep nothing (decoding one again costs less).
    detail::UninitialisedVector<BoxCodes> boxCodes;
    RTreeBoxes rowBounds;
    bool scanned[2] = {false, false};
    std::unique_ptr<PackedRTree> index[2];
    PackedRTree::Scratch scratch;
    std::vector<u32> rows;

    static GeometryArea area(const Impl& layer) {
        return GeometryArea{layer.m_dataBase,  layer.m_geomEnd, layer.m_featureCount, layer.m_geometryType,
                            layer.m_pointSize, layer.m_hasBox,  layer.m_extent};
    }

    // The pass walks the chunks of a line-string or polygon layer as
    // buildChunkIndex does, so it makes the layer's chunk index on the way
    // (unless made before): reading the rows found needs it next.
    class ChunkIndexFill {
    public:
        ChunkIndexFill(Impl& layer, const GeometryArea& a) : m_layer(layer.m_chunkIndexBuilt ? nullptr : &layer) {
            if (!m_layer) return;
            m_layer->m_chunkIndex.clear();
            m_layer->m_chunkIndex.reserve(rowsWithChunks(a));
        }
        ChunkIndexFill(const ChunkIndexFill&) = delete;
        ChunkIndexFill& operator=(const ChunkIndexFill&) = delete;
        ~ChunkIndexFill() {
            if (m_layer) m_layer->m_chunkIndexBuilt = true;
        }
        void add(const u8* chunk) {
            if (m_layer) m_layer->m_chunkIndex.push_back(m_layer->m_dataBase + (chunk - m_layer->m_dataBase));
        }

    private:
        Impl* m_layer;
    };

    // A chunk is at least its part count (and box): no more rows than that
    // can have one.
    static size_t rowsWithChunks(const GeometryArea& a) {
        return static_cast<size_t>(
            std::min<std::uint64_t>(a.rows, static_cast<std::uint64_t>(a.end - a.begin) /
                                                (detail::chunkBoxSize(a.hasBox) + detail::kPartCountSize)));
    }

    // The rows whose stored box meets `query` into `rows`.
    void queryStored(Impl& layer, const RTreeBox& query) {
        const GeometryArea a = area(layer);
        rows.clear();
        if (scanned[kStored]) {
            if (!index[kStored]) {
                const double* e = a.extent;
                const BoxCodes* codes = boxCodes.data();
                index[kStored] = std::make_unique<PackedRTree>(static_cast<u32>(boxCodes.size()),
                                                               [codes, e](u32 r) { return decodedBox(codes[r], e); });
                detail::UninitialisedVector<BoxCodes>().swap(boxCodes);
            }
            index[kStored]->search(query, rows, scratch);
            return;
        }
        scanned[kStored] = true;
        if (a.pointSize == 0) return;
        detail::reserveLarge(boxCodes, rowsWithChunks(a));
        const BoxCodeQuery q(query, a.extent);
        ChunkIndexFill chunks(layer, a);
        if (q.usable()) {
            storedBoxes(a, [&](u32 r, const BoxCodes& b, const u8* chunk) {
                boxCodes.push_back(b);
                chunks.add(chunk);
                if (q.meets(b, a.extent, query)) rows.push_back(r);
            });
        } else {
            storedBoxes(a, [&](u32 r, const BoxCodes& b, const u8* chunk) {
                boxCodes.push_back(b);
                chunks.add(chunk);
                if (meets(decodedBox(b, a.extent), query)) rows.push_back(r);
            });
        }
    }

    // The rows whose point meets `query` into `rows`: the test is a point
    // in a closed box, false for a NaN coordinate, without branches (about
    // one row in ten passes one of the tests); the rows are written ahead
    // into a block and as many kept as passed.
    template <typename Codec>
    void pointsIn(const GeometryArea& a, const RTreeBox& query, Codec) {
        const u32 points = storedPoints(a);
        const double minx = query.minx, miny = query.miny, maxx = query.maxx, maxy = query.maxy;
        const double* e = a.extent;
        u32 block[256];
        for (u32 first = 0; first < points; first += 256) {
            const u32 end = points - first < 256 ? points : first + 256;
            u32 n = 0;
            for (u32 r = first; r < end; ++r) {
                const point2_t p = Codec::decode(a.begin + static_cast<size_t>(r) * a.pointSize, e);
                block[n] = r;
                n += static_cast<u32>((p.x >= minx) & (p.x <= maxx) & (p.y >= miny) & (p.y <= maxy));
            }
            rows.insert(rows.end(), block, block + n);
        }
    }

    // The rows whose decoded bounds meet `query` into `rows`.
    void queryDecoded(Impl& layer, const RTreeBox& query) {
        const GeometryArea a = area(layer);
        const bool parts = a.type == gtLineString || a.type == gtPolygon;
        rows.clear();
        if (a.pointSize == 0 || (a.type != gtPoint && !parts)) return;
        const double* e = a.extent;
        if (!scanned[kDecoded]) {
            scanned[kDecoded] = true;
            if (a.type == gtPoint) {
                detail::withVertexCodec(layer.m_coordFormat, [&](auto codec) { pointsIn(a, query, codec); }, [] {});
                return;
            }
            detail::reserveLarge(rowBounds, rowsWithChunks(a));
            ChunkIndexFill chunks(layer, a);
            withDecodedBounds(layer.m_coordFormat, e, [&](auto start) {
                decodedBounds(a, start, [&](u32 r, const RTreeBox& box, const u8* chunk) {
                    rowBounds.push_back(box);
                    chunks.add(chunk);
                    if (meets(box, query)) rows.push_back(r);
                });
            });
            return;
        }
        if (!index[kDecoded]) {
            if (a.type == gtPoint) {
                index[kDecoded] = detail::withVertexCodec(
                    layer.m_coordFormat,
                    [&a, e](auto codec) {
                        return pointIndex(a, [e](const u8* p) { return decltype(codec)::decode(p, e); });
                    },
                    [] { return std::make_unique<PackedRTree>(); });
            } else {
                index[kDecoded] = treeOf(rowBounds);
            }
        }
        index[kDecoded]->search(query, rows, scratch);
    }

    // The tree over `bounds`, which it then no longer needs.
    static std::unique_ptr<PackedRTree> treeOf(RTreeBoxes& bounds) {
        auto tree = std::make_unique<PackedRTree>(bounds.data(), static_cast<u32>(bounds.size()));
        RTreeBoxes().swap(bounds);
        return tree;
    }
};

void NorlVectorDbLayer::Impl::QueryStateDeleter::operator()(QueryState* state) const { delete state; }

u32 NorlVectorDbLayer::Impl::getRowsInBox(double minx, double miny, double maxx, double maxy, u32* out, u32 capacity,
                                          bool exact) {
    const RTreeBox query = {minx, miny, maxx, maxy};
    if (query.empty()) return 0;
    if (!m_query) m_query.reset(new QueryState);
    QueryState& q = *m_query;
    // Point chunks never carry a box, whatever the header's flag says. The
    // stored boxes are no prefilter for an exact query: the builder does not
    // make every one enclose the decoded vertices (a NaN coordinate of a
    // quantised format decodes to the extent's edge, outside its row's box).
    if (!exact && m_hasBox && (m_geometryType == gtLineString || m_geometryType == gtPolygon))
        q.queryStored(*this, query);
    else
        q.queryDecoded(*this, query);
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
