// Layer builder: the public forwarding layer, the schema operations and the
// summary. Rows and values are in NorlVectorDbLayerBuildRows.cpp, geometry
// ingest in NorlVectorDbLayerBuildGeometry.cpp (the vertex codecs in
// detail/VertexCodec.*, the geometry section's storage in GeometryStore.cpp),
// the block writer in NorlVectorDbLayerBuildWriter.cpp.
#include "NorlVectorDbLayerBuildImpl.h"
#include "detail/VertexCodec.h"

#include <cstdio>
#include <cstring>

namespace ky {

// Returns a byte length of at most limit that does not end inside a UTF-8 sequence. When the byte
// at the cut is a continuation byte (10xxxxxx), the cut steps back, up to three bytes, to that
// sequence's lead byte, so the whole character is dropped. For example, with limit 15, text[15] a
// continuation byte and text[14] its lead byte, the result is 14. text[limit] is only read when
// length exceeds limit, so it always exists.
size_t fittedNameLength(const char* text, size_t length, size_t limit) {
    if (length <= limit) return length;
    size_t n = limit;
    for (int back = 0; back < 3 && n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80; ++back) --n;
    // Still on a continuation byte after three steps (or stopped at 0): the bytes are not
    // well-formed UTF-8, so the plain cut at limit is kept.
    if ((static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) n = limit;
    return n;
}

namespace {

// Copy of `text` that fits `limit` bytes; warns when it had to be cut.
std::string fittedName(const char* text, size_t limit, const char* what) {
    // A null name becomes the empty string, with no warning.
    if (!text) return std::string();
    const size_t length = std::strlen(text);
    const size_t n = fittedNameLength(text, length, limit);
    std::string name(text, n);
    // The warning fires only when bytes were dropped, and it shows both the full text and the part
    // that is kept.
    if (n < length) {
        std::string message = std::string(what) + " [" + text + "] is longer than " + std::to_string(limit) +
                              " bytes, it is cut to [" + name + "]!";
        warning(message.c_str());
    }
    return name;
}

// Used only for the summary. gtAny and every other value share the last text.
const char* geometryTypeName(GeometryLikeEnum type) {
    switch (type) {
    case gtPoint:
        return "Point";
    case gtLineString:
        return "LineString";
    case gtPolygon:
        return "Polygon";
    default:
        return "gtAny!UnsupportedGeometryType!";
    }
}

const char* coordinateFormatName(int format) {
    switch (format) {
    case cfF32:
        return "F32";
    case cfF64:
        return "F64";
    case cfTx16:
        return "Tx16";
    case cfTx24:
        return "Tx24";
    case cfTx32:
        return "Tx32";
    default:
        return "UnsupportedCoordinateFormat";
    }
}

const char* fieldTypeName(unsigned int type) {
    static const char* const names[] = {"U8", "U16", "U32", "I32", "U8n", "U16n", "F32", "F64", "STR", "WSTR"};
    // The table is indexed by type - ftU8, so its order must follow the enum values from ftU8 up
    // to ftWSTR. Any type outside that range prints as ftUnknown.
    return type >= ftU8 && type <= ftWSTR ? names[type - ftU8] : "ftUnknown";
}

// Field types live in 16 bits of the definition record; a larger value is no
// type at all and is stored as 0 rather than as an alias of a real type.
u16 storedType(unsigned int type) { return type > 0xFFFFu ? 0 : static_cast<u16>(type); }

} // namespace

// ---------------------------------------------------------------- Impl: schema

NorlVectorDbLayerBuild::Impl::Impl(const char* name)
    // The string index starts small and doubles as strings arrive: a large
    // first index costs a cache miss on every lookup of a small table.
    : m_strings(1024), m_wideStrings(64), m_name(fittedName(name, 63, "layer name")) {}

// Bytes a field takes in each fixed-size row. String fields hold an index into the string table, 2
// or 4 bytes wide depending on m_stringIndexU32 at the moment of the call. Unknown types get 0 and
// so take no row space.
u32 NorlVectorDbLayerBuild::Impl::fieldByteSize(unsigned int type) const {
    switch (type) {
    case ftU8:
    case ftU8n:
        return 1;
    case ftU16:
    case ftU16n:
        return 2;
    case ftU32:
    case ftI32:
    case ftF32:
        return 4;
    case ftF64:
        return 8;
    case ftSTR:
    case ftWSTR:
        return m_stringIndexU32 ? 4 : 2;
    case ftFeatureRef:
        return 5;
    case ftList:
        return 8;
    default:
        return 0;
    }
}

// offsets starts with a single 0, the start of the first entry. The column's position in
// m_stringColumns is recorded in m_columnSlot, which must already have an entry for fieldIndex.
void NorlVectorDbLayerBuild::Impl::registerStringColumn(u32 fieldIndex) {
    StringFieldBuildData column;
    column.fieldIndex = fieldIndex;
    column.tag = 1;
    column.offsets.assign(1, 0);
    m_columnSlot[fieldIndex] = static_cast<int>(m_stringColumns.size());
    m_stringColumns.push_back(std::move(column));
}

// On success, returns the field count after adding, which is one more than the new field's index:
// the first field added returns 1. Returns -1 when the layer is full.
int NorlVectorDbLayerBuild::Impl::addField(const char* name, unsigned int type, double rangeMin, double rangeMax) {
    // The layer header counts fields in 16 bits.
    if (m_fields.size() >= 0xFFFF) {
        warning("a layer holds at most 65535 fields, the field is not added!");
        return -1;
    }
    FieldDefinition f;
    std::memset(&f, 0, sizeof f);
    const std::string fitted = fittedName(name, 15, "field name");
    std::memcpy(f.name, fitted.data(), fitted.size());
    f.type = storedType(type);
    f.elementType = 0;
    f.rangeMin = rangeMin;
    f.rangeMax = rangeMax;
    // In string-column mode a STR field takes no row bytes; its values live in a separate column
    // instead.
    const bool column = f.type == ftSTR && m_stringColumnMode;
    f.size = column ? 0 : fieldByteSize(f.type);
    // Fields are packed back to back with no alignment. For example, a U8 at offset 0 is followed
    // by an F64 at offset 1, which makes the row 9 bytes.
    f.offset = m_fields.empty() ? 0 : m_fields.back().offset + m_fields.back().size;
    // Everything that allocates first, so that a failure leaves the schema as
    // it was. Rows already added get the new field as zero bytes, a string
    // column one empty entry per row.
    reserveMore(m_fields, 1);
    reserveMore(m_listSlot, 1);
    reserveMore(m_columnSlot, 1);
    StringFieldBuildData entries;
    if (column) {
        reserveMore(m_stringColumns, 1);
        entries.fieldIndex = static_cast<u32>(m_fields.size());
        entries.tag = 1;
        // featureCount + 1 offsets, all zero: every row already added gets an empty entry whose
        // start equals its end.
        entries.offsets.assign(static_cast<size_t>(m_featureCount) + 1, 0);
    }
    // The rows are relaid out against a copy of the schema before anything is committed. If that
    // throws, m_fields, m_rowSize and the slots are still unchanged.
    if (f.size && m_featureCount) {
        std::vector<FieldDefinition> widened(m_fields);
        widened.push_back(f);
        relayoutRows(widened, m_rowSize + f.size);
    }
    // Nothing below this point allocates, thanks to the reservations above, so the schema changes
    // all together.
    m_fields.push_back(f);
    m_rowSize += f.size;
    m_listSlot.push_back(-1);
    m_columnSlot.push_back(-1);
    if (column) {
        m_columnSlot.back() = static_cast<int>(m_stringColumns.size());
        m_stringColumns.push_back(std::move(entries));
    }
    return static_cast<int>(m_fields.size());
}

void NorlVectorDbLayerBuild::Impl::addListField(const char* name, unsigned int elementType) {
    // Failure is detected by an unchanged field count, because addField's return value is not the
    // index. The count taken before the call is the new field's index.
    const size_t before = m_fields.size();
    addField(name, ftList, 0.0, 0.0);
    if (m_fields.size() == before) return;
    const u32 index = static_cast<u32>(before);
    m_fields[index].elementType = storedType(elementType);
    ListFieldBuildData list;
    list.fieldIndex = index;
    // The element width follows the stored (16-bit) element type. An element type too large for 16
    // bits is stored as 0.
    list.elementWidth = fieldTypeListElementWidth(m_fields[index].elementType);
    m_listSlot[index] = static_cast<int>(m_listFields.size());
    m_listFields.push_back(std::move(list));
}

void NorlVectorDbLayerBuild::Impl::enableStringTableU32(bool enable) {
    // Sizes already given to string fields by fieldByteSize are not recomputed here, so the
    // warning fires as soon as any field exists.
    if (!m_fields.empty())
        warning("resetting string table offset size is dangerous\n,when the field count is not zero!");
    m_stringIndexU32 = enable;
}

void NorlVectorDbLayerBuild::Impl::setGeometryType(GeometryLikeEnum type, CoordinateFormatEnum format, bool aabbox) {
    m_geometryType = type;
    m_coordFormat = format;
    // Point layers never get per-feature boxes, whatever aabbox says.
    m_featureBoxes = aabbox && type != gtPoint;
}

void NorlVectorDbLayerBuild::Impl::setExtent(double minX, double minY, double maxX, double maxY) {
    m_extent[0] = minX;
    m_extent[1] = minY;
    m_extent[2] = maxX;
    m_extent[3] = maxY;
    m_extentSet = true;
    // The quantum is the extent span per box step: (maxX - minX) / kBoxScale. Corners given in
    // reverse order make it negative.
    m_quantum[0] = (maxX - minX) / detail::kBoxScale;
    m_quantum[1] = (maxY - minY) / detail::kBoxScale;
}

void NorlVectorDbLayerBuild::Impl::printSummary() const {
    // The feature count is printed as a long.
    std::printf("\nlayer [%s] has been created with the fellowing params:\ngeometry type:%s, coord format:%s, "
                "aabbox:%s\nextent:(%lf,%lf,%lf,%lf)\nfeature count:%ld\nstring table:%s\n",
                m_name.c_str(), geometryTypeName(m_geometryType), coordinateFormatName(m_coordFormat),
                m_featureBoxes ? "yes" : "no", m_extent[0], m_extent[1], m_extent[2], m_extent[3],
                static_cast<long>(m_featureCount), m_stringIndexU32 ? "u32" : "u16");
    for (size_t i = 0; i < m_fields.size(); ++i) {
        const FieldDefinition& f = m_fields[i];
        // Only the normalized types U8n and U16n print their range.
        if (f.type == ftU8n || f.type == ftU16n)
            std::printf("field[%d]: %s \ttype:%s range:(%lf,%lf)\n", static_cast<int>(i), f.name, fieldTypeName(f.type),
                        f.rangeMin, f.rangeMax);
        else
            std::printf("field[%d]: %s \ttype:%s\n", static_cast<int>(i), f.name, fieldTypeName(f.type));
    }
}

// ------------------------------------------------------------- public forwarding

NorlVectorDbLayerBuild::NorlVectorDbLayerBuild(NorlVectorDbBuild* /*owner*/, const char* name)
    : m_impl(new Impl(name)) {}

NorlVectorDbLayerBuild::~NorlVectorDbLayerBuild() { delete m_impl; }

const char* NorlVectorDbLayerBuild::name() const { return m_impl->name(); }

int NorlVectorDbLayerBuild::addField(const char* name, unsigned int type, double rangeMin, double rangeMax) {
    return m_impl->addField(name, type, rangeMin, rangeMax);
}

void NorlVectorDbLayerBuild::add_list_field(const char* name, unsigned int elementType) {
    m_impl->addListField(name, elementType);
}

void NorlVectorDbLayerBuild::enableStringTableU32(bool enable) { m_impl->enableStringTableU32(enable); }

void NorlVectorDbLayerBuild::setGeometryType(GeometryLikeEnum type, CoordinateFormatEnum format, bool aabbox) {
    m_impl->setGeometryType(type, format, aabbox);
}

void NorlVectorDbLayerBuild::setExtent(double minX, double minY, double maxX, double maxY) {
    m_impl->setExtent(minX, minY, maxX, maxY);
}

void NorlVectorDbLayerBuild::setDbIndex(int index) { m_impl->setDbIndex(index); }

size_t NorlVectorDbLayerBuild::byteLength() const { return m_impl->byteLength(); }

std::uint64_t NorlVectorDbLayerBuild::getFeatureCount() const { return m_impl->featureCount(); }

unsigned int NorlVectorDbLayerBuild::getFieldType(unsigned int index) const { return m_impl->fieldType(index); }

void NorlVectorDbLayerBuild::addFeatureBegin() { m_impl->addFeatureBegin(); }

void NorlVectorDbLayerBuild::addFeatureEnd() { m_impl->addFeatureEnd(); }

void NorlVectorDbLayerBuild::setField(unsigned int index, double value) { m_impl->setFieldNumber(index, value); }

void NorlVectorDbLayerBuild::setField(unsigned int index, int value) { m_impl->setFieldInt(index, value); }

void NorlVectorDbLayerBuild::setField(unsigned int index, const char* text) { m_impl->setFieldText(index, text); }

void NorlVectorDbLayerBuild::setField(unsigned int index, const wchar_t* text) {
    m_impl->setFieldWideText(index, text);
}

void NorlVectorDbLayerBuild::setField(unsigned int index, const NorlVectorDbFeatureRef* ref) {
    m_impl->setFieldRef(index, ref);
}

void NorlVectorDbLayerBuild::setFieldStringView(unsigned int index, const char* data, unsigned int length) {
    m_impl->setFieldStringView(index, data, length);
}

NorlVectorDbFeatureRef* NorlVectorDbLayerBuild::createFeatureRef(u32 featureIndex) {
    return m_impl->createFeatureRef(featureIndex);
}

// Does nothing with the ref it is given.
void NorlVectorDbLayerBuild::freeFeatureRef(NorlVectorDbFeatureRef* /*ref*/) {}

void NorlVectorDbLayerBuild::set_field_list_numeric(unsigned int index, const void* data, unsigned int byteCount) {
    m_impl->setFieldListBytes(index, data, byteCount);
}

void NorlVectorDbLayerBuild::set_field_list_refs(unsigned int index, const NorlVectorDbFeatureRef* refs,
                                                 unsigned int count) {
    // The byte count is computed in 64 bits, so a large count times the reference size cannot wrap
    // around in unsigned int.
    m_impl->setFieldListBytes(index, refs, static_cast<std::uint64_t>(count) * sizeof(NorlVectorDbFeatureRef));
}

void NorlVectorDbLayerBuild::update_feature_ref(unsigned int row, unsigned int index,
                                                const NorlVectorDbFeatureRef* ref) {
    m_impl->updateFeatureRef(row, index, ref);
}

void NorlVectorDbLayerBuild::update_list_ref_at(unsigned int row, unsigned int index, unsigned int element,
                                                const NorlVectorDbFeatureRef* ref) {
    m_impl->updateListRefAt(row, index, element, ref);
}

void NorlVectorDbLayerBuild::setGeometry(void* data, size_t size, GeometryLikeFormat format) {
    m_impl->setGeometry(data, size, format);
}

void NorlVectorDbLayerBuild::setGeometryParts(const point2_t* points, const u32* partLengths, u32 partCount) {
    m_impl->setGeometryParts(points, partLengths, partCount);
}

void NorlVectorDbLayerBuild::setNumericColumnBulk(unsigned int index, const void* data, unsigned long long byteCount) {
    m_impl->setNumericColumnBulk(index, data, byteCount);
}

void NorlVectorDbLayerBuild::setStringColumnBulk(unsigned int index, const unsigned int* offsets,
                                                 unsigned int offsetCount, const unsigned char* bytes,
                                                 unsigned long long byteCount) {
    m_impl->setStringColumnBulk(index, offsets, offsetCount, bytes, byteCount);
}

void NorlVectorDbLayerBuild::setStringColumnFromViews(unsigned int index, const utf8_view_t* views, unsigned int count,
                                                      const u8* valid) {
    m_impl->setStringColumnFromViews(index, views, count, valid);
}

void NorlVectorDbLayerBuild::setTableBufferMaterialized(bool materialized) {
    m_impl->setTableBufferMaterialized(materialized);
}

size_t NorlVectorDbLayerBuild::tableBufferBytes() const { return m_impl->tableBufferBytes(); }

} // namespace ky
