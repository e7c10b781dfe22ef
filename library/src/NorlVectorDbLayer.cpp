#include <norldb/NorlVectorDbLayer.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>

#include "NorlVectorDbLayerImpl.h"
#include "detail/ByteOrder.h"
#include "detail/FieldCodec.h"
#include "detail/ImageLayout.h"
#include "detail/VertexCodec.h"

namespace ky {

using detail::loadLE;
using detail::storeLE;

namespace {

void* allOnesPointer() { return reinterpret_cast<void*>(~std::uintptr_t(0)); }

} // namespace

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
// Geometry chunks

std::uint64_t NorlVectorDbLayer::Impl::get_geometry_like_size(const u8* p) const {
    const std::uint64_t room = static_cast<std::uint64_t>(m_geomEnd - p);
    switch (m_geometryType) {
    case gtAny: {
        if (room < 4) return kBadChunk;
        std::uint64_t size = 4ull + loadLE<u32>(p);
        return size <= room ? size : kBadChunk;
    }
    case gtPoint:
        return m_pointSize <= room ? m_pointSize : kBadChunk;
    case gtLineString:
    case gtPolygon: {
        if (m_pointSize == 0) return 0;
        std::uint64_t at = m_hasBox ? 8 : 0;
        if (room < at + 2) return kBadChunk;
        u32 parts = loadLE<u16>(p + at);
        at += 2;
        for (u32 i = 0; i < parts; ++i) {
            if (room - at < 3) return kBadChunk;
            std::uint64_t n = loadLE<u16>(p + at + 1);
            at += 3;
            if (n * m_pointSize > room - at) return kBadChunk;
            at += n * m_pointSize;
        }
        return at;
    }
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
    u32 parts = loadLE<u16>(p);
    p += 2;
    for (u32 i = 0; i < parts; ++i) {
        u8 kind = p[0];
        u32 n = loadLE<u16>(p + 1);
        p += 3;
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

// ---------------------------------------------------------------------------
// Field reads

u32 NorlVectorDbLayer::Impl::readIndex(u32 row, const Field& f) const {
    return detail::loadStringIndex(slot(row, f), f.readWidth);
}
double NorlVectorDbLayer::Impl::getFieldAsFloat_internal(u32 row, u32 id) const {
    const Field* f = field(id);
    if (!f || !validRow(row)) return 0.0;
    const u8* s = slot(row, *f);
    return detail::withFloatReader(cellFormat(*f), [s](auto read) { return read(s); });
}

u32 NorlVectorDbLayer::Impl::getFieldsAsDoubles(u32 firstRow, u32 rowCount, const u32* fields, int fieldCount,
                                                double* out) const {
    const u32 rows = rowsFrom(firstRow, rowCount);
    if (rows == 0 || fieldCount <= 0) return rows;
    const size_t stride = static_cast<size_t>(fieldCount);
    for (size_t k = 0; k < stride; ++k) {
        const Field* f = field(fields[k]);
        double* o = out + k;
        if (!f) {
            for (u32 r = 0; r < rows; ++r, o += stride) *o = 0.0;
            continue;
        }
        const u8* s = slot(firstRow, *f);
        const size_t rowSize = m_rowSize;
        detail::withFloatReader(cellFormat(*f), [s, o, rows, rowSize, stride](auto read) {
            const u8* p = s;
            double* q = o;
            for (u32 r = 0; r < rows; ++r, p += rowSize, q += stride) *q = read(p);
            return 0.0;
        });
    }
    return rows;
}

int NorlVectorDbLayer::Impl::getFieldAsInt_internal(u32 row, u32 id) const {
    const Field* f = field(id);
    if (!f || !validRow(row)) return 0;
    return detail::loadCellInt(slot(row, *f), f->type);
}

const char* NorlVectorDbLayer::Impl::getFieldAsString_internal(u32 row, u32 id) const {
    const Field* f = field(id);
    if (!f || !validRow(row) || f->type != ftSTR || f->size == 0) return nullptr;
    u32 index = readIndex(row, *f);
    return index < m_strings.size() ? reinterpret_cast<const char*>(m_strings[index].pdata) : nullptr;
}

const u16* NorlVectorDbLayer::Impl::getFieldAsWString_internal(u32 row, u32 id) const {
    const Field* f = field(id);
    if (!f || !validRow(row) || f->type != ftWSTR || f->size == 0) return nullptr;
    u32 index = readIndex(row, *f);
    return index < m_wideStrings.size() ? m_wideStrings[index] : nullptr;
}

const NorlVectorDbLayer::Impl::StringColumn* NorlVectorDbLayer::Impl::findColumn(u32 fieldId) const {
    for (const StringColumn& c : m_columns) {
        if (c.fieldId == fieldId) return &c;
    }
    return nullptr;
}

chunk_data_t NorlVectorDbLayer::Impl::getFieldAsStringView_internal(u32 row, u32 id) const {
    chunk_data_t view = {0, nullptr};
    const Field* f = field(id);
    if (!f || !validRow(row) || f->type != ftSTR) return view;
    if (f->size != 0) {
        u32 index = readIndex(row, *f);
        return index < m_strings.size() ? m_strings[index] : view;
    }
    const StringColumn* c = findColumn(id);
    if (!c || static_cast<std::uint64_t>(row) + 1 >= c->offsetCount) return view;
    u32 b = loadLE<u32>(c->offsets + 4ull * row);
    u32 e = loadLE<u32>(c->offsets + 4ull * row + 4);
    if (b > e || e > c->dataLength) return view;
    view.size = e - b;
    view.pdata = c->data ? c->data + b : nullptr;
    return view;
}

NorlVectorDbFeatureRef* NorlVectorDbLayer::Impl::getFieldAsFeatureRef_internal(u32 row, u32 id) const {
    const Field* f = field(id);
    if (!f || !validRow(row) || f->type != ftFeatureRef) return nullptr;
    return reinterpret_cast<NorlVectorDbFeatureRef*>(slot(row, *f));
}

u32 NorlVectorDbLayer::Impl::getFieldAsStringViews(u32 id, u32 firstRow, u32 rowCount, chunk_data_t* out) const {
    const u32 rows = rowsFrom(firstRow, rowCount);
    const Field* f = field(id);
    if (!f || f->type != ftSTR) {
        for (u32 r = 0; r < rows; ++r) out[r] = chunk_data_t{0, nullptr};
        return rows;
    }
    // A string column (its offsets, not a table index, in the row).
    if (f->size == 0) {
        for (u32 r = 0; r < rows; ++r) out[r] = getFieldAsStringView_internal(firstRow + r, id);
        return rows;
    }
    // Indexes of the string table, read at the field's width; one width per call.
    const u8* s = slot(firstRow, *f);
    const size_t known = m_strings.size();
    const chunk_data_t* strings = m_strings.data();
    auto fill = [&](auto readIndexAt) {
        for (u32 r = 0; r < rows; ++r, s += m_rowSize) {
            const u32 index = readIndexAt(s);
            out[r] = index < known ? strings[index] : chunk_data_t{0, nullptr};
        }
    };
    if (f->readWidth == 4)
        fill([](const u8* p) { return detail::loadStringIndex(p, 4); });
    else
        fill([](const u8* p) { return detail::loadStringIndex(p, 2); });
    return rows;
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

chunk_data_t NorlVectorDbLayer::Impl::getStringColumnOffsets(u32 id) const {
    const Field* f = field(id);
    if (!f || f->type != ftSTR || f->size != 0) return chunk_data_t{0, nullptr};
    const StringColumn* c = findColumn(id);
    if (!c) return chunk_data_t{0, nullptr};
    return chunk_data_t{4ull * c->offsetCount, c->offsets};
}

chunk_data_t NorlVectorDbLayer::Impl::getStringColumnData(u32 id) const {
    const Field* f = field(id);
    if (!f || f->type != ftSTR || f->size != 0) return chunk_data_t{0, nullptr};
    const StringColumn* c = findColumn(id);
    if (!c) return chunk_data_t{0, nullptr};
    return chunk_data_t{static_cast<size_t>(c->dataLength), c->data};
}

// ---------------------------------------------------------------------------
// Lists

const NorlVectorDbLayer::Impl::ListBlock* NorlVectorDbLayer::Impl::findList(u32 fieldId) const {
    for (const ListBlock& l : m_lists) {
        if (l.fieldId == fieldId) return &l;
    }
    return nullptr;
}

// The slot's first element and count, accepted only when they lie inside the
// field's list block; computed in 64 bits so no product can wrap around.
bool NorlVectorDbLayer::Impl::listRange(u32 row, const Field& f, const ListBlock*& list, u32& first, u32& count) const {
    const detail::ListCell cell = detail::ListCell::load(slot(row, f));
    first = cell.first;
    count = cell.count;
    list = findList(static_cast<u32>(&f - m_fields.data()));
    return list && static_cast<std::uint64_t>(first) + count <= list->count;
}

u32 NorlVectorDbLayer::Impl::getFieldListSize_internal(u32 row, u32 id) const {
    const Field* f = field(id);
    if (!f || !validRow(row) || f->type != ftList) return 0;
    return detail::ListCell::load(slot(row, *f)).count;
}

chunk_data_t NorlVectorDbLayer::Impl::getFieldAsListView_internal(u32 row, u32 id) const {
    chunk_data_t view = {0, nullptr};
    const Field* f = field(id);
    if (!f || !validRow(row) || f->type != ftList) return view;
    const ListBlock* list;
    u32 first, count;
    if (!listRange(row, *f, list, first, count) || count == 0 || list->width == 0) return view;
    view.size = static_cast<size_t>(count) * list->width;
    view.pdata = list->data + static_cast<size_t>(first) * list->width;
    return view;
}

NorlVectorDbFeatureRef* NorlVectorDbLayer::Impl::getFieldListRefAt_internal(u32 row, u32 id, u32 position) const {
    const Field* f = field(id);
    if (!f || !validRow(row) || f->type != ftList) return nullptr;
    const ListBlock* list;
    u32 first, count;
    if (!listRange(row, *f, list, first, count) || position >= count) return nullptr;
    // An element narrower than a reference would let the caller read past the list.
    if (list->width < sizeof(NorlVectorDbFeatureRef)) return nullptr;
    return reinterpret_cast<NorlVectorDbFeatureRef*>(list->data +
                                                     (static_cast<size_t>(first) + position) * list->width);
}

// ---------------------------------------------------------------------------
// In-place writes

void NorlVectorDbLayer::Impl::setField_internal(u32 row, u32 id, double x) {
    const Field* f = field(id);
    if (!f || !validRow(row) || f->size == 0) return;
    detail::storeCellNumber(slot(row, *f), cellFormat(*f), x);
}

void NorlVectorDbLayer::Impl::setField_internal(u32 row, u32 id, int i) {
    const Field* f = field(id);
    if (!f || !validRow(row) || f->size == 0) return;
    detail::storeCellInt(slot(row, *f), cellFormat(*f), i);
}

void NorlVectorDbLayer::Impl::setFeatureRef_internal(u32 row, u32 id, NorlVectorDbFeature* target) {
    const Field* f = field(id);
    if (!f || !validRow(row) || f->type != ftFeatureRef || !target) return;
    const NorlVectorDbFeature::Impl* t = target->impl();
    NorlVectorDbFeatureRef ref = NorlVectorDbFeatureRef::make(t->layer->impl()->layerIndex, t->index);
    detail::storeCellRef(slot(row, *f), ref);
}

// ---------------------------------------------------------------------------
// Cookies

void* NorlVectorDbLayer::Impl::setFeatureCookie_internal(u32 row, void* cookie) {
    if (!validRow(row)) return allOnesPointer();
    if (m_cookieBlocks.empty())
        m_cookieBlocks.resize((static_cast<size_t>(m_featureCount) + kHandleBlock - 1) >> kHandleShift);
    std::unique_ptr<void*[]>& block = m_cookieBlocks[row >> kHandleShift];
    if (!block) block.reset(new void*[kHandleBlock]());
    void*& slot = block[row & (kHandleBlock - 1)];
    void* previous = slot;
    slot = cookie;
    return previous;
}

void* NorlVectorDbLayer::Impl::getFeatureCookie_internal(u32 row) const {
    if (!validRow(row)) return allOnesPointer();
    const size_t b = row >> kHandleShift;
    if (b >= m_cookieBlocks.size() || !m_cookieBlocks[b]) return nullptr;
    return m_cookieBlocks[b][row & (kHandleBlock - 1)];
}

// ---------------------------------------------------------------------------
// Feature handles

NorlVectorDbFeature* NorlVectorDbLayer::Impl::tryGetFeatureAt(u32 index) {
    if (index >= m_featureCount) return nullptr;
    if (m_handleBlocks.empty()) {
        m_handleBlocks.resize((static_cast<size_t>(m_featureCount) + kHandleBlock - 1) >> kHandleShift);
        if (!m_chunkless) {
            int savedRow = m_row;
            u8* savedChunk = m_chunk;
            std::uint64_t savedSize = m_chunkSize;
            // Every chunk takes at least two bytes, so the area bounds the
            // index whatever count the header declares.
            const std::uint64_t most = static_cast<std::uint64_t>(m_geomEnd - m_dataBase) / 2 + 1;
            m_chunkIndex.reserve(static_cast<size_t>(std::min<std::uint64_t>(m_featureCount, most)));
            rewind();
            // Only rows whose chunk lies inside the geometry area are indexed.
            while (next() && m_chunk) m_chunkIndex.push_back(m_chunk);
            m_row = savedRow;
            m_chunk = savedChunk;
            m_chunkSize = savedSize;
        }
    }
    std::unique_ptr<HandleSlot[]>& block = m_handleBlocks[index >> kHandleShift];
    if (!block) {
        // The last block holds only the rows there are.
        const u32 first = index & ~(kHandleBlock - 1);
        const u32 rest = m_featureCount - first;
        const u32 slots = rest < kHandleBlock ? rest : kHandleBlock;
        block.reset(new HandleSlot[slots]);
        for (u32 k = 0; k < slots; ++k) {
            block[k].impl.layer = owner;
            block[k].impl.rows = this;
            block[k].impl.index = first + k;
        }
    }
    return &block[index & (kHandleBlock - 1)].handle;
}

// ---------------------------------------------------------------------------
// Public forwarding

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
void NorlVectorDbLayer::getExtent(double& minx, double& miny, double& maxx, double& maxy) const {
    m_impl->getExtent(minx, miny, maxx, maxy);
}
void NorlVectorDbLayer::rewind() { m_impl->rewind(); }
bool NorlVectorDbLayer::next() { return m_impl->next(); }
int NorlVectorDbLayer::row() const { return m_impl->row(); }

double NorlVectorDbLayer::getFieldAsFloat(u32 field) const {
    return m_impl->getFieldAsFloat_internal(static_cast<u32>(m_impl->row()), field);
}
int NorlVectorDbLayer::getFieldAsInt(u32 field) const {
    return m_impl->getFieldAsInt_internal(static_cast<u32>(m_impl->row()), field);
}
const char* NorlVectorDbLayer::getFieldAsString(u32 field) const {
    return m_impl->getFieldAsString_internal(static_cast<u32>(m_impl->row()), field);
}
const u16* NorlVectorDbLayer::getFieldAsWString(u32 field) const {
    return m_impl->getFieldAsWString_internal(static_cast<u32>(m_impl->row()), field);
}
chunk_data_t NorlVectorDbLayer::getFieldAsStringView(u32 field) const {
    return m_impl->getFieldAsStringView_internal(static_cast<u32>(m_impl->row()), field);
}
NorlVectorDbFeatureRef* NorlVectorDbLayer::getFieldAsFeatureRef(u32 field) const {
    return m_impl->getFieldAsFeatureRef_internal(static_cast<u32>(m_impl->row()), field);
}
chunk_data_t NorlVectorDbLayer::getStringColumnOffsets(u32 field) const {
    return m_impl->getStringColumnOffsets(field);
}
chunk_data_t NorlVectorDbLayer::getStringColumnData(u32 field) const { return m_impl->getStringColumnData(field); }
chunk_data_t NorlVectorDbLayer::getGeometryLikeChunk() const { return m_impl->getGeometryLikeChunk(); }
void* NorlVectorDbLayer::setFeatureCookie(void* cookie) {
    return m_impl->setFeatureCookie_internal(static_cast<u32>(m_impl->row()), cookie);
}
void* NorlVectorDbLayer::getFeatureCookie() const {
    return m_impl->getFeatureCookie_internal(static_cast<u32>(m_impl->row()));
}
NorlVectorDbFeature* NorlVectorDbLayer::tryGetFeatureAt(u32 index) { return m_impl->tryGetFeatureAt(index); }
void NorlVectorDbLayer::fetchGeometry(GeometryReturn* sink) { m_impl->fetchGeometry(sink); }
u32 NorlVectorDbLayer::getFieldsAsDoubles(u32 firstRow, u32 rowCount, const u32* fields, int fieldCount,
                                          double* out) const {
    return m_impl->getFieldsAsDoubles(firstRow, rowCount, fields, fieldCount, out);
}
u32 NorlVectorDbLayer::getFieldAsStringViews(u32 field, u32 firstRow, u32 rowCount, chunk_data_t* out) const {
    return m_impl->getFieldAsStringViews(field, firstRow, rowCount, out);
}
u32 NorlVectorDbLayer::getPoints(u32 firstRow, u32 rowCount, point2_t* out) const {
    return m_impl->getPoints(firstRow, rowCount, out);
}

} // namespace ky
