// Layer reader: parsing and checking a layer block, one checked parser per
// section. Every count and offset of the block is checked here, once, so that
// no read afterwards can leave the image: rows, strings, lists and string
// columns are only ever addressed through what these parsers accepted.
#include <algorithm>
#include <cstring>

#include "NorlVectorDbLayerImpl.h"
#include "detail/ByteOrder.h"
#include "detail/ImageLayout.h"

namespace ky {

using detail::loadLE;

NorlVectorDbLayer::Impl* NorlVectorDbLayer::Impl::parse(u8* block, std::uint64_t available) {
    Impl* impl = new Impl();
    impl->m_block = block;
    if (!impl->parseBlock(available)) {
        delete impl;
        return nullptr;
    }
    return impl;
}

NorlVectorDbLayer::Impl::~Impl() = default;

bool NorlVectorDbLayer::Impl::parseBlock(std::uint64_t available) {
    if (available < detail::kBlockHeaderSize) return false;
    const detail::BlockHeader header = detail::BlockHeader::load(m_block);
    if (!parseHeader(header, available) || !parseFields() || !parseRowTable(header)) return false;
    const Section utf8 = parseStrings(header.utf8TableOffset);
    if (!utf8.end) return false;
    const Section wide = parseWideStrings(header.wideTableOffset);
    if (!wide.end) return false;
    // List blocks follow the wide table, string columns the list blocks.
    u8* columns = parseLists(const_cast<u8*>(wide.end), header.listCount);
    if (!columns) return false;
    parseStringColumns(columns);
    m_chunkless = get_geometry_like_size(m_dataBase) == 0;
    if (!writesStayOutOfSections(utf8, wide)) return false;
    rewind();
    return true;
}

// The header's numbers, the name's terminator, and where the data base lies.
bool NorlVectorDbLayer::Impl::parseHeader(const detail::BlockHeader& h, std::uint64_t available) {
    m_blockSize = h.blockSize;
    if (m_blockSize < detail::kBlockHeaderSize || m_blockSize > available) return false;
    if (!std::memchr(m_block, 0, detail::kBlockNameSize)) return false; // the name must end inside its bytes
    m_featureCount = h.featureCount;
    m_geometryType =
        h.geometryType == detail::kStoredNoGeometry ? gtNone : static_cast<GeometryLikeEnum>(h.geometryType);
    m_fieldCount = h.fieldCount;
    m_coordFormat = h.coordFormat;
    m_pointSize = coordinateFormatPointSize(m_coordFormat);
    m_hasBox = h.featureBoxes != 0;
    m_indexWidth = h.wideIndexes ? 4 : 2;
    for (int i = 0; i < 4; ++i) m_extent[i] = h.extent[i];
    const std::uint64_t dataBaseOffset = detail::kBlockHeaderSize + detail::kFieldRecordSize * m_fieldCount;
    if (dataBaseOffset > m_blockSize) return false;
    m_dataBase = m_block + dataBaseOffset;
    return true;
}

// A slot must hold what its type reads from it. String indexes are read in
// the header's index width, but never wider than the slot.
bool NorlVectorDbLayer::Impl::parseField(const u8* record, Field& f) const {
    if (!std::memchr(record, 0, detail::kFieldNameSize)) return false;
    const detail::FieldRecord r = detail::FieldRecord::load(record);
    f.defn = record;
    f.type = r.type;
    f.min = r.rangeMin;
    f.max = r.rangeMax;
    // Offsets are positions inside a row; whether the rows fit the block is
    // checked once the row size is known.
    if (r.size > 8 || r.offset > 0xFFFFFFFFull - 8) return false;
    f.size = static_cast<u32>(r.size);
    f.offset = static_cast<u32>(r.offset);
    f.readWidth = 0;
    switch (f.type) {
    case ftSTR:
    case ftWSTR:
        if (f.size != 0 && f.size != 2 && f.size != 4) return false;
        if (f.type == ftWSTR && f.size == 0) return false;
        f.readWidth = f.size < m_indexWidth ? f.size : m_indexWidth;
        return true;
    case ftU8:
    case ftU16:
    case ftU32:
    case ftI32:
    case ftU8n:
    case ftU16n:
    case ftF32:
    case ftF64:
    case ftFeatureRef:
    case ftList:
        return f.size == fieldTypeRowWidth(f.type);
    default:
        return true; // unknown types read as "nothing"
    }
}

bool NorlVectorDbLayer::Impl::parseFields() {
    m_fields.resize(m_fieldCount);
    for (u32 i = 0; i < m_fieldCount; ++i) {
        if (!parseField(m_block + detail::kBlockHeaderSize + detail::kFieldRecordSize * i, m_fields[i])) return false;
    }
    m_rowSize = m_fieldCount ? static_cast<size_t>(m_fields.back().offset) + m_fields.back().size : 0;
    for (const Field& f : m_fields) {
        if (static_cast<std::uint64_t>(f.offset) + f.size > m_rowSize) return false;
    }
    return true;
}

// The geometry area and the row table after it.
bool NorlVectorDbLayer::Impl::parseRowTable(const detail::BlockHeader& h) {
    const std::uint64_t dataSize = this->dataSize();
    const std::uint64_t rowTableOffset = h.rowTableOffset;
    if (rowTableOffset > dataSize) return false;
    m_geomEnd = m_dataBase + rowTableOffset;
    m_rows = m_geomEnd;
    if (m_rowSize != 0 && m_featureCount > (dataSize - rowTableOffset) / m_rowSize) return false;
    // Rows are written in place. A string table beginning before the end of
    // the rows could have a terminator overwritten by a field write, and a
    // later string read would run on past it, so the tables must follow the
    // rows, as the format lays them out.
    const std::uint64_t rowsEnd = rowTableOffset + static_cast<std::uint64_t>(m_featureCount) * m_rowSize;
    return rowsEnd == rowTableOffset || (h.utf8TableOffset >= rowsEnd && h.wideTableOffset >= rowsEnd);
}

// UTF-8 string table: each string must end with its zero byte inside the
// block. Returns the table's bytes, or an empty section when it is damaged.
NorlVectorDbLayer::Impl::Section NorlVectorDbLayer::Impl::parseStrings(std::uint64_t offset) {
    const Section bad = {nullptr, nullptr};
    if (offset > dataSize() || dataSize() - offset < detail::kTableCountSize) return bad;
    u8* const end = blockEnd();
    u8* p = m_dataBase + offset;
    const Section table = {p, nullptr};
    const u32 count = loadLE<u32>(p);
    p += detail::kTableCountSize;
    if (count > static_cast<std::uint64_t>(end - p)) return bad;
    m_strings.reserve(count);
    for (u32 i = 0; i < count; ++i) {
        const u8* z = static_cast<const u8*>(std::memchr(p, 0, static_cast<size_t>(end - p)));
        if (!z) return bad;
        m_strings.push_back(chunk_data_t{static_cast<size_t>(z - p), p});
        p = const_cast<u8*>(z) + 1;
    }
    return Section{table.begin, p};
}

// Wide string table: 16-bit units, each string ended by a zero unit.
NorlVectorDbLayer::Impl::Section NorlVectorDbLayer::Impl::parseWideStrings(std::uint64_t offset) {
    const Section bad = {nullptr, nullptr};
    if (offset > dataSize() || dataSize() - offset < detail::kTableCountSize) return bad;
    u8* const end = blockEnd();
    u8* p = m_dataBase + offset;
    const u8* const table = p;
    const u32 count = loadLE<u32>(p);
    p += detail::kTableCountSize;
    if (count > static_cast<std::uint64_t>(end - p) / 2) return bad;
    m_wideStrings.reserve(count);
    for (u32 i = 0; i < count; ++i) {
        u8* s = p;
        for (;;) {
            if (end - p < 2) return bad;
            const u16 unit = loadLE<u16>(p);
            p += 2;
            if (unit == 0) break;
        }
        m_wideStrings.push_back(reinterpret_cast<const u16*>(s));
    }
    return Section{table, p};
}

// List blocks from `p` on; returns the first byte after them, or null when
// one does not fit the block.
u8* NorlVectorDbLayer::Impl::parseLists(u8* p, u32 listCount) {
    u8* const end = blockEnd();
    m_lists.reserve(listCount);
    for (u32 i = 0; i < listCount; ++i) {
        if (static_cast<std::uint64_t>(end - p) < detail::kListHeadSize) return nullptr;
        const detail::ListHead head = detail::ListHead::load(p);
        ListBlock l;
        l.fieldId = head.fieldId;
        l.width = head.width;
        l.count = head.count;
        p += detail::kListHeadSize;
        const std::uint64_t room = static_cast<std::uint64_t>(end - p);
        if (l.width != 0 && l.count > room / l.width) return nullptr;
        l.data = p;
        p += l.width * l.count;
        m_lists.push_back(l);
    }
    return p;
}

// String-column blocks from `p` on: one per zero-size UTF-8 field. The walk
// stops at the first block that does not fit; later columns are then absent.
void NorlVectorDbLayer::Impl::parseStringColumns(u8* p) {
    u8* const end = blockEnd();
    u32 columnFields = 0;
    for (const Field& f : m_fields) {
        if (f.type == ftSTR && f.size == 0) ++columnFields;
    }
    for (u32 i = 0; i < columnFields; ++i) {
        if (static_cast<std::uint64_t>(end - p) < detail::kColumnHeadSize) break;
        const detail::ColumnHead head = detail::ColumnHead::load(p);
        StringColumn c;
        c.head = p;
        c.fieldId = head.fieldId;
        c.tag = head.tag;
        c.offsetCount = head.offsetCount;
        c.dataLength = head.dataLength;
        const std::uint64_t room = static_cast<std::uint64_t>(end - p) - detail::kColumnHeadSize;
        const std::uint64_t offsetBytes = 4ull * c.offsetCount;
        if (offsetBytes > room) break;
        if (c.dataLength > room - offsetBytes) break;
        c.offsets = c.offsetCount ? p + detail::kColumnHeadSize : nullptr;
        c.data = c.dataLength ? p + detail::kColumnHeadSize + offsetBytes : nullptr;
        p += detail::kColumnHeadSize + offsetBytes + c.dataLength;
        m_columns.push_back(c);
    }
}

// Rows and reference list elements are written in place (field setters,
// references handed out as writable pointers). Where such bytes lay inside a
// string table, the header, the geometry area, a list head or a string
// column, a write could remove a terminator or change a count the reader
// relies on after parsing, and a later read would run past the image. Only
// hostile images overlap so; the builder lays the sections out one after
// the other.
bool NorlVectorDbLayer::Impl::writesStayOutOfSections(Section utf8, Section wide) const {
    std::vector<Section> read;
    read.push_back(Section{m_block, m_dataBase});
    read.push_back(Section{m_dataBase, m_geomEnd});
    read.push_back(utf8);
    read.push_back(wide);
    for (const ListBlock& l : m_lists) read.push_back(Section{l.data - detail::kListHeadSize, l.data});
    for (const StringColumn& c : m_columns)
        read.push_back(Section{c.head, c.head + detail::kColumnHeadSize + 4ull * c.offsetCount + c.dataLength});
    // Rows may not reach a read section; reference elements may not reach
    // one either, nor the rows (a row would change under another's write).
    const Section rows = {m_rows, m_rows + static_cast<std::uint64_t>(m_featureCount) * m_rowSize};
    if (SectionIndex(read).overlaps(rows)) return false;
    read.push_back(rows);
    const SectionIndex withRows(read);
    for (const ListBlock& l : m_lists) {
        if (l.width >= sizeof(NorlVectorDbFeatureRef) && withRows.overlaps(Section{l.data, l.data + l.width * l.count}))
            return false;
    }
    return true;
}

// Sorted by start, with the farthest end reached so far: a written span
// [a, b) overlaps some read span exactly when the farthest end among the
// read spans starting before b lies past a.
NorlVectorDbLayer::Impl::SectionIndex::SectionIndex(std::vector<Section> sections) : m_sections(std::move(sections)) {
    std::sort(m_sections.begin(), m_sections.end(),
              [](const Section& x, const Section& y) { return x.begin < y.begin; });
    m_reach.assign(m_sections.size(), nullptr);
    const u8* farthest = nullptr;
    for (size_t i = 0; i < m_sections.size(); ++i) {
        const Section& s = m_sections[i];
        if (s.begin < s.end && (!farthest || s.end > farthest)) farthest = s.end;
        m_reach[i] = farthest;
    }
}

bool NorlVectorDbLayer::Impl::SectionIndex::overlaps(const Section& w) const {
    if (w.begin >= w.end) return false;
    const auto after = std::lower_bound(m_sections.begin(), m_sections.end(), w.end,
                                        [](const Section& x, const u8* at) { return x.begin < at; });
    if (after == m_sections.begin()) return false;
    const u8* most = m_reach[static_cast<size_t>(after - m_sections.begin()) - 1];
    return most && most > w.begin;
}

} // namespace ky
