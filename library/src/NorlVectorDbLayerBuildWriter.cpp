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

const size_t kHeaderSize = 144;
const size_t kFieldRecordSize = 56;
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
    std::uint64_t n = kHeaderSize + kFieldRecordSize * m_fields.size() + m_geometry.size() + m_tableDataSize;
    n += 4 + m_strings.chars().size();
    n += 4 + 2 * m_wideStrings.chars().size();
    for (const ListFieldBuildData& list : m_listFields) n += 16 + list.pool.size();
    for (const StringFieldBuildData& c : m_stringColumns)
        n += 20 + 4 * keptOffsets(c, m_featureCount) + keptBytes(c, m_featureCount);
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
    u8 header[kHeaderSize];
    std::memset(header, 0, sizeof header);
    std::memcpy(header, m_name.c_str(), m_name.size() + 1);
    storeLE<u32>(header + 64, static_cast<u32>(m_featureCount));
    storeLE<u16>(header + 68, static_cast<u16>(m_geometryType));
    storeLE<u16>(header + 70, static_cast<u16>(m_fields.size()));
    storeLE<u16>(header + 72, static_cast<u16>(m_coordFormat));
    header[74] = m_featureBoxes ? 1 : 0;
    header[75] = m_stringIndexU32 ? 1 : 0;
    storeLE<u16>(header + 76, static_cast<u16>(m_listFields.size()));
    for (int i = 0; i < 4; ++i) storeLE<double>(header + 80 + 8 * i, m_extent[i]);
    const std::uint64_t rowTableOffset = m_geometry.size();
    const std::uint64_t stringTableOffset = rowTableOffset + m_tableDataSize;
    const std::uint64_t wideTableOffset = stringTableOffset + 4 + m_strings.chars().size();
    storeLE<std::uint64_t>(header + 112, rowTableOffset);
    storeLE<std::uint64_t>(header + 120, stringTableOffset);
    storeLE<std::uint64_t>(header + 128, wideTableOffset);
    storeLE<std::uint64_t>(header + 136, byteLength());
    put(stream, header, sizeof header);

    for (const FieldDefinition& f : m_fields) {
        u8 record[kFieldRecordSize];
        std::memset(record, 0, sizeof record);
        std::memcpy(record, f.name, sizeof f.name);
        storeLE<u16>(record + 16, f.type);
        storeLE<u16>(record + 18, f.elementType);
        storeLE<double>(record + 24, f.rangeMin);
        storeLE<double>(record + 32, f.rangeMax);
        storeLE<std::uint64_t>(record + 40, f.size);
        storeLE<std::uint64_t>(record + 48, f.offset);
        put(stream, record, sizeof record);
    }

    m_geometry.forEachPiece([stream](const u8* data, size_t len) { put(stream, data, len); });

    if (!m_tableBuffer.empty()) {
        put(stream, m_tableBuffer.data(), m_tableBuffer.size());
    } else if (!m_tableMaterialized) {
        for (std::uint64_t left = m_tableDataSize; left > 0;) {
            const size_t piece = left < kZeroPiece ? static_cast<size_t>(left) : kZeroPiece;
            put(stream, kZeros, piece);
            left -= piece;
        }
    }

    u8 count[4];
    storeLE<u32>(count, m_strings.count());
    put(stream, count, 4);
    if (!m_strings.chars().empty()) put(stream, m_strings.chars().data(), m_strings.chars().size());

    storeLE<u32>(count, m_wideStrings.count());
    put(stream, count, 4);
    {
        // Narrowed to 16-bit units through a buffer of this call only: other
        // builders may be posting on other threads at the same time.
        u16 units[2048];
        const std::vector<wchar_t>& wide = m_wideStrings.chars();
        for (size_t at = 0; at < wide.size();) {
            size_t n = 0;
            for (; n < 2048 && at < wide.size(); ++n, ++at) units[n] = static_cast<u16>(wide[at]);
            put(stream, units, n * sizeof(u16));
        }
    }

    for (const ListFieldBuildData& list : m_listFields) {
        u8 head[16];
        storeLE<u32>(head, list.fieldIndex);
        storeLE<u32>(head + 4, list.elementWidth);
        storeLE<std::uint64_t>(head + 8, list.elementWidth ? list.pool.size() / list.elementWidth : 0);
        put(stream, head, sizeof head);
        if (!list.pool.empty()) put(stream, list.pool.data(), list.pool.size());
    }

    for (const StringFieldBuildData& c : m_stringColumns) {
        // An inconsistent column ends the block here; the database builder
        // checks the columns before it writes anything.
        if (!columnConsistent(c, m_featureCount)) return;
        const size_t offsets = static_cast<size_t>(keptOffsets(c, m_featureCount));
        const size_t bytes = static_cast<size_t>(keptBytes(c, m_featureCount));
        u8 head[20];
        storeLE<u32>(head, c.fieldIndex);
        storeLE<u32>(head + 4, c.tag);
        storeLE<u32>(head + 8, static_cast<u32>(offsets));
        storeLE<std::uint64_t>(head + 12, bytes);
        put(stream, head, sizeof head);
        put(stream, c.offsets.data(), 4 * offsets);
        if (bytes) put(stream, c.bytes.data(), bytes);
    }
}

} // namespace ky
