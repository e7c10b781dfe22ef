// Layer builder: geometry ingest. Turns WKT, WKB, points, point sequences and
// raw chunks into the geometry chunk of the open feature.
#include "NorlVectorDbLayerBuildImpl.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "detail/ByteOrder.h"
#include "detail/Quantize.h"
#include "detail/SpatialiteGeometry.h"

namespace ky {

using detail::CoordinateRun;
using detail::storeLE;

namespace {

bool validCoordinateFormat(int format) { return format >= cfF32 && format <= cfTx32; }

// 16-bit box code: saturating quantisation limited to 0..65535.
u16 boxCode(double v, double min, double max) {
    const u32 code = detail::quantize(v, min, max, 65535.0);
    return static_cast<u16>(code > 0xFFFFu ? 0xFFFFu : code);
}

template <typename F>
void encodeEach(const double* coords, size_t count, size_t stride, u8* out, size_t vertexSize, F store) {
    for (size_t i = 0; i < count; ++i, coords += stride, out += vertexSize) store(coords[0], coords[1], out);
}

} // namespace

void NorlVectorDbLayerBuild::Impl::encodeVertices(const double* coords, size_t count, size_t stride, u8* out) const {
    const double minX = m_extent[0], minY = m_extent[1], maxX = m_extent[2], maxY = m_extent[3];
    switch (m_coordFormat) {
    case cfF32:
        encodeEach(coords, count, stride, out, 8, [](double x, double y, u8* o) {
            storeLE<float>(o, static_cast<float>(x));
            storeLE<float>(o + 4, static_cast<float>(y));
        });
        break;
    case cfF64:
        encodeEach(coords, count, stride, out, 16, [](double x, double y, u8* o) {
            storeLE<double>(o, x);
            storeLE<double>(o + 8, y);
        });
        break;
    case cfTx16:
        encodeEach(coords, count, stride, out, 4, [=](double x, double y, u8* o) {
            storeLE<u16>(o, static_cast<u16>(detail::quantize(x, minX, maxX, 65535.0)));
            storeLE<u16>(o + 2, static_cast<u16>(detail::quantize(y, minY, maxY, 65535.0)));
        });
        break;
    case cfTx24:
        encodeEach(coords, count, stride, out, 6, [=](double x, double y, u8* o) {
            detail::storeU24(o, detail::quantize(x, minX, maxX, 16777215.0));
            detail::storeU24(o + 3, detail::quantize(y, minY, maxY, 16777215.0));
        });
        break;
    case cfTx32:
        encodeEach(coords, count, stride, out, 8, [=](double x, double y, u8* o) {
            point2_x32_t q;
            q.x = detail::quantize(x, minX, maxX, 4294967295.0);
            q.y = detail::quantize(y, minY, maxY, 4294967295.0);
            storeLE<u32>(o, q.x);
            storeLE<u32>(o + 4, q.y);
        });
        break;
    default:
        break;
    }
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

bool NorlVectorDbLayerBuild::Impl::encodeParts(const CoordinateRun* runs, size_t count, const double bounds[4]) {
    // Part and vertex counts are 16 bits in a chunk; a geometry that does not
    // fit is refused whole rather than stored with wrong counts.
    if (count > 0xFFFF) return false;
    const size_t vertexSize = coordinateFormatPointSize(m_coordFormat);
    size_t total = (m_featureBoxes ? 8 : 0) + 2;
    for (size_t i = 0; i < count; ++i) {
        if (runs[i].count > 0xFFFF) return false;
        total += 3 + runs[i].count * vertexSize;
    }
    m_currentGeometry.resize(total);
    u8* out = m_currentGeometry.data();
    if (m_featureBoxes && !bounds) {
        std::memset(out, 0, 8);
        out += 8;
    } else if (m_featureBoxes) {
        storeLE<u16>(out, boxCode(bounds[0] - m_quantum[0], m_extent[0], m_extent[2]));
        storeLE<u16>(out + 2, boxCode(bounds[1] - m_quantum[1], m_extent[1], m_extent[3]));
        storeLE<u16>(out + 4, boxCode(bounds[2] + m_quantum[0], m_extent[0], m_extent[2]));
        storeLE<u16>(out + 6, boxCode(bounds[3] + m_quantum[1], m_extent[1], m_extent[3]));
        out += 8;
    }
    storeLE<u16>(out, static_cast<u16>(count));
    out += 2;
    for (size_t i = 0; i < count; ++i) {
        out[0] = static_cast<u8>(runs[i].kind);
        storeLE<u16>(out + 1, static_cast<u16>(runs[i].count));
        out += 3;
        encodeVertices(runs[i].coords, runs[i].count, runs[i].stride, out);
        out += runs[i].count * vertexSize;
    }
    return true;
}

void NorlVectorDbLayerBuild::Impl::setGeometry(const void* data, size_t size, GeometryLikeFormat format) {
    m_currentGeometry.clear();
    // The common case first: one point into a point layer.
    if (m_geometryType == gtPoint && format == ginPoint2 && data && validCoordinateFormat(m_coordFormat)) {
        m_currentGeometry.resize(coordinateFormatPointSize(m_coordFormat));
        encodeVertices(&static_cast<const point2_t*>(data)->x, 1, 2, m_currentGeometry.data());
        return;
    }
    if (m_geometryType == gtNone) return;

    if (m_geometryType == gtAny) {
        if (format != ginRAW)
            std::printf("%s\n", "\nWarning: geometry type is set to gtAny, but geometry input has set not ginRAW!");
        const size_t length = data ? size : 0;
        // The chunk announces its length in 32 bits; a longer input would make
        // every later chunk unreadable, so it leaves the feature empty.
        if (length > 0xFFFFFFFFu) {
            char message[1024];
            std::snprintf(message, sizeof message,
                          "the layer[%s] raw geometry is longer than 4294967295 bytes, it is not stored!",
                          m_name.c_str());
            warning(message);
            return;
        }
        m_currentGeometry.resize(4 + length);
        storeLE<u32>(m_currentGeometry.data(), static_cast<u32>(length));
        if (length) std::memcpy(m_currentGeometry.data() + 4, data, length);
        return;
    }

    if (!validCoordinateFormat(m_coordFormat)) return;
    const size_t vertexSize = coordinateFormatPointSize(m_coordFormat);
    std::vector<CoordinateRun> runs;

    if (format == ginWKT || format == ginWKB) {
        const detail::ParsedGeometry g =
            format == ginWKT ? detail::ParsedGeometry::fromWkt(static_cast<const char*>(data))
                             : detail::ParsedGeometry::fromWkb(static_cast<const unsigned char*>(data), size);
        const int cls = g.classCode();
        double bounds[4] = {0.0, 0.0, 0.0, 0.0};
        if (g.valid()) g.bounds(bounds);
        switch (m_geometryType) {
        case gtPoint: {
            double p[2];
            if (cls != 1 || !g.firstPoint(p[0], p[1])) {
                geometryError();
                return;
            }
            m_currentGeometry.resize(vertexSize);
            encodeVertices(p, 1, 2, m_currentGeometry.data());
            return;
        }
        case gtLineString:
            if (cls == 2 || cls == 5) g.lineStrings(runs);
            if ((cls != 2 && cls != 5) || !encodeParts(runs.data(), runs.size(), bounds)) geometryError();
            return;
        case gtPolygon:
            if (cls == 3 || cls == 6) g.polygonRings(runs);
            if ((cls != 3 && cls != 6) || !encodeParts(runs.data(), runs.size(), bounds)) geometryError();
            return;
        default:
            return;
        }
    }

    switch (m_geometryType) {
    case gtPoint:
        if (format != ginPoint2 || !data) {
            geometryError();
            return;
        }
        m_currentGeometry.resize(vertexSize);
        encodeVertices(&static_cast<const point2_t*>(data)->x, 1, 2, m_currentGeometry.data());
        return;
    case gtLineString: {
        if (format != ginLineString) {
            geometryError();
            return;
        }
        const point2_t* points = static_cast<const point2_t*>(data);
        CoordinateRun run;
        run.kind = gptLineString;
        run.coords = points ? &points->x : nullptr;
        run.count = points ? size : 0;
        run.stride = 2;
        const aabbox_t box = get_line_string_aabbox(points, run.count);
        const double bounds[4] = {box.minEdge.x, box.minEdge.y, box.maxEdge.x, box.maxEdge.y};
        // Without vertices there are no bounds: the box stays all zero.
        if (!encodeParts(&run, 1, run.count ? bounds : nullptr)) geometryError();
        return;
    }
    case gtPolygon:
        geometryError();
        return;
    default:
        return;
    }
}

void NorlVectorDbLayerBuild::Impl::appendEmptyChunk() {
    // Readers find a feature's chunk by walking all earlier ones, so a feature
    // without a geometry still gets exactly one chunk: the empty geometry of
    // the layer's shape.
    std::vector<u8>& out = m_geometryBuffer;
    switch (m_geometryType) {
    case gtAny:
        out.insert(out.end(), 4, 0);
        break;
    case gtPoint: {
        if (!validCoordinateFormat(m_coordFormat)) break;
        if (m_coordFormat == cfF32 || m_coordFormat == cfF64) {
            const double nan[2] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::quiet_NaN()};
            const size_t at = out.size();
            out.resize(at + coordinateFormatPointSize(m_coordFormat));
            encodeVertices(nan, 1, 2, out.data() + at);
        } else {
            // Quantised formats have no code for "no point".
            char message[1024];
            std::snprintf(message, sizeof message,
                          "the layer[%s] feature[%llu] has no point, it is stored as the codes (0,0)!",
                          m_name.c_str(), static_cast<unsigned long long>(m_featureCount));
            warning(message);
            out.insert(out.end(), coordinateFormatPointSize(m_coordFormat), 0);
        }
        break;
    }
    case gtLineString:
    case gtPolygon:
        if (!validCoordinateFormat(m_coordFormat)) break;
        out.insert(out.end(), (m_featureBoxes ? 8 : 0) + 2, 0);
        break;
    default:
        break;
    }
}

} // namespace ky
