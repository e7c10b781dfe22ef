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
u32 NorlVectorDbLayer::Impl::getPointsOfRows(const u32* rows, u32 rowCount, point2_t* out) const {
    if (m_geometryType != gtPoint) return 0;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (u32 r = 0; r < rowCount; ++r) {
        const u8* chunk = m_pointSize != 0 && rows[r] < m_featureCount ? pointChunk(rows[r]) : nullptr;
        out[r] = chunk ? detail::decodeVertex(m_coordFormat, chunk, m_extent) : point2_t::make(nan, nan);
    }
    return rowCount;
}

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
// Geometries of blocks of rows as ragged arrays (GeoArrow layout)

namespace {

// Counts the ragged arrays of line-string or polygon chunks and, with
// kWrite, fills them; `Codec` decodes the layer's vertices.
template <typename Codec, bool kWrite>
class RaggedParts {
public:
    RaggedParts(const GeometryArrays& out, const double* extent, bool polygons, std::uint64_t boxSize)
        : m_out(out), m_extent(extent), m_polygons(polygons), m_boxSize(boxSize) {}

    // Row `r` of the block, `chunk` null for a row without geometry; returns
    // the chunk's size. With kWrite the chunk was measured (its parts lie
    // before `end`); counting alone, a chunk that runs past `end` counts
    // nothing and gives kBadChunk, so that one walk both counts and checks.
    std::uint64_t row(u32 r, const u8* chunk, const u8* end) {
        if (kWrite) {
            m_out.geometryOffsets[r] = static_cast<std::int64_t>(m_polygons ? m_polygonCount : m_partCount);
            if (m_out.missing) m_out.missing[r] = chunk ? 0 : 1;
        }
        if (!chunk) return 0;
        const std::uint64_t coords = m_coordCount, parts = m_partCount, polygons = m_polygonCount;
        bool first = true;
        const std::uint64_t size =
            detail::walkChunkParts(chunk, static_cast<std::uint64_t>(end - chunk), m_boxSize, Codec::kSize,
                                   [this, &first](u8 kind, const u8* v, u32 n) { part(first, kind, v, n); });
        if (!kWrite && size == detail::kBadChunk) {
            m_coordCount = coords;
            m_partCount = parts;
            m_polygonCount = polygons;
        }
        return size;
    }

    GeometryArraySizes finish(u32 rows) const {
        if (kWrite) {
            m_out.geometryOffsets[rows] = static_cast<std::int64_t>(m_polygons ? m_polygonCount : m_partCount);
            m_out.partOffsets[m_partCount] = static_cast<std::int64_t>(m_coordCount);
            if (m_polygons) m_out.polygonOffsets[m_polygonCount] = static_cast<std::int64_t>(m_partCount);
        }
        GeometryArraySizes sizes;
        sizes.rows = rows;
        sizes.coords = m_coordCount;
        sizes.parts = m_partCount;
        sizes.polygons = m_polygonCount;
        return sizes;
    }

private:
    void part(bool& first, u8 kind, const u8* v, u32 n) {
        const bool opens = m_polygons && (first || kind != gptRingInternal);
        first = false;
        if (kWrite) {
            if (opens) m_out.polygonOffsets[m_polygonCount] = static_cast<std::int64_t>(m_partCount);
            m_out.partOffsets[m_partCount] = static_cast<std::int64_t>(m_coordCount);
            detail::decodeRun<Codec>(v, n, m_out.coords + m_coordCount, m_extent);
        }
        m_polygonCount += opens ? 1 : 0;
        ++m_partCount;
        m_coordCount += n;
    }

    const GeometryArrays& m_out;
    const double* m_extent;
    bool m_polygons;
    std::uint64_t m_boxSize;
    std::uint64_t m_coordCount = 0;
    std::uint64_t m_partCount = 0;
    std::uint64_t m_polygonCount = 0;
};

const GeometryArrays kNoArrays;

} // namespace

bool NorlVectorDbLayer::Impl::decodable() const {
    return (m_geometryType == gtPoint || m_geometryType == gtLineString || m_geometryType == gtPolygon) &&
           detail::validCoordinateFormat(m_coordFormat);
}

u8* NorlVectorDbLayer::Impl::pointChunk(u32 row) const {
    const std::uint64_t stored = static_cast<std::uint64_t>(m_geomEnd - m_dataBase) / m_pointSize;
    return row < stored ? m_dataBase + static_cast<size_t>(row) * m_pointSize : nullptr;
}

u8* NorlVectorDbLayer::Impl::chunkOfRow(u32 row) {
    if (row >= m_featureCount) return nullptr;
    if (m_geometryType == gtPoint) return pointChunk(row);
    buildChunkIndex();
    return row < m_chunkIndex.size() ? m_chunkIndex[row] : nullptr;
}

// Where a block that starts at `row` starts walking: the first chunk, the
// chunk index, a place the last block read left, or else the index made now.
u8* NorlVectorDbLayer::Impl::blockStart(u32 row) {
    if (row == 0) return m_dataBase;
    if (!m_chunkIndexBuilt) {
        for (const ChunkMark& mark : m_blockMarks)
            if (mark.row == row) return mark.chunk;
    }
    return chunkOfRow(row);
}

