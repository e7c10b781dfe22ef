// Layer builder: the block writer and the byte length it announces.
//
// byteLength() and write() follow the same section order; every size in the
// header comes from counters, so the header is complete before the first byte
// of the block is written and the stream is never asked to seek.
#include "NorlVectorDbLayerBuildImpl.h"

#include <cstring>
#include <string>

#include "detail/ByteOrder.h"

namespace ky {

using detail::storeLE;

namespace {

const size_t kZeroPiece = 8192;

// Shared read-only source of zero rows for tables that are not materialised.
const u8 kZeros[kZeroPiece] = {};

// The entries of the ended rows: a column may hold one more, the open
// feature's, which is written only once that feature ends.
std::uint64_t keptOffsets(const StringFieldBuildData& c, std::uint64_t featureCount) {
    return c.offsets.size() == featureCount + 2 ? featureCount + 1 : c.offsets.size();
}

std::uint64_t keptBytes(const StringFieldBuildData& c, std::uint64_t featureCount) {
    return c.offsets.size() == featureCount + 2 ? c.offsets[static_cast<size_t>(featureCount)] : c.bytes.size();
}

bool columnConsistent(const StringFieldBuildData& c, std::uint64_t featureCount) {
    const std::uint64_t offsets = keptOffsets(c, featureCount);
    const std::uint64_t bytes = keptBytes(c, featureCount);
    return bytes <= 0xFFFFFFFFu && offsets <= 0xFFFFFFFFu && offsets == featureCount + 1 &&
           c.offsets[static_cast<size_t>(offsets - 1)] == bytes && bytes <= c.bytes.size();
}

void put(WriteStream* stream, const void* data, size_t len) { stream->write(const_cast<void*>(data), len); }

} // namespace

size_t NorlVectorDbLayerBuild::Impl::byteLength() const {
    std::uint64_t n =
        detail::kBlockHeaderSize + detail::kFieldRecordSize * m_fields.size() + m_geometry.size() + m_tableDataSize;
    n += detail::kTableCountSize + m_strings.chars().size();
    n += detail::kTableCountSize + 2 * m_wideStrings.chars().size();
    for (const ListFieldBuildData& list : m_listFields) n += detail::kListHeadSize + list.pool.size();
    for (const StringFieldBuildData& c : m_stringColumns)
        n += detail::kColumnHeadSize + 4 * keptOffsets(c, m_featureCount) + keptBytes(c, m_featureCount);
    return static_cast<size_t>(n);
}

bool NorlVectorDbLayerBuild::Impl::checkStringColumns() const {
    for (const StringFieldBuildData& c : m_stringColumns) {
        if (columnConsistent(c, m_featureCount)) continue;
        const std::string message = "the layer[" + m_name + "] string column of field[" + std::to_string(c.fieldIndex) +
                                    "] " + m_fields[c.fieldIndex].name + " holds " +
                                    std::to_string(keptOffsets(c, m_featureCount) - 1) + " values for " +
                                    std::to_string(m_featureCount) + " features, the image is not written!";
        warning(message.c_str());
        return false;
    }
    return true;
}

void NorlVectorDbLayerBuild::Impl::write(WriteStream* stream) const {
    writeHeader(stream);
    for (const FieldDefinition& f : m_fields) {
        u8 record[detail::kFieldRecordSize];
        f.store(record);
        put(stream, record, sizeof record);
    }
    m_geometry.forEachPiece([stream](const u8* data, size_t len) { put(stream, data, len); });
    writeRows(stream);
    writeStringTables(stream);
    writeLists(stream);
    writeStringColumns(stream);
}

void NorlVectorDbLayerBuild::Impl::writeHeader(WriteStream* stream) const {
    u8 header[detail::kBlockHeaderSize];
    std::memset(header, 0, sizeof header);
    std::memcpy(header, m_name.c_str(), m_name.size() + 1);
    detail::BlockHeader h;
    h.featureCount = static_cast<u32>(m_featureCount);
    h.geometryType = static_cast<u16>(m_geometryType);
    h.fieldCount = static_cast<u16>(m_fields.size());
    h.coordFormat = static_cast<u16>(m_coordFormat);
    h.featureBoxes = m_featureBoxes ? 1 : 0;
    h.wideIndexes = m_stringIndexU32 ? 1 : 0;
    h.listCount = static_cast<u16>(m_listFields.size());
    for (int i = 0; i < 4; ++i) h.extent[i] = m_extent[i];
    h.rowTableOffset = m_geometry.size();
    h.utf8TableOffset = h.rowTableOffset + m_tableDataSize;
    h.wideTableOffset = h.utf8TableOffset + detail::kTableCountSize + m_strings.chars().size();
    h.blockSize = byteLength();
    h.store(header);
    put(stream, header, sizeof header);
}

void NorlVectorDbLayerBuild::Impl::writeRows(WriteStream* stream) const {
    if (!m_tableBuffer.empty()) {
        put(stream, m_tableBuffer.data(), m_tableBuffer.size());
    } else if (!m_tableMaterialized) {
        for (std::uint64_t left = m_tableDataSize; left > 0;) {
            const size_t piece = left < kZeroPiece ? static_cast<size_t>(left) : kZeroPiece;
            put(stream, kZeros, piece);
            left -= piece;
        }
    }
}

void NorlVectorDbLayerBuild::Impl::writeStringTables(WriteStream* stream) const {
    u8 count[detail::kTableCountSize];
    storeLE<u32>(count, m_strings.count());
    put(stream, count, sizeof count);
    if (!m_strings.chars().empty()) put(stream, m_strings.chars().data(), m_strings.chars().size());

    storeLE<u32>(count, m_wideStrings.count());
    put(stream, count, sizeof count);
    // Narrowed to 16-bit units through a buffer of this call only: other
    // builders may be posting on other threads at the same time.
    u16 units[2048];
    const std::vector<wchar_t>& wide = m_wideStrings.chars();
    for (size_t at = 0; at < wide.size();) {
        size_t n = 0;
        for (; n < 2048 && at < wide.size(); ++n, ++at) units[n] = static_cast<u16>(codePoint(wide[at]));
        put(stream, units, n * sizeof(u16));
    }
}

void NorlVectorDbLayerBuild::Impl::writeLists(WriteStream* stream) const {
    for (const ListFieldBuildData& list : m_listFields) {
        u8 head[detail::kListHeadSize];
        const std::uint64_t count = list.elementWidth ? list.pool.size() / list.elementWidth : 0;
        detail::ListHead{list.fieldIndex, list.elementWidth, count}.store(head);
        put(stream, head, sizeof head);
        if (!list.pool.empty()) put(stream, list.pool.data(), list.pool.size());
    }
}

void NorlVectorDbLayerBuild::Impl::writeStringColumns(WriteStream* stream) const {
    for (const StringFieldBuildData& c : m_stringColumns) {
        // An inconsistent column ends the block here; the database builder
        // checks the columns before it writes anything.
        if (!columnConsistent(c, m_featureCount)) return;
        const size_t offsets = static_cast<size_t>(keptOffsets(c, m_featureCount));
        const size_t bytes = static_cast<size_t>(keptBytes(c, m_featureCount));
        u8 head[detail::kColumnHeadSize];
        detail::ColumnHead{c.fieldIndex, c.tag, static_cast<u32>(offsets), bytes}.store(head);
        put(stream, head, sizeof head);
        put(stream, c.offsets.data(), 4 * offsets);
        if (bytes) put(stream, c.bytes.data(), bytes);
    }
}

} // namespace ky
