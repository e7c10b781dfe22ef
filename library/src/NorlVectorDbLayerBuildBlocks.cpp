// Layer builder: the geometries of a block of rows from ragged arrays
// (GeoArrow layout), stored as exactly the chunks the per-feature calls
// store, in place of the chunks those rows had.
#include "NorlVectorDbLayerBuildImpl.h"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "detail/ByteOrder.h"
#include "detail/VertexCodec.h"

namespace ky {

namespace {

// `count` + 1 offsets that never decrease and stay within 0 .. `limit`.
bool offsetsValid(const std::int64_t* offsets, std::uint64_t count, std::uint64_t limit) {
    // A null array fails outright. Then a negative first offset, any decrease, or a final offset
    // beyond `limit` rejects the array. With offsets {0,2,5} and count 2, a limit of 5 passes and
    // a limit of 4 fails. With count 0 only offsets[0] is read.
    if (!offsets) return false;
    if (offsets[0] < 0) return false;
    for (std::uint64_t k = 0; k < count; ++k)
        if (offsets[k + 1] < offsets[k]) return false;
    return static_cast<std::uint64_t>(offsets[count]) <= limit;
}

// Entries [first, last) of level `at` of the arrays: the rows' own
// offsets, or one entry per row when they are null.
struct Range {
    std::uint64_t first;
    std::uint64_t last;
};

// With null offsets, row k maps to the single entry [k, k+1). Otherwise it maps to [offsets[k],
// offsets[k+1]). Callers rely on the arrays having passed geometryArraysValid first.
Range entries(const std::int64_t* offsets, std::uint64_t k) {
    if (!offsets) return Range{k, k + 1};
    return Range{static_cast<std::uint64_t>(offsets[k]), static_cast<std::uint64_t>(offsets[k + 1])};
}

} // namespace

// Point rows need exactly one coordinate each, and their offsets are ignored. For other types,
// part offsets must stay within the coordinates and polygon offsets within the parts. Geometry
// offsets, when given, must stay within whichever level the rows index. Without geometry offsets,
// that level must hold exactly one entry per row.
bool NorlVectorDbLayerBuild::Impl::geometryArraysValid(u32 rowCount, GeometryLikeEnum type,
                                                       const GeometryArraysView& in) const {
    if (rowCount == 0) return true;
    if (type == gtPoint) return in.coords && in.coordCount == rowCount;
    if (in.partCount && !offsetsValid(in.partOffsets, in.partCount, in.coordCount)) return false;
    if (in.coordCount && !in.coords) return false;
    std::uint64_t rowsInto = in.partCount;
    if (type == gtPolygon) {
        if (in.polygonCount && !offsetsValid(in.polygonOffsets, in.polygonCount, in.partCount)) return false;
        rowsInto = in.polygonCount;
    }
    if (!in.geometryOffsets) return rowsInto == rowCount;
    return offsetsValid(in.geometryOffsets, rowCount, rowsInto);
}

// Returns the byte size rowChunk will write for row r, so both must agree case by case. The size
// is the empty head, plus one part head per part, plus each vertex at the format's point size. For
// a line-string row with parts [3,5) and part offsets 10, 14, 20 at 3, 4, 5, that is empty + 2
// heads + 10 vertices.
size_t NorlVectorDbLayerBuild::Impl::rowChunkSize(const GeometryArraysView& in, u32 r, bool& refused) const {
    refused = false;
    const size_t empty = detail::chunkBoxSize(m_featureBoxes) + detail::kPartCountSize;
    if (in.missing && in.missing[r]) return empty;
    // The row's parts are a run of consecutive entries, their vertices too.
    Range parts = entries(in.geometryOffsets, r);
    // For polygons, the row's entries are polygons. Their ring range comes from the polygon
    // offsets at the first and last polygon.
    if (m_geometryType == gtPolygon) {
        if (parts.last == parts.first) return empty;
        parts = Range{static_cast<std::uint64_t>(in.polygonOffsets[parts.first]),
                      static_cast<std::uint64_t>(in.polygonOffsets[parts.last])};
    }
    if (parts.last == parts.first) return empty;
    // A row with too many parts, or any part with too many vertices, is refused and sized as the
    // empty chunk.
    refused = parts.last - parts.first > detail::kMaxChunkCount;
    for (std::uint64_t k = parts.first; k < parts.last && !refused; ++k)
        refused = in.partOffsets[k + 1] - in.partOffsets[k] > static_cast<std::int64_t>(detail::kMaxChunkCount);
    if (refused) return empty;
    const std::uint64_t vertices = static_cast<std::uint64_t>(in.partOffsets[parts.last] - in.partOffsets[parts.first]);
    return empty + detail::kPartHeadSize * static_cast<size_t>(parts.last - parts.first) +
           static_cast<size_t>(vertices) * coordinateFormatPointSize(m_coordFormat);
}

// Writes row r's chunk at `out` and returns its length. This equals rowChunkSize for the same row
// and flag, so the rows fill exactly the bytes reserved for them.
size_t NorlVectorDbLayerBuild::Impl::rowChunk(const GeometryArraysView& in, u32 r, bool refused, u8* out) const {
    const size_t empty = detail::chunkBoxSize(m_featureBoxes) + detail::kPartCountSize;
    const bool polygon = m_geometryType == gtPolygon;
    const Range g = entries(in.geometryOffsets, r);
    const std::int64_t* v = in.partOffsets;
    // The parts are consecutive entries of the part offsets.
    const std::uint64_t parts =
        polygon ? (g.last > g.first ? static_cast<std::uint64_t>(in.polygonOffsets[g.last] - in.polygonOffsets[g.first])
                                    : 0)
                : g.last - g.first;
    // The empty geometry is all-zero bytes: a zero box, if any, and a zero part count. This is the
    // same chunk appendEmptyChunk stores for these layers.
    if (refused || parts == 0 || (in.missing && in.missing[r])) {
        // No parts, missing or refused: the empty geometry.
        std::memset(out, 0, empty);
        return empty;
    }
    // Line strings: every part, each bounding the row. Polygons: each
    // polygon's rings, its first one outer and alone bounding it.
    auto forEachPart = [&](auto&& put) {
        for (std::uint64_t k = g.first; k < g.last; ++k) {
            if (!polygon) {
                put(k, gptLineString);
                continue;
            }
            const Range rings = entries(in.polygonOffsets, k);
            for (std::uint64_t j = rings.first; j < rings.last; ++j)
                put(j, j == rings.first ? gptRingExternal : gptRingInternal);
        }
    };
    // These bounds are read only when the layer stores boxes; otherwise writeChunkHead writes no
    // box.
    double bounds[4] = {DBL_MAX, DBL_MAX, -DBL_MAX, -DBL_MAX};
    if (m_featureBoxes) {
        double mn[2] = {DBL_MAX, DBL_MAX}, mx[2] = {-DBL_MAX, -DBL_MAX};
        forEachPart([&](std::uint64_t part, int kind) {
            // Parts without vertices are skipped. If no counted part has a vertex, min and max
            // stay at +max and -max, matching the inverted bounds setGeometryParts produces.
            if (kind != gptRingInternal && v[part + 1] > v[part])
                detail::widenBounds(&in.coords[v[part]].x, static_cast<size_t>(v[part + 1] - v[part]), 2, mn, mx);
        });
        bounds[0] = mn[0];
        bounds[1] = mn[1];
        bounds[2] = mx[0];
        bounds[3] = mx[1];
    }
    // The part count is stored in 16 bits. Refused rows never reach here, so it fits.
    u8* o = writeChunkHead(bounds, static_cast<size_t>(parts), out);
    const size_t vertexSize = coordinateFormatPointSize(m_coordFormat);
    // Each part is written as a kind byte, a 16-bit vertex count, then its encoded vertices.
    forEachPart([&](std::uint64_t part, int kind) {
        const size_t n = static_cast<size_t>(v[part + 1] - v[part]);
        o[0] = static_cast<u8>(kind);
        detail::storeLE<u16>(o + 1, static_cast<u16>(n));
        o += detail::kPartHeadSize;
        if (n) detail::encodeVertices(m_coordFormat, &in.coords[v[part]].x, n, 2, o, m_extent);
        o += n * vertexSize;
    });
    return static_cast<size_t>(o - out);
}

// Swaps the chunks of rows [firstRow, firstRow + rows) for `bytes` new bytes produced by `write`.
// The old span is found by walking chunks from the row's offset. Later chunks and the open
// feature's pending bytes are copied aside, then re-appended after the new chunks.
template <typename Write>
void NorlVectorDbLayerBuild::Impl::replaceChunks(std::uint64_t firstRow, std::uint64_t rows, size_t bytes,
                                                 size_t lastSize, Write write) {
    const size_t begin = chunkOffset(firstRow);
    const size_t end = begin + chunkBytesFrom(begin, rows);
    // Everything that allocates comes before the first change.
    std::vector<u8> tail, open;
    m_geometry.copyTail(end, tail);
    if (m_geometry.pendingSize())
        open.assign(m_geometry.pendingData(), m_geometry.pendingData() + m_geometry.pendingSize());
    // Ending the last feature again repeats its chunk, which may be the
    // last of the new ones or the last of the tail.
    const size_t last = m_geometry.lastChunk() ? m_geometry.lastChunkSize() : 0;
    // Drops the old chunks of the block along with everything after them.
    m_geometry.cut(begin);
    if (bytes) {
        write(m_geometry.pending(bytes));
        // Committed as one run. lastSize is the length of its final chunk, so the last feature's
        // chunk stays known.
        m_geometry.commitRun(lastSize);
    }
    if (!tail.empty()) {
        // When the remembered last chunk cannot lie within the tail, the whole tail is recorded as
        // its last chunk.
        const size_t lastOfTail = last && last <= tail.size() ? last : tail.size();
        std::memcpy(m_geometry.pending(tail.size()), tail.data(), tail.size());
        m_geometry.commitRun(lastOfTail);
    }
    // The open feature is restored as pending, not committed, so the feature can still be ended.
    if (!open.empty()) std::memcpy(m_geometry.pending(open.size()), open.data(), open.size());
    // Caches where the row after the block starts, so later chunkOffset calls walk from here
    // instead of from row 0.
    m_chunkMark = ChunkMark{firstRow + rows, begin + bytes};
}

// Returns rowCount on success and 0 whenever nothing is stored. A block with refused rows still
// succeeds, with those rows left empty.
u32 NorlVectorDbLayerBuild::Impl::setGeometries(u32 firstRow, u32 rowCount, GeometryLikeEnum type,
                                                const GeometryArraysView& in) {
    char message[1024];
    if (m_geometryType != gtPoint && m_geometryType != gtLineString && m_geometryType != gtPolygon) {
        if (m_geometryType == gtAny) warnNotRaw();
        return 0;
    }
    if (!detail::validCoordinateFormat(m_coordFormat)) return 0;
    if (type != m_geometryType) {
        geometryError();
        return 0;
    }
    // The sum is widened to 64 bits so that a firstRow near the u32 limit plus rowCount cannot
    // wrap past the check.
    if (static_cast<std::uint64_t>(firstRow) + rowCount > m_featureCount) {
        std::snprintf(
            message, sizeof message,
            "the layer[%s] has %llu features, the rows %u to %llu are not all among them; no geometry is set!",
            m_name.c_str(), static_cast<unsigned long long>(m_featureCount), firstRow,
            static_cast<unsigned long long>(firstRow) + rowCount - 1);
        warning(message);
        return 0;
    }
    if (!geometryArraysValid(rowCount, type, in)) {
        std::snprintf(message, sizeof message,
                      "the layer[%s] geometry arrays do not hold together (an offset decreases or runs past the "
                      "level below, or an array is missing); no geometry is set!",
                      m_name.c_str());
        warning(message);
        return 0;
    }
    if (rowCount == 0) return 0;
    // Each point row is exactly one point of n bytes, so the last chunk's size is n.
    if (type == gtPoint) {
        const size_t n = coordinateFormatPointSize(m_coordFormat);
        replaceChunks(firstRow, rowCount, n * rowCount, n,
                      [&](u8* out) { writePointRows(firstRow, rowCount, in, out); });
        return rowCount;
    }
    // Sizes first (warning about the rows refused), then the chunks in place.
    size_t bytes = 0, lastSize = 0;
    std::vector<u32> refusedRows;
    for (u32 r = 0; r < rowCount; ++r) {
        bool refused;
        bytes += lastSize = rowChunkSize(in, r, refused);
        if (refused) {
            geometryError();
            refusedRows.push_back(r);
        }
    }
    replaceChunks(firstRow, rowCount, bytes, lastSize, [&](u8* out) {
        size_t next = 0;
        for (u32 r = 0; r < rowCount; ++r) {
            // refusedRows was filled in ascending row order, so a single cursor matches each
            // refused row.
            const bool refused = next < refusedRows.size() && refusedRows[next] == r;
            next += refused ? 1 : 0;
            out += rowChunk(in, r, refused, out);
        }
    });
    return rowCount;
}

// Encodes every row's coordinate in one pass, then overwrites the rows marked missing. A missing
// row gets a NaN pair in float formats. In quantised formats it gets zero codes plus a warning
// naming feature firstRow + r.
void NorlVectorDbLayerBuild::Impl::writePointRows(u32 firstRow, u32 rowCount, const GeometryArraysView& in, u8* out) {
    const size_t n = coordinateFormatPointSize(m_coordFormat);
    detail::encodeVertices(m_coordFormat, &in.coords[0].x, rowCount, 2, out, m_extent);
    if (!in.missing) return;
    const bool floats = m_coordFormat == cfF32 || m_coordFormat == cfF64;
    const double nan[2] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::quiet_NaN()};
    for (u32 r = 0; r < rowCount; ++r) {
        if (!in.missing[r]) continue;
        // What a feature ended without a point stores.
        u8* chunk = out + r * n;
        if (floats) {
            detail::encodeVertices(m_coordFormat, nan, 1, 2, chunk, m_extent);
            continue;
        }
        char message[1024];
        std::snprintf(message, sizeof message,
                      "the layer[%s] feature[%llu] has no point, it is stored as the codes (0,0)!", m_name.c_str(),
                      static_cast<unsigned long long>(firstRow) + r);
        warning(message);
        std::memset(chunk, 0, n);
    }
}

// ---------------------------------------------------------------------------
// Public forwarding, beside what it forwards to.

GeometryLikeEnum NorlVectorDbLayerBuild::getGeometryType() const { return m_impl->geometryType(); }
// Forwards unchanged to the implementation.
u32 NorlVectorDbLayerBuild::setGeometries(u32 firstRow, u32 rowCount, GeometryLikeEnum type,
                                          const GeometryArraysView& arrays) {
    return m_impl->setGeometries(firstRow, rowCount, type, arrays);
}

} // namespace ky
