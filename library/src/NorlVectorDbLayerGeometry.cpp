// Layer reader: geometry decoding into a GeometryReturn sink, by the cursor,
// by feature handles and in batches of points.
#include <norldb/NorlVectorDbLayer.h>

#include <limits>

#include "NorlVectorDbLayerImpl.h"
#include "detail/ByteOrder.h"
#include "detail/ImageLayout.h"
#include "detail/VertexCodec.h"

namespace ky {

using detail::loadLE;

// A single vertex needs no scratch: it is decoded on the stack. As always,
// the sink's answer to begin does not hold back the point. Small enough to
// inline into the cursor, where points are the common case.
inline void NorlVectorDbLayer::Impl::fetchPoint(const u8* chunk, GeometryReturn* sink) const {
    point2_t point = m_coordFormat == cfF32 ? detail::F32Codec::decode(chunk, m_extent)
                                            : detail::decodeVertex(m_coordFormat, chunk, m_extent);
    sink->begin(nullptr);
    sink->returnGeomrtryPart(gptPoint2, &point, 1);
    sink->end();
}

// Chunks reaching this point were measured by the walk, so every count read
// here lies inside the geometry area.
void NorlVectorDbLayer::Impl::fetchGeometry_internal(const u8* chunk, GeometryReturn* sink) {
    if (!sink || m_pointSize == 0) return;
    if (m_geometryType == gtPoint) {
        fetchPoint(chunk, sink);
        return;
    }
    if (m_geometryType != gtLineString && m_geometryType != gtPolygon) return;
    const u8* p = chunk;
    bool keep;
    if (m_hasBox) {
        double box[4];
        detail::decodeBox(p, m_extent, box);
        keep = sink->begin(box);
        p += detail::kChunkBoxSize;
    } else {
        keep = sink->begin(nullptr);
    }
    if (!keep) return;
    const u32 parts = loadLE<u16>(p);
    p += detail::kPartCountSize;
    for (u32 i = 0; i < parts; ++i) {
        const u8 kind = p[0];
        const u32 n = loadLE<u16>(p + 1);
        p += detail::kPartHeadSize;
        // The scratch only grows: it is overwritten, never cleared or filled.
        if (m_scratch.size() < n) m_scratch.resize(n);
        point2_t* out = m_scratch.data();
        detail::decodeVertices(m_coordFormat, p, n, out, m_extent);
        p += static_cast<size_t>(n) * m_pointSize;
        sink->returnGeomrtryPart(static_cast<GeometryPartEnum>(kind), out, static_cast<int>(n));
    }
    sink->end();
}

void NorlVectorDbLayer::Impl::fetchGeometry_internal(u32 row, GeometryReturn* sink) {
    if (row < m_chunkIndex.size()) fetchGeometry_internal(m_chunkIndex[row], sink);
}

void NorlVectorDbLayer::Impl::fetchGeometry(GeometryReturn* sink) {
    if (m_row < 0 || !validRow(static_cast<u32>(m_row)) || !m_chunk) return;
    if (m_geometryType == gtPoint && sink && m_pointSize != 0)
        fetchPoint(m_chunk, sink);
    else
        fetchGeometry_internal(m_chunk, sink);
}

// A point layer's chunks are its points, one after another from the start of
// the geometry area, so row r's point is at a fixed place. The rows whose
// point would lie past the area are the ones the chunk walk gives no geometry.
u32 NorlVectorDbLayer::Impl::getPoints(u32 firstRow, u32 rowCount, point2_t* out) const {
    if (m_geometryType != gtPoint) return 0;
    const u32 rows = rowsFrom(firstRow, rowCount);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::uint64_t stored = 0;
    if (m_pointSize != 0) stored = static_cast<std::uint64_t>(m_geomEnd - m_dataBase) / m_pointSize;
    u32 decoded = 0;
    if (firstRow < stored) {
        decoded = static_cast<u32>(std::min<std::uint64_t>(rows, stored - firstRow));
        detail::decodeVertices(m_coordFormat, m_dataBase + static_cast<size_t>(firstRow) * m_pointSize, decoded, out,
                               m_extent);
    }
    for (u32 r = decoded; r < rows; ++r) out[r] = point2_t::make(nan, nan);
    return rows;
}

// ---------------------------------------------------------------------------
// Public forwarding, beside what it forwards to: the calls stay in one unit
// and are bound there.

void NorlVectorDbLayer::fetchGeometry(GeometryReturn* sink) { m_impl->fetchGeometry(sink); }
u32 NorlVectorDbLayer::getPoints(u32 firstRow, u32 rowCount, point2_t* out) const {
    return m_impl->getPoints(firstRow, rowCount, out);
}

} // namespace ky
