// Layer builder: geometry ingest. Turns WKT, WKB, points, point sequences,
// multi-part arrays and raw chunks into the geometry chunk of the open feature.
#include "NorlVectorDbLayerBuildImpl.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>

#include "detail/ByteOrder.h"
#include "detail/ChunkWalk.h"
#include "detail/SpatialiteGeometry.h"
#include "detail/VertexCodec.h"

namespace ky {

using detail::CoordinateRun;
using detail::storeLE;

namespace {

// A float vertex can round past the double it came from; rounding is
// monotonic, so the rounded bounds are the bounds of the stored vertices.
double storedBound(double v, CoordinateFormatEnum format) {
    return format == cfF32 ? static_cast<double>(static_cast<float>(v)) : v;
}

} // namespace

aabbox_t get_line_string_aabbox(const point2_t* points, size_t count) {
    aabbox_t box;
    std::memset(&box, 0, sizeof box);
    if (!points || count == 0) return box;
    double mn[2] = {points[0].x, points[0].y}, mx[2] = {points[0].x, points[0].y};
    detail::widenBounds(&points[1].x, count - 1, 2, mn, mx);
    box.minEdge.x = mn[0];
    box.minEdge.y = mn[1];
    box.maxEdge.x = mx[0];
    box.maxEdge.y = mx[1];
    return box;
}

void NorlVectorDbLayerBuild::Impl::geometryError() const {
    switch (m_geometryType) {
    case gtPoint:
        warning("write geometry error,type=point!");
        break;
    case gtLineString:
        warning("write geometry error,type=linestring!");
        break;
    case gtPolygon:
        warning("write geometry error,type=polygon!");
        break;
    default:
        break;
    }
}

size_t NorlVectorDbLayerBuild::Impl::partsChunkSize(const CoordinateRun* runs, size_t count) const {
    // Part and vertex counts are 16 bits in a chunk; a geometry that does not
    // fit is refused whole rather than stored with wrong counts.
    if (count > detail::kMaxChunkCount) return 0;
    const size_t vertexSize = coordinateFormatPointSize(m_coordFormat);
    size_t total = detail::chunkBoxSize(m_featureBoxes) + detail::kPartCountSize;
    for (size_t i = 0; i < count; ++i) {
        if (runs[i].count > detail::kMaxChunkCount) return 0;
        total += detail::kPartHeadSize + runs[i].count * vertexSize;
    }
    return total;
}

u8* NorlVectorDbLayerBuild::Impl::writeChunkHead(const double bounds[4], size_t count, u8* out) const {
    if (m_featureBoxes && !bounds) {
        std::memset(out, 0, detail::kChunkBoxSize);
    } else if (m_featureBoxes) {
        double b[4];
        for (int k = 0; k < 4; ++k) b[k] = storedBound(bounds[k], m_coordFormat);
        detail::encodeBox(b, m_quantum, m_extent, out);
    }
    out += detail::chunkBoxSize(m_featureBoxes);
    storeLE<u16>(out, static_cast<u16>(count));
    return out + detail::kPartCountSize;
}

// Flattened: the chunk head is written inline here, where every feature's
// chunk goes through, and stays a call for the block call.
__attribute__((flatten)) void NorlVectorDbLayerBuild::Impl::writePartsChunk(const CoordinateRun* runs, size_t count,
                                                                            const double bounds[4], u8* out) const {
    const size_t vertexSize = coordinateFormatPointSize(m_coordFormat);
    out = writeChunkHead(bounds, count, out);
    for (size_t i = 0; i < count; ++i) {
        out[0] = static_cast<u8>(runs[i].kind);
        storeLE<u16>(out + 1, static_cast<u16>(runs[i].count));
        out += detail::kPartHeadSize;
        detail::encodeVertices(m_coordFormat, runs[i].coords, runs[i].count, runs[i].stride, out, m_extent);
        out += runs[i].count * vertexSize;
    }
}

bool NorlVectorDbLayerBuild::Impl::encodeParts(const CoordinateRun* runs, size_t count, const double bounds[4]) {
    const size_t total = partsChunkSize(runs, count);
    if (total == 0) return false;
    // Written in place at the end of the geometry section.
    writePartsChunk(runs, count, bounds, m_geometry.pending(total));
    return true;
}

void NorlVectorDbLayerBuild::Impl::encodePoint(const double* xy) {
    // One vertex: the codec's own encode, which the run encoders match byte
    // for byte, without their per-run dispatch.
    u8* out = m_geometry.pending(coordinateFormatPointSize(m_coordFormat));
    detail::withVertexCodec(
        m_coordFormat, [&](auto codec) { decltype(codec)::encode(xy[0], xy[1], out, m_extent); }, [] {});
}

void NorlVectorDbLayerBuild::Impl::setGeometry(const void* data, size_t size, GeometryLikeFormat format) {
    m_geometry.dropPending();
    // The common case first: one point into a point layer.
    if (m_geometryType == gtPoint && format == ginPoint2 && data && detail::validCoordinateFormat(m_coordFormat)) {
        encodePoint(&static_cast<const point2_t*>(data)->x);
        return;
    }
    if (m_geometryType == gtNone) return;
    if (m_geometryType == gtAny) {
        if (format != ginRAW) warnNotRaw();
        setRawGeometry(data, data ? size : 0);
        return;
    }
    if (!detail::validCoordinateFormat(m_coordFormat)) return;
    if (format == ginWKT || format == ginWKB) {
        setParsedGeometry(format == ginWKT
                              ? detail::ParsedGeometry::fromWkt(static_cast<const char*>(data))
                              : detail::ParsedGeometry::fromWkb(static_cast<const unsigned char*>(data), size));
        return;
    }
    setArrayGeometry(data, size, format);
}

inline void NorlVectorDbLayerBuild::Impl::setRawGeometry(const void* data, size_t length) {
    // The chunk announces its length in 32 bits; a longer input would make
    // every later chunk unreadable, so it leaves the feature empty.
    if (length > 0xFFFFFFFFu) {
        char message[1024];
        std::snprintf(message, sizeof message,
                      "the layer[%s] raw geometry is longer than 4294967295 bytes, it is not stored!", m_name.c_str());
        warning(message);
        return;
    }
    u8* out = m_geometry.pending(detail::kRawLengthSize + length);
    storeLE<u32>(out, static_cast<u32>(length));
    if (length) std::memcpy(out + detail::kRawLengthSize, data, length);
}

// A WKT or WKB geometry, parsed: its class must match the layer's type.
inline void NorlVectorDbLayerBuild::Impl::setParsedGeometry(const detail::ParsedGeometry& g) {
    const int cls = g.classCode();
    double bounds[4] = {0.0, 0.0, 0.0, 0.0};
    if (g.valid()) g.bounds(bounds);
    m_runs.clear();
    switch (m_geometryType) {
    case gtPoint: {
        double p[2];
        if (cls != 1 || !g.firstPoint(p[0], p[1])) {
            geometryError();
            return;
        }
        encodePoint(p);
        return;
    }
    case gtLineString:
        if (cls == 2 || cls == 5) g.lineStrings(m_runs);
        if ((cls != 2 && cls != 5) || !encodeParts(m_runs.data(), m_runs.size(), bounds)) geometryError();
        return;
    case gtPolygon:
        if (cls == 3 || cls == 6) g.polygonRings(m_runs);
        if ((cls != 3 && cls != 6) || !encodeParts(m_runs.data(), m_runs.size(), bounds)) geometryError();
        return;
    default:
        return;
    }
}

// A point (ginPoint2) or a line string (ginLineString, `size` vertices).
inline void NorlVectorDbLayerBuild::Impl::setArrayGeometry(const void* data, size_t size, GeometryLikeFormat format) {
    if (m_geometryType == gtPoint) {
        if (format != ginPoint2 || !data) {
            geometryError();
            return;
        }
        encodePoint(&static_cast<const point2_t*>(data)->x);
        return;
    }
    if (m_geometryType != gtLineString || format != ginLineString) {
        if (m_geometryType == gtLineString || m_geometryType == gtPolygon) geometryError();
        return;
    }
    const point2_t* points = static_cast<const point2_t*>(data);
    CoordinateRun run;
    run.kind = gptLineString;
    run.coords = points ? &points->x : nullptr;
    run.count = points ? size : 0;
    run.stride = 2;
    // Without vertices there are no bounds: the box stays all zero. Only
    // a layer with boxes needs the bounds at all.
    const bool bounded = m_featureBoxes && run.count && run.count <= detail::kMaxChunkCount;
    double bounds[4] = {0.0, 0.0, 0.0, 0.0};
    if (bounded) {
        const aabbox_t box = get_line_string_aabbox(points, run.count);
        bounds[0] = box.minEdge.x;
        bounds[1] = box.minEdge.y;
        bounds[2] = box.maxEdge.x;
        bounds[3] = box.maxEdge.y;
    }
    if (!encodeParts(&run, 1, bounded ? bounds : nullptr)) geometryError();
}

void NorlVectorDbLayerBuild::Impl::setGeometryParts(const point2_t* points, const u32* partLengths, u32 partCount) {
    m_geometry.dropPending();
    if (m_geometryType == gtNone) return;
    if (m_geometryType == gtAny) {
        // Raw layers take only raw chunks; parts leave the feature empty.
        warnNotRaw();
        return;
    }
    if (!detail::validCoordinateFormat(m_coordFormat)) return;
    if (m_geometryType != gtLineString && m_geometryType != gtPolygon) {
        geometryError();
        return;
    }
    // No parts is the empty geometry: the feature keeps the empty chunk, as
    // an empty multi-geometry in WKB leaves it.
    if (partCount == 0) return;
    if (!partLengths || partCount > detail::kMaxChunkCount) {
        geometryError();
        return;
    }
    size_t vertices = 0;
    for (u32 k = 0; k < partCount; ++k) vertices += partLengths[k];
    if (vertices && !points) {
        geometryError();
        return;
    }
    const bool polygon = m_geometryType == gtPolygon;
    m_runs.resize(partCount);
    size_t at = 0;
    for (u32 k = 0; k < partCount; ++k) {
        CoordinateRun& run = m_runs[k];
        run.kind = !polygon ? gptLineString : k == 0 ? gptRingExternal : gptRingInternal;
        run.coords = points ? &points[at].x : nullptr;
        run.count = partLengths[k];
        run.stride = 2;
        at += partLengths[k];
    }
    // The bounds WKB input gets: of every line string, of a polygon's outer
    // ring only, and inverted (+max, -max) when those have no vertex.
    double bounds[4] = {0.0, 0.0, 0.0, 0.0};
    if (m_featureBoxes) {
        double mn[2] = {DBL_MAX, DBL_MAX}, mx[2] = {-DBL_MAX, -DBL_MAX};
        for (u32 k = 0; k < (polygon ? 1u : partCount); ++k)
            if (m_runs[k].count <= detail::kMaxChunkCount)
                detail::widenBounds(m_runs[k].coords, m_runs[k].count, 2, mn, mx);
        bounds[0] = mn[0];
        bounds[1] = mn[1];
        bounds[2] = mx[0];
        bounds[3] = mx[1];
    }
    if (!encodeParts(m_runs.data(), m_runs.size(), m_featureBoxes ? bounds : nullptr)) geometryError();
}

void NorlVectorDbLayerBuild::Impl::warnNotRaw() const {
    std::printf("%s\n", "\nWarning: geometry type is set to gtAny, but geometry input has set not ginRAW!");
}

void NorlVectorDbLayerBuild::Impl::appendEmptyChunks(std::uint64_t count) {
    if (count == 0) return;
    // One empty chunk made the usual way, then copied in runs.
    appendEmptyChunk(false);
    const size_t n = m_geometry.pendingSize();
    if (n == 0 || n > 16) return;
    m_geometry.commit();
    u8 chunk[16];
    std::memcpy(chunk, m_geometry.lastChunk(), n);
    const size_t perRun = 65536 / n;
    for (std::uint64_t left = count - 1; left > 0;) {
        const size_t run = left < perRun ? static_cast<size_t>(left) : perRun;
        u8* out = m_geometry.pending(run * n);
        for (size_t k = 0; k < run; ++k, out += n) std::memcpy(out, chunk, n);
        m_geometry.commit();
        left -= run;
    }
}

size_t NorlVectorDbLayerBuild::Impl::chunkSizeAt(const u8* p, size_t room) const {
    switch (m_geometryType) {
    case gtAny:
        return room < detail::kRawLengthSize ? room : detail::kRawLengthSize + detail::loadLE<u32>(p);
    case gtPoint:
        return coordinateFormatPointSize(m_coordFormat);
    case gtLineString:
    case gtPolygon: {
        // What does not fit ends at the room.
        const std::uint64_t size = detail::chunkPartsSize(p, room, detail::chunkBoxSize(m_featureBoxes),
                                                          coordinateFormatPointSize(m_coordFormat));
        return size == detail::kBadChunk ? room : static_cast<size_t>(size);
    }
    default:
        return 0;
    }
}

size_t NorlVectorDbLayerBuild::Impl::chunkBytes(std::uint64_t rows) const { return chunkBytesFrom(0, rows); }

size_t NorlVectorDbLayerBuild::Impl::chunkBytesFrom(size_t from, std::uint64_t rows) const {
    const bool shaped = m_geometryType == gtAny ||
                        ((m_geometryType == gtPoint || m_geometryType == gtLineString || m_geometryType == gtPolygon) &&
                         detail::validCoordinateFormat(m_coordFormat));
    if (!shaped) return m_geometry.size() - from;
    // A chunk never straddles two pieces; a size that runs past its piece
    // (the layer's shape changed after chunks were kept) ends at the piece.
    size_t at = 0, bytes = 0;
    std::uint64_t left = rows;
    m_geometry.forEachPiece([&](const u8* p, size_t n) {
        size_t k = from > at ? std::min(from - at, n) : 0;
        at += n;
        const size_t start = k;
        for (; k < n && left; --left) {
            const size_t c = chunkSizeAt(p + k, n - k);
            k += c == 0 || c > n - k ? n - k : c;
        }
        bytes += k - start;
    });
    return bytes;
}

size_t NorlVectorDbLayerBuild::Impl::chunkOffset(std::uint64_t row) const {
    if (m_chunkMark.row != 0 && m_chunkMark.row <= row)
        return m_chunkMark.offset + chunkBytesFrom(m_chunkMark.offset, row - m_chunkMark.row);
    return chunkBytes(row);
}

void NorlVectorDbLayerBuild::Impl::appendEmptyChunk(bool warn) {
    // Readers find a feature's chunk by walking all earlier ones, so a feature
    // without a geometry still gets exactly one chunk: the empty geometry of
    // the layer's shape.
    switch (m_geometryType) {
    case gtAny:
        std::memset(m_geometry.pending(detail::kRawLengthSize), 0, detail::kRawLengthSize);
        break;
    case gtPoint: {
        if (!detail::validCoordinateFormat(m_coordFormat)) break;
        if (m_coordFormat == cfF32 || m_coordFormat == cfF64) {
            const double nan[2] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::quiet_NaN()};
            encodePoint(nan);
        } else {
            // Quantised formats have no code for "no point".
            if (warn) {
                char message[1024];
                std::snprintf(message, sizeof message,
                              "the layer[%s] feature[%llu] has no point, it is stored as the codes (0,0)!",
                              m_name.c_str(), static_cast<unsigned long long>(m_featureCount));
                warning(message);
            }
            const size_t n = coordinateFormatPointSize(m_coordFormat);
            std::memset(m_geometry.pending(n), 0, n);
        }
        break;
    }
    case gtLineString:
    case gtPolygon: {
        if (!detail::validCoordinateFormat(m_coordFormat)) break;
        const size_t n = detail::chunkBoxSize(m_featureBoxes) + detail::kPartCountSize;
        std::memset(m_geometry.pending(n), 0, n);
        break;
    }
    default:
        break;
    }
}

} // namespace ky
