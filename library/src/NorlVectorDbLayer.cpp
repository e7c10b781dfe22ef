// Layer reader: the public layer, its metadata and the cursor that walks the
// geometry chunks. Parsing is in NorlVectorDbLayerParse.cpp, geometry
// decoding in NorlVectorDbLayerGeometry.cpp, field reads in
// NorlVectorDbLayerFields.cpp, lists in NorlVectorDbLayerLists.cpp, in-place
// writes in NorlVectorDbLayerWrites.cpp, cookies and feature handles in
// NorlVectorDbLayerHandles.cpp.
#include <norldb/NorlVectorDbLayer.h>

#include <climits>
#include <limits>

#include "NorlVectorDbLayerImpl.h"
#include "detail/ByteOrder.h"
#include "detail/ChunkWalk.h"
#include "detail/ImageLayout.h"

namespace ky {

using detail::loadLE;

// ---------------------------------------------------------------------------
// Metadata

const char* NorlVectorDbLayer::Impl::getFieldDefn(u32 id, FieldTypeEnum& type, double& min, double& max) const {
    const Field* f = field(id);
    if (!f) return nullptr;
    type = static_cast<FieldTypeEnum>(f->type);
    min = f->min;
    max = f->max;
    return reinterpret_cast<const char*>(f->defn);
}

size_t NorlVectorDbLayer::Impl::getFieldOffset(u32 id) const {
    const Field* f = field(id);
    return f ? f->offset : std::numeric_limits<size_t>::max();
}

void NorlVectorDbLayer::Impl::getExtent(double& minx, double& miny, double& maxx, double& maxy) const {
    minx = m_extent[0];
    miny = m_extent[1];
    maxx = m_extent[2];
    maxy = m_extent[3];
}

// ---------------------------------------------------------------------------
// Geometry chunks and the cursor

std::uint64_t NorlVectorDbLayer::Impl::get_geometry_like_size(const u8* p) const {
    const std::uint64_t room = static_cast<std::uint64_t>(m_geomEnd - p);
    switch (m_geometryType) {
    case gtAny: {
        if (room < detail::kRawLengthSize) return kBadChunk;
        const std::uint64_t size = detail::kRawLengthSize + loadLE<u32>(p);
        return size <= room ? size : kBadChunk;
    }
    case gtPoint:
        return m_pointSize <= room ? m_pointSize : kBadChunk;
    case gtLineString:
    case gtPolygon:
        if (m_pointSize == 0) return 0;
        return detail::chunkPartsSize(p, room, detail::chunkBoxSize(m_hasBox), m_pointSize);
    default:
        return 0;
    }
}

void NorlVectorDbLayer::Impl::rewind() {
    m_row = -1;
    m_chunk = m_dataBase;
    m_chunkSize = 0;
}

// A chunk that would run past the geometry area ends the chunk walk: the
// cursor still visits every row, but that feature and all later ones have no
// geometry (a bulk-filled layer may hold rows without chunks).
bool NorlVectorDbLayer::Impl::next() {
    if (m_row == -1) {
        m_row = 0;
        if (m_featureCount == 0) return false;
        m_chunk = m_dataBase;
    } else {
        if (m_row == INT_MAX) return false;
        ++m_row;
        if (m_row >= static_cast<std::int32_t>(m_featureCount)) return false;
        if (!m_chunk) return true;
        m_chunk += m_chunkSize;
    }
    m_chunkSize = get_geometry_like_size(m_chunk);
    if (m_chunkSize == kBadChunk) {
        m_chunk = nullptr;
        m_chunkSize = 0;
    }
    return true;
}

namespace {

chunk_data_t chunkView(GeometryLikeEnum type, u8* chunk, std::uint64_t size) {
    chunk_data_t c = {0, nullptr};
    if (type == gtNone) return c;
    if (type == gtAny) {
        c.size = static_cast<size_t>(size - 4);
        c.pdata = chunk + 4;
    } else {
        c.size = static_cast<size_t>(size);
        c.pdata = chunk;
    }
    return c;
}

} // namespace

chunk_data_t NorlVectorDbLayer::Impl::getGeometryLikeChunk() const {
    if (m_row < 0 || !validRow(static_cast<u32>(m_row)) || !m_chunk) return chunk_data_t{0, nullptr};
    return chunkView(m_geometryType, m_chunk, m_chunkSize);
}

chunk_data_t NorlVectorDbLayer::Impl::getGeometryLikeChunk_internal(u32 row) const {
    // What the cursor shows on a layer without chunks: the empty chunk at the
    // start of the area.
    if (m_chunkless) return validRow(row) ? chunkView(m_geometryType, m_dataBase, 0) : chunk_data_t{0, nullptr};
    if (row >= m_chunkIndex.size()) return chunk_data_t{0, nullptr};
    u8* chunk = m_chunkIndex[row];
    return chunkView(m_geometryType, chunk, get_geometry_like_size(chunk));
}

// ---------------------------------------------------------------------------
// Public forwarding, beside what it forwards to: the calls stay in one unit
// and are bound there.

NorlVectorDbLayer::NorlVectorDbLayer(Impl* impl) : m_impl(impl) {}
NorlVectorDbLayer::~NorlVectorDbLayer() { delete m_impl; }
const char* NorlVectorDbLayer::name() const { return m_impl->name(); }
u32 NorlVectorDbLayer::getFieldCount() const { return m_impl->fieldCount(); }
const char* NorlVectorDbLayer::getFieldDefn(u32 field, FieldTypeEnum& type, double& min, double& max) const {
    return m_impl->getFieldDefn(field, type, min, max);
}
size_t NorlVectorDbLayer::getFieldOffset(u32 field) const { return m_impl->getFieldOffset(field); }
size_t NorlVectorDbLayer::getFeatureByteSize() const { return m_impl->rowSize(); }
u32 NorlVectorDbLayer::getFeatureCount() const { return m_impl->featureCount(); }
GeometryLikeEnum NorlVectorDbLayer::getGeometryType() const { return m_impl->geometryType(); }
CoordinateFormatEnum NorlVectorDbLayer::getCoordinateFormat() const { return m_impl->coordinateFormat(); }
bool NorlVectorDbLayer::hasFeatureBoxes() const { return m_impl->hasBoxes(); }
void NorlVectorDbLayer::getExtent(double& minx, double& miny, double& maxx, double& maxy) const {
    m_impl->getExtent(minx, miny, maxx, maxy);
}
void NorlVectorDbLayer::rewind() { m_impl->rewind(); }
bool NorlVectorDbLayer::next() { return m_impl->next(); }
int NorlVectorDbLayer::row() const { return m_impl->row(); }
chunk_data_t NorlVectorDbLayer::getGeometryLikeChunk() const { return m_impl->getGeometryLikeChunk(); }

} // namespace ky