// The rows firstRow + r, r < rows, handed to `ragged` with their chunks as
// the cursor's walk measures them (null from a chunk that runs past the
// geometry area on). Counting walks each chunk once, checking it as it
// counts; writing checks a chunk before any of it is written, unless the
// chunks walked before already covered it. Leaves marks where the block
// started and ended for the next block.
template <bool kWrite, typename Codec, typename Ragged>
void NorlVectorDbLayer::Impl::raggedRange(u32 firstRow, u32 rows, Ragged& ragged) {
    u8* p = blockStart(firstRow);
    m_blockMarks[0] = ChunkMark{firstRow, p};
    const u8* const base = m_dataBase;
    // A block that starts inside (or just after) the run of checked chunks
    // extends it.
    const bool extends = p && static_cast<std::uint64_t>(p - base) <= m_checkedBytes;
    const std::uint64_t boxSize = detail::chunkBoxSize(m_hasBox);
    u8* good = p;
    detail::ChunkPrefetch prefetch(p ? p : m_geomEnd, m_geomEnd);
    for (u32 r = 0; r < rows; ++r) {
        if (!p) {
            ragged.row(r, nullptr, m_geomEnd);
            continue;
        }
        // Writing finds the chunks in the cache when their sizes were just
        // counted: it asks for them only when it checks them itself.
        const bool check = kWrite && static_cast<std::uint64_t>(p - base) >= m_checkedBytes;
        if (!kWrite || check) prefetch.at(p);
        if (check &&
            detail::chunkPartsSize(p, static_cast<std::uint64_t>(m_geomEnd - p), boxSize, Codec::kSize) == kBadChunk) {
            p = nullptr;
            ragged.row(r, nullptr, m_geomEnd);
            continue;
        }
        const std::uint64_t size = ragged.row(r, p, m_geomEnd);
        if (size == kBadChunk) {
            p = nullptr;
            continue;
        }
        p += size;
        good = p;
    }
    m_blockMarks[1] = ChunkMark{firstRow + rows, p};
    if (extends && static_cast<std::uint64_t>(good - base) > m_checkedBytes)
        m_checkedBytes = static_cast<std::uint64_t>(good - base);
}

template <bool kWrite>
GeometryArraySizes NorlVectorDbLayer::Impl::raggedBlock(u32 firstRow, u32 rowCount, const u32* listed,
                                                        const GeometryArrays& out) {
    if (!decodable()) return GeometryArraySizes();
    const u32 rows = listed ? rowCount : rowsFrom(firstRow, rowCount);
    if (m_geometryType == gtPoint) {
        if (kWrite) writePoints(firstRow, rows, listed, out);
        GeometryArraySizes sizes;
        sizes.rows = sizes.coords = rows;
        return sizes;
    }
    return detail::withVertexCodec(
        m_coordFormat,
        [&](auto codec) {
            RaggedParts<decltype(codec), kWrite> ragged(out, m_extent, m_geometryType == gtPolygon,
                                                        detail::chunkBoxSize(m_hasBox));
            if (listed) {
                // chunkOfRow's index, made once for the block.
                buildChunkIndex();
                const u8* const* index = m_chunkIndex.data();
                const size_t indexed = m_chunkIndex.size();
                for (u32 r = 0; r < rows; ++r)
                    ragged.row(r, listed[r] < indexed ? index[listed[r]] : nullptr, m_geomEnd);
            } else {
                raggedRange<kWrite, decltype(codec)>(firstRow, rows, ragged);
            }
            return ragged.finish(rows);
        },
        [] { return GeometryArraySizes(); });
}

void NorlVectorDbLayer::Impl::writePoints(u32 firstRow, u32 rows, const u32* listed, const GeometryArrays& out) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    if (!listed) {
        getPoints(firstRow, rows, out.coords);
        if (out.missing) {
            for (u32 r = 0; r < rows; ++r) out.missing[r] = pointChunk(firstRow + r) ? 0 : 1;
        }
        return;
    }
    for (u32 r = 0; r < rows; ++r) {
        const u8* chunk = listed[r] < m_featureCount ? pointChunk(listed[r]) : nullptr;
        out.coords[r] = chunk ? detail::decodeVertex(m_coordFormat, chunk, m_extent) : point2_t::make(nan, nan);
        if (out.missing) out.missing[r] = chunk ? 0 : 1;
    }
}

// ---------------------------------------------------------------------------
// Public forwarding, beside what it forwards to: the calls stay in one unit
// and are bound there.

void NorlVectorDbLayer::fetchGeometry(GeometryReturn* sink) { m_impl->fetchGeometry(sink); }
u32 NorlVectorDbLayer::getPoints(u32 firstRow, u32 rowCount, point2_t* out) const {
    return m_impl->getPoints(firstRow, rowCount, out);
}
u32 NorlVectorDbLayer::getPointsOfRows(const u32* rows, u32 rowCount, point2_t* out) const {
    return m_impl->getPointsOfRows(rows, rowCount, out);
}
GeometryArraySizes NorlVectorDbLayer::getGeometrySizes(u32 firstRow, u32 rowCount) {
    return m_impl->raggedBlock<false>(firstRow, rowCount, nullptr, kNoArrays);
}
u32 NorlVectorDbLayer::getGeometries(u32 firstRow, u32 rowCount, const GeometryArrays& out) {
    return m_impl->raggedBlock<true>(firstRow, rowCount, nullptr, out).rows;
}
GeometryArraySizes NorlVectorDbLayer::getGeometrySizesOfRows(const u32* rows, u32 rowCount) {
    return m_impl->raggedBlock<false>(0, rowCount, rows, kNoArrays);
}
u32 NorlVectorDbLayer::getGeometriesOfRows(const u32* rows, u32 rowCount, const GeometryArrays& out) {
    return m_impl->raggedBlock<true>(0, rowCount, rows, out).rows;
}

} // namespace ky
