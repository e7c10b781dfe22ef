// Layer builder: feature rows, field values, string tables, references, lists,
// bulk columns and the table buffer.
#include "NorlVectorDbLayerBuildImpl.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cwchar>

#include "detail/ByteOrder.h"
#include "detail/FieldCodec.h"

namespace ky {

// ---------------------------------------------------------------- StringTable

namespace {

// A short-key hash: eight bytes at a time, each word folded in by a multiply
// and a shift; the last word is read ending at the last byte (overlapping the
// one before), shorter keys in two overlapping halves, so that no byte-wise
// loop runs and nothing outside the key is read. Only the table's own probes
// use it; it never reaches an image.
std::uint64_t hashBytes(const void* data, size_t bytes) {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    // The key's length seeds the hash, so keys whose read words coincide but whose lengths differ
    // start apart. For 8 bytes or more, the loop leaves 1 to 8 bytes for the final word.
    std::uint64_t h = 0x9E3779B97F4A7C15ull ^ bytes;
    std::uint64_t last;
    if (bytes >= 8) {
        size_t n = bytes;
        // Example with 13 bytes: the loop runs once over bytes 0..7 and leaves n = 5. The last
        // word is then read from p + 5 - 8, so it holds bytes 5..12, and bytes 5..7 are folded in
        // twice.
        for (; n > 8; n -= 8, p += 8) {
            h = (h ^ detail::loadLE<std::uint64_t>(p)) * 0xFF51AFD7ED558CCDull;
            h ^= h >> 32;
        }
        last = detail::loadLE<std::uint64_t>(p + n - 8);
    } else if (bytes >= 4) {
        // Keys of 4 to 7 bytes: the first and last four bytes, which overlap. A 5-byte key gives
        // bytes 0..3 in the low half and bytes 1..4 in the high half.
        last = detail::loadLE<u32>(p) | static_cast<std::uint64_t>(detail::loadLE<u32>(p + bytes - 4)) << 32;
    } else if (bytes > 0) {
        // Keys of 1 to 3 bytes: first, middle and last byte. A 1-byte key repeats p[0] three
        // times, and a 2-byte key gives p[0], p[1], p[1].
        last = p[0] | static_cast<std::uint64_t>(p[bytes / 2]) << 8 | static_cast<std::uint64_t>(p[bytes - 1]) << 16;
    } else {
        last = 0;
    }
    h = (h ^ last) * 0xC4CEB9FE1A85EC53ull;
    return h ^ (h >> 29);
}

} // namespace

template <typename CharT>
typename StringTable<CharT>::Slot StringTable<CharT>::makeSlot(u32 entry, std::uint64_t hash, const CharT* text,
                                                               size_t len) {
    // The whole slot is zeroed first, so the inline characters past `len`, and any padding, hold
    // no stale bytes.
    Slot slot;
    std::memset(&slot, 0, sizeof slot);
    slot.entry = entry;
    slot.hash = static_cast<u32>(hash);
    // The length saturates at 0xFFFFFFFF. Two keys of 4G characters or more then share that value,
    // and the Entry's exact length tells them apart.
    slot.len = len < 0xFFFFFFFFu ? static_cast<u32>(len) : 0xFFFFFFFFu;
    // Only keys of at most kInline characters are copied inline. A longer key leaves `text`
    // zeroed, and lookups for it go to the Entry.
    if (len && len <= kInline) std::memcpy(slot.text, text, len * sizeof(CharT));
    return slot;
}

template <typename CharT>
u32 StringTable<CharT>::intern(const CharT* text, size_t len) {
    // The index is built lazily on the first intern. Example: an initial room of 100 doubles 16 up
    // to 256, the first power of two that is at least 200; the table never has fewer than 16
    // slots.
    if (m_slots.empty()) {
        // Room for the initial number of strings at a load of at most one half.
        size_t slots = 16;
        while (slots < 2 * m_initialRoom) slots *= 2;
        m_slots.assign(slots, makeSlot(0, 0, nullptr, 0));
        m_mask = slots - 1;
    }
    // The hash is taken over bytes, so a wchar_t key is hashed over its full width.
    const std::uint64_t hash = hashBytes(text, len * sizeof(CharT));
    const u32 tag = static_cast<u32>(hash);
    const u32 shortLen = len < 0xFFFFFFFFu ? static_cast<u32>(len) : 0xFFFFFFFFu;
    // The high 32 bits choose the home slot and the low 32 bits are stored as the tag. Placement
    // and the tag check therefore rest on different bits.
    size_t i = static_cast<size_t>(hash >> 32) & m_mask;
    // Linear probing. It ends because the load is held at or below one half, so some slot is
    // always empty.
    for (; m_slots[i].entry != 0; i = (i + 1) & m_mask) {
        const Slot& slot = m_slots[i];
        // Both tag and saturated length must match before any characters are compared.
        if (slot.hash != tag || slot.len != shortLen) continue;
        // With tag and length equal, a short key is settled by the inline copy alone, without
        // reading m_entries or m_chars.
        if (len <= kInline) {
            if (std::memcmp(slot.text, text, len * sizeof(CharT)) == 0) return slot.entry - 1;
            continue;
        }
        // A long key checks the entry's full 64-bit hash and exact length before comparing its
        // characters in m_chars.
        const Entry& e = m_entries[slot.entry - 1];
        if (e.hash == hash && e.len == len && std::memcmp(m_chars.data() + e.start, text, len * sizeof(CharT)) == 0)
            return slot.entry - 1;
    }
    // Not found: `i` is the empty slot where the probe stopped, and the new key takes that slot.
    const u32 index = static_cast<u32>(m_entries.size());
    // `start` is recorded before the characters are appended. Each string is followed by its
    // terminator, so m_chars stays the image's table layout.
    m_entries.push_back(Entry{m_chars.size(), len, hash});
    m_chars.insert(m_chars.end(), text, text + len);
    m_chars.push_back(CharT(0));
    m_slots[i] = makeSlot(index + 1, hash, text, len);
    // Growth happens once entries exceed half the slots. Example: with 16 slots, the 9th entry
    // doubles the table to 32.
    if (2 * m_entries.size() > m_slots.size()) grow();
    return index;
}

template <typename CharT>
void StringTable<CharT>::grow() {
    // Rehashing uses each entry's stored hash, not its characters. Entry indexes and m_chars stay
    // as they are, so indexes already handed out keep their meaning.
    m_slots.assign(2 * m_slots.size(), makeSlot(0, 0, nullptr, 0));
    m_mask = m_slots.size() - 1;
    for (size_t k = 0; k < m_entries.size(); ++k) {
        const Entry& e = m_entries[k];
        size_t i = static_cast<size_t>(e.hash >> 32) & m_mask;
        while (m_slots[i].entry != 0) i = (i + 1) & m_mask;
        m_slots[i] = makeSlot(static_cast<u32>(k + 1), e.hash, m_chars.data() + e.start, e.len);
    }
}

// Explicit instantiation: the members defined in this source serve both character types for every
// source that includes the header.
template class StringTable<char>;
template class StringTable<wchar_t>;

// ---------------------------------------------------------------- helpers

ListFieldBuildData* NorlVectorDbLayerBuild::Impl::listField(unsigned int index) {
    // m_listSlot maps a field index to its position in m_listFields. A negative value or an index
    // out of range means the field is not a list field. The pointer returned points into
    // m_listFields.
    if (index >= m_listSlot.size() || m_listSlot[index] < 0) return nullptr;
    return &m_listFields[static_cast<size_t>(m_listSlot[index])];
}

StringFieldBuildData* NorlVectorDbLayerBuild::Impl::stringColumn(unsigned int index) {
    if (index >= m_columnSlot.size() || m_columnSlot[index] < 0) return nullptr;
    return &m_stringColumns[static_cast<size_t>(m_columnSlot[index])];
}

// Returns null before the first addFeatureBegin and for an index that names no field.
const FieldDefinition* NorlVectorDbLayerBuild::Impl::rowField(unsigned int index) const {
    if (!m_rowOpened || index >= m_fields.size()) return nullptr;
    const FieldDefinition& f = m_fields[index];
    // A field defined after the row was begun has no cell in it.
    if (f.offset + f.size > m_currentRow.size()) return nullptr;
    return &f;
}

void NorlVectorDbLayerBuild::Impl::relayoutRows(const std::vector<FieldDefinition>& fields, std::uint64_t rowSize) {
    // Only fields present in both layouts are copied. Each cell moves the smaller of its old and
    // new size to its new offset.
    const size_t kept = m_fields.size() < fields.size() ? m_fields.size() : fields.size();
    auto copyRow = [&](const u8* from, size_t fromSize, u8* to) {
        for (size_t i = 0; i < kept; ++i) {
            const FieldDefinition& a = m_fields[i];
            const FieldDefinition& b = fields[i];
            const std::uint64_t n = a.size < b.size ? a.size : b.size;
            // A cell past the end of a short source row is skipped; this covers a row begun before
            // a field was added. The destination keeps zeros there.
            if (n && a.offset + n <= fromSize) std::memcpy(to + b.offset, from + a.offset, static_cast<size_t>(n));
        }
    };
    ByteArray table;
    // An unmaterialised table stays empty after the swap; only m_tableDataSize records its new
    // logical size.
    if (m_tableMaterialized) {
        table.assign(static_cast<size_t>(m_featureCount * rowSize), 0);
        for (std::uint64_t r = 0; r < m_featureCount; ++r)
            copyRow(m_tableBuffer.data() + r * m_rowSize, static_cast<size_t>(m_rowSize), table.data() + r * rowSize);
    }
    std::vector<u8> row(static_cast<size_t>(rowSize), 0);
    copyRow(m_currentRow.data(), m_currentRow.size(), row.data());
    m_tableBuffer.swap(table);
    m_currentRow.swap(row);
    m_tableDataSize = m_featureCount * rowSize;
}

void NorlVectorDbLayerBuild::Impl::widenStringIndexes() {
    std::vector<FieldDefinition> fields(m_fields);
    std::uint64_t rowSize = 0;
    for (FieldDefinition& f : fields) {
        // Only 2-byte string-index cells widen. Every offset is recomputed because earlier cells
        // may have grown. Example: STR(2) then INT(4), at offsets 0 and 2 in a 6-byte row, become
        // STR(4) then INT(4), at offsets 0 and 4 in an 8-byte row.
        if ((f.type == ftSTR || f.type == ftWSTR) && f.size == 2) f.size = 4;
        f.offset = rowSize;
        rowSize += f.size;
    }
    // relayoutRows reads the old m_fields and m_rowSize, so the new layout is swapped in only
    // afterwards.
    relayoutRows(fields, rowSize);
    m_fields.swap(fields);
    m_rowSize = rowSize;
    m_stringIndexU32 = true;
    char message[1024];
    std::snprintf(message, sizeof message,
                  "the layer[%s] holds more than 65536 strings, its string indexes are widened to 32 bits!",
                  m_name.c_str());
    warning(message);
}

void NorlVectorDbLayerBuild::Impl::ensureMaterialized() {
    if (m_tableMaterialized) return;
    // Rows counted while the table was unmaterialised, such as those set by truncate, come back as
    // all-zero cells of the logical size.
    m_tableBuffer.assign(static_cast<size_t>(m_tableDataSize), 0);
    m_tableMaterialized = true;
}

bool NorlVectorDbLayerBuild::Impl::needsExtent() const {
    // Coordinate formats other than the two float ones, and per-feature boxes, need the layer
    // extent.
    return (m_coordFormat != cfF32 && m_coordFormat != cfF64) || m_featureBoxes;
}

// ---------------------------------------------------------------- row cycle

// The rare warnings of the row cycle, out of line: their message buffers
// would otherwise make every call set up a large frame.
namespace {

// `format` must hold exactly one %s, which receives the layer name.
__attribute__((noinline)) void warnLayer(const char* format, const std::string& name) {
    char message[1024];
    std::snprintf(message, sizeof message, format, name.c_str());
    warning(message);
}

} // namespace

void NorlVectorDbLayerBuild::Impl::addFeatureBegin() {
    // The warning repeats for each feature begun until the extent is set.
    if (!m_extentSet && needsExtent()) warnLayer("the layer[%s] extent has no been set!", m_name);
    // Cleared in place: the row keeps its size from feature to feature.
    if (m_currentRow.size() == m_rowSize && !m_currentRow.empty())
        std::memset(m_currentRow.data(), 0, m_currentRow.size());
    else
        m_currentRow.assign(static_cast<size_t>(m_rowSize), 0);
    // A chunk written for a feature that was begun but never ended is thrown away here.
    m_geometry.dropPending();
    // Likewise, a string-column entry pending from an earlier begun feature is thrown away.
    if (!m_stringColumns.empty()) dropPendingEntries();
    m_rowOpened = true;
    // After a new begin, ending the feature appends a fresh row rather than repeating the previous
    // one.
    m_endedAgain = false;
}

void NorlVectorDbLayerBuild::Impl::dropPendingEntries() {
    for (StringFieldBuildData& c : m_stringColumns) {
        // A column holds m_featureCount + 1 offsets for the ended rows; one extra offset means the
        // open feature has an entry. Example: with 3 rows and 5 offsets, the bytes are cut back to
        // offsets[3] and the last offset is dropped.
        if (c.offsets.size() != m_featureCount + 2) continue;
        c.bytes.resize(c.offsets[static_cast<size_t>(m_featureCount)]);
        c.offsets.pop_back();
    }
}

// Room for the entry endEntries() may add to each column.
void NorlVectorDbLayerBuild::Impl::reserveEntries() {
    for (StringFieldBuildData& c : m_stringColumns) {
        // Columns whose open feature already set an entry need no room: endEntries leaves them
        // alone.
        if (c.offsets.size() != m_featureCount + 1) continue;
        reserveMore(c.offsets, 1);
        // A feature ended again copies the previous row's entry, so room for those bytes is
        // reserved too.
        if (m_endedAgain && m_featureCount) {
            const size_t n = c.offsets.size();
            reserveMore(c.bytes, c.offsets[n - 1] - c.offsets[n - 2]);
        }
    }
}

// Each column holds exactly one entry per row: a feature that set none gets
// the empty entry, a feature ended again the entry it had.
void NorlVectorDbLayerBuild::Impl::endEntries() {
    for (StringFieldBuildData& c : m_stringColumns) {
        const size_t n = c.offsets.size();
        if (n != m_featureCount + 1) continue;
        // The previous row's bytes are copied only while the total still fits 32-bit offsets;
        // otherwise the row gets the empty entry. Example: offsets {0,3,5} become {0,3,5,7} with
        // bytes 3..4 appended.
        if (m_endedAgain && m_featureCount && c.offsets[n - 1] - c.offsets[n - 2] <= 0xFFFFFFFFu - c.bytes.size()) {
            const u32 from = c.offsets[n - 2], to = c.offsets[n - 1];
            c.bytes.insert(c.bytes.end(), c.bytes.begin() + from, c.bytes.begin() + to);
        }
        // Without a copy, the pushed offset equals the previous one, which gives the empty entry.
        c.offsets.push_back(static_cast<u32>(c.bytes.size()));
    }
}

void NorlVectorDbLayerBuild::Impl::addFeatureEnd() {
    if (m_featureCount >= kMaxRows) {
        warnLayer("the layer[%s] holds 2147483647 features, the most a cursor walks; the feature is not added!",
                  m_name);
        return;
    }
    // A table switched to unmaterialised is allocated before the row is appended to it.
    ensureMaterialized();
    // Every row is exactly row size bytes, also when no feature was begun or a
    // field was added since; otherwise all later rows would be shifted.
    if (m_currentRow.size() != m_rowSize) m_currentRow.resize(static_cast<size_t>(m_rowSize), 0);
    // Everything that allocates comes first: a failed allocation leaves the
    // layer as it was, with as many rows as chunks and column entries.
    if (m_geometry.pendingSize() == 0) {
        // The feature wrote no geometry. If it is being ended again, the previous chunk is
        // repeated; otherwise it gets the empty chunk.
        const u8* last = m_geometry.lastChunk();
        if (m_endedAgain && last) {
            const size_t n = m_geometry.lastChunkSize();
            // pending(n) may allocate a new place. The committed chunk is copied into it before
            // commit below makes it the row's chunk.
            std::memcpy(m_geometry.pending(n), last, n);
        } else {
            appendEmptyChunk();
        }
    }
    if (!m_stringColumns.empty()) reserveEntries();
    m_tableBuffer.reserveMore(m_currentRow.size());
    if (!m_stringColumns.empty()) endEntries();
    m_tableBuffer.append(m_currentRow.data(), m_currentRow.size());
    // Done after every step that can fail, so the chunk count and the row count rise together.
    m_geometry.commit();
    m_tableDataSize = m_tableBuffer.size();
    ++m_featureCount;
    // m_currentRow is not cleared here. A further addFeatureEnd without a begin appends the same
    // cells, chunk and entries again.
    m_endedAgain = true;
}

// ---------------------------------------------------------------- values

void NorlVectorDbLayerBuild::Impl::setFieldNumber(unsigned int index, double value) {
    const FieldDefinition* f = rowField(index);
    if (!f) return;
    // How the value is encoded into the cell depends on the field's type, size and range, through
    // cellFormat.
    detail::storeCellNumber(m_currentRow.data() + f->offset, cellFormat(*f), value);
}

void NorlVectorDbLayerBuild::Impl::setFieldInt(unsigned int index, int value) {
    const FieldDefinition* f = rowField(index);
    if (!f) return;
    detail::storeCellInt(m_currentRow.data() + f->offset, cellFormat(*f), value);
}

void NorlVectorDbLayerBuild::Impl::setFieldText(unsigned int index, const char* text) {
    const FieldDefinition* f = rowField(index);
    // A null text is stored as the empty string.
    if (!f || f->type != ftSTR) return;
    if (!text) text = "";
    const size_t len = std::strlen(text);
    // A size of 0 marks a string-column field (set by truncate). The text goes into the column as
    // an entry; text longer than 0xFFFFFFFF bytes is dropped.
    if (f->size == 0) {
        if (len <= 0xFFFFFFFFu) setFieldStringView(index, text, static_cast<unsigned int>(len));
        return;
    }
    storeTableIndex(index, m_strings.intern(text, len));
}

inline void NorlVectorDbLayerBuild::Impl::storeTableIndex(unsigned int index, u32 stringIndex) {
    // The 65537th distinct string, index 0x10000, is the first that needs widening.
    // widenStringIndexes replaces m_fields and the row, so the field is read again only after it.
    if (m_fields[index].size == 2 && stringIndex > 0xFFFF) widenStringIndexes();
    const FieldDefinition& f = m_fields[index];
    detail::storeStringIndex(m_currentRow.data() + f.offset, static_cast<u32>(f.size), stringIndex);
}

void NorlVectorDbLayerBuild::Impl::setFieldWideText(unsigned int index, const wchar_t* text) {
    const FieldDefinition* f = rowField(index);
    // Wide text fields with no cell (size 0) have no column to take them, so the value is ignored.
    if (!f || f->type != ftWSTR || f->size == 0) return;
    if (!text) text = L"";
    // The table stores 16-bit units. A character above U+FFFF becomes a
    // surrogate pair, so that no unit of it is zero (the terminator) and no
    // later string moves; a value beyond U+10FFFF is no character and becomes
    // U+FFFD.
    size_t len = std::wcslen(text);
    const wchar_t* units = text;
    // Fast path: text whose units all stay at or below U+FFFF is interned as it stands, with no
    // copy.
    for (size_t i = 0; i < len; ++i) {
        if (codePoint(text[i]) <= 0xFFFFu) continue;
        // From the first unit above U+FFFF, the text is rebuilt in m_utf16. The prefix before it
        // is copied unchanged.
        m_utf16.assign(text, text + i);
        for (; i < len; ++i) {
            std::uint32_t c = codePoint(text[i]);
            // A negative wchar_t reads, through codePoint, as a value beyond U+10FFFF, so it also
            // becomes U+FFFD.
            if (c > 0x10FFFFu) c = 0xFFFDu;
            if (c > 0xFFFFu) {
                // Example: U+1F600 minus 0x10000 is 0xF600. 0xF600 >> 10 is 0x3D and 0xF600 &
                // 0x3FF is 0x200, which gives the pair D83D DE00.
                c -= 0x10000u;
                m_utf16.push_back(static_cast<wchar_t>(0xD800u + (c >> 10)));
                m_utf16.push_back(static_cast<wchar_t>(0xDC00u + (c & 0x3FFu)));
            } else {
                m_utf16.push_back(static_cast<wchar_t>(c));
            }
        }
        units = m_utf16.data();
        len = m_utf16.size();
        break;
    }
    storeTableIndex(index, m_wideStrings.intern(units, len));
}

void NorlVectorDbLayerBuild::Impl::setFieldRef(unsigned int index, const NorlVectorDbFeatureRef* ref) {
    const FieldDefinition* f = rowField(index);
    // Only a reference field whose cell has exactly the reference's size accepts the value.
    if (!f || !ref || f->type != ftFeatureRef || f->size != sizeof(NorlVectorDbFeatureRef)) return;
    detail::storeCellRef(m_currentRow.data() + f->offset, *ref);
}

void NorlVectorDbLayerBuild::Impl::setFieldStringView(unsigned int index, const char* data, unsigned int length) {
    if (!m_rowOpened || index >= m_fields.size() || m_fields[index].type != ftSTR) return;
    StringFieldBuildData* column = stringColumn(index);
    // A null pointer with length 0 is accepted and stores the empty entry.
    if (!column || (!data && length != 0)) return;
    // One entry per feature: a second value for the open feature replaces the
    // first.
    const size_t rows = static_cast<size_t>(m_featureCount);
    const size_t n = column->offsets.size();
    // Any other offset count means the column is out of step with the rows, and the value is
    // ignored.
    if (n != rows + 1 && n != rows + 2) return;
    // offsets[rows] is the end of the ended rows' bytes, whether or not an entry is pending. The
    // new total must fit 32-bit offsets.
    if (column->offsets[rows] + static_cast<std::uint64_t>(length) > 0xFFFFFFFFu) return;
    // Example: with 2 rows and offsets {0,4,6,9}, the bytes are cut back to 6 and the offsets to
    // {0,4,6} before the new entry is added.
    if (n == rows + 2) {
        column->bytes.resize(column->offsets[rows]);
        column->offsets.pop_back();
    }
    reserveMore(column->offsets, 1);
    column->bytes.insert(column->bytes.end(), data, data + length);
    column->offsets.push_back(static_cast<u32>(column->bytes.size()));
}

// ---------------------------------------------------------------- references

NorlVectorDbFeatureRef* NorlVectorDbLayerBuild::Impl::createFeatureRef(u32 featureIndex) {
    // 0xFFFFFFFF stands for the feature ended last.
    if (featureIndex == 0xFFFFFFFFu) featureIndex = static_cast<u32>(m_featureCount - 1);
    // m_refs owns each reference. The pointer handed out stays valid for the builder's lifetime,
    // because moving a unique_ptr does not move what it owns.
    m_refs.emplace_back(
        new NorlVectorDbFeatureRef(NorlVectorDbFeatureRef::make(static_cast<u32>(m_layerIndex), featureIndex)));
    return m_refs.back().get();
}

void NorlVectorDbLayerBuild::Impl::updateFeatureRef(unsigned int row, unsigned int index,
                                                    const NorlVectorDbFeatureRef* ref) {
    // An unmaterialised table is allocated first, as zeros, before the cell is rewritten.
    ensureMaterialized();
    if (!ref || index >= m_fields.size() || row >= m_featureCount) return;
    const FieldDefinition& f = m_fields[index];
    if (f.type != ftFeatureRef || f.size != sizeof(NorlVectorDbFeatureRef)) return;
    // The cell is addressed in the ended rows held in the table buffer, not in the open row.
    const std::uint64_t at = row * m_rowSize + f.offset;
    if (at + sizeof(NorlVectorDbFeatureRef) > m_tableBuffer.size()) return;
    detail::storeCellRef(m_tableBuffer.data() + at, *ref);
}

// ---------------------------------------------------------------- lists

void NorlVectorDbLayerBuild::Impl::setFieldListBytes(unsigned int index, const void* data, std::uint64_t byteCount) {
    ListFieldBuildData* list = listField(index);
    const FieldDefinition* f = rowField(index);
    // A list cell is 8 bytes, holding the first element index and the element count.
    if (!list || !f || f->size != 8) return;
    u8* cell = m_currentRow.data() + f->offset;
    if (list->elementWidth == 0) {
        // Lists of strings hold no elements.
        detail::ListCell{0, 0}.store(cell);
        return;
    }
    const std::uint64_t width = list->elementWidth;
    // The list's position is counted in elements. Example: width 8 and a 24-byte pool give first =
    // 3; 20 bytes of data then give count 2, so 16 bytes are appended and 4 are dropped.
    const std::uint64_t first = list->pool.size() / width;
    // A partial trailing element is dropped so that the pool stays a whole
    // number of elements.
    const std::uint64_t count = data ? byteCount / width : 0;
    // Both the first index and the end must fit 32 bits; otherwise nothing changes.
    if (first + count > 0xFFFFFFFFu) return;
    detail::ListCell{static_cast<u32>(first), static_cast<u32>(count)}.store(cell);
    const u8* bytes = static_cast<const u8*>(data);
    list->pool.insert(list->pool.end(), bytes, bytes + count * width);
}

void NorlVectorDbLayerBuild::Impl::updateListRefAt(unsigned int row, unsigned int index, unsigned int element,
                                                   const NorlVectorDbFeatureRef* ref) {
    ensureMaterialized();
    ListFieldBuildData* list = listField(index);
    if (!list || !ref || list->elementWidth != sizeof(NorlVectorDbFeatureRef) || row >= m_featureCount) return;
    const std::uint64_t at = row * m_rowSize + m_fields[index].offset;
    if (at + 8 > m_tableBuffer.size()) return;
    // The stored cell locates the element in the pool. The element index is checked against the
    // row's count before the pool bound.
    const detail::ListCell cell = detail::ListCell::load(m_tableBuffer.data() + at);
    if (element >= cell.count) return;
    const std::uint64_t pos = (static_cast<std::uint64_t>(cell.first) + element) * sizeof(NorlVectorDbFeatureRef);
    if (pos + sizeof(NorlVectorDbFeatureRef) > list->pool.size()) return;
    std::memcpy(list->pool.data() + pos, ref, sizeof(NorlVectorDbFeatureRef));
}

// ---------------------------------------------------------------- bulk

void NorlVectorDbLayerBuild::Impl::truncate(unsigned int rows) {
    if (rows > kMaxRows) {
        char message[1024];
        std::snprintf(message, sizeof message,
                      "the layer[%s] can hold at most 2147483647 features, it is not truncated to %u!", m_name.c_str(),
                      rows);
        warning(message);
        return;
    }
    // One chunk per row: the rows dropped take theirs, the rows added get the
    // empty one. The walk runs only when rows are dropped.
    if (rows < m_featureCount) {
        // chunkOffset walks the chunks before row `rows`. A mark past the cut would name bytes
        // that no longer exist.
        m_geometry.cut(chunkOffset(rows));
        if (m_chunkMark.row > rows) m_chunkMark = ChunkMark{0, 0};
    } else
        appendEmptyChunks(rows - m_featureCount);
    m_endedAgain = false;
    // The switch happens at most once: on the first truncate of a layer that has any UTF-8 string
    // field.
    if (!m_stringColumnMode) {
        bool hasString = false;
        for (const FieldDefinition& f : m_fields) hasString = hasString || f.type == ftSTR;
        if (hasString) {
            // Switch every UTF-8 string field to a string column of its own and
            // lay the row out again without them.
            m_stringColumnMode = true;
            m_stringColumns.clear();
            m_rowSize = 0;
            for (size_t i = 0; i < m_fields.size(); ++i) {
                FieldDefinition& f = m_fields[i];
                // Every slot is cleared before the string fields register their new columns.
                m_columnSlot[i] = -1;
                f.offset = m_rowSize;
                // Wide string fields keep a table cell; only ftSTR cells shrink to size 0.
                f.size = f.type == ftSTR ? 0 : fieldByteSize(f.type);
                if (f.type == ftSTR) registerStringColumn(static_cast<u32>(i));
                m_rowSize += f.size;
            }
        }
    }
    m_featureCount = rows;
    m_tableDataSize = m_rowSize * rows;
    if (m_tableMaterialized)
        m_tableBuffer.resize(static_cast<size_t>(m_tableDataSize), 0);
    else
        m_tableBuffer.release();
    for (StringFieldBuildData& column : m_stringColumns) {
        // Every column is reset to `rows` empty entries: all offsets are zero, and the bytes'
        // memory is released by swapping with an empty vector.
        column.offsets.assign(static_cast<size_t>(rows) + 1, 0);
        std::vector<u8>().swap(column.bytes);
    }
}

namespace {

// Copies one `Size`-byte value per row into a column of the table.
template <size_t Size>
void scatterColumn(u8* table, std::uint64_t rowSize, const u8* values, std::uint64_t rows) {
    // The fixed Size lets each copy compile to one load and store of that width.
    for (std::uint64_t r = 0; r < rows; ++r) std::memcpy(table + r * rowSize, values + r * Size, Size);
}

// The rules a string column's offsets and bytes must meet.
bool stringColumnInputValid(std::uint64_t featureCount, const unsigned int* offsets, std::uint64_t offsetCount,
                            const void* bytes, std::uint64_t byteCount) {
    // Example of valid input: 2 features, offsets {0,3,3} and 3 bytes give row 0 the 3 bytes and
    // row 1 the empty entry.
    if (!offsets || byteCount > 0xFFFFFFFFu || offsetCount != featureCount + 1) return false;
    if (offsets[0] != 0 || offsets[offsetCount - 1] != byteCount) return false;
    if (!bytes && byteCount != 0) return false;
    for (std::uint64_t i = 1; i < offsetCount; ++i)
        if (offsets[i] < offsets[i - 1]) return false;
    return true;
}

} // namespace

void NorlVectorDbLayerBuild::Impl::setNumericColumnBulk(unsigned int index, const void* data,
                                                        unsigned long long byteCount) {
    // The table is allocated first, so a bulk column can fill an unmaterialised layer.
    ensureMaterialized();
    if (index >= m_fields.size() || !data || m_featureCount == 0) return;
    const FieldDefinition& f = m_fields[index];
    if (f.type == ftSTR || f.type == ftWSTR || f.type == ftFeatureRef || f.type == ftList || f.size == 0) return;
    // `data` holds the values packed in row order, f.size bytes each, exactly one per feature.
    if (byteCount != f.size * m_featureCount) return;
    // Rows laid out before a later field was added are shorter; never write
    // past the table.
    if ((m_featureCount - 1) * m_rowSize + f.offset + f.size > m_tableBuffer.size()) return;
    u8* table = m_tableBuffer.data() + f.offset;
    const u8* values = static_cast<const u8*>(data);
    switch (f.size) {
    case 1:
        scatterColumn<1>(table, m_rowSize, values, m_featureCount);
        break;
    case 2:
        scatterColumn<2>(table, m_rowSize, values, m_featureCount);
        break;
    case 4:
        scatterColumn<4>(table, m_rowSize, values, m_featureCount);
        break;
    case 8:
        scatterColumn<8>(table, m_rowSize, values, m_featureCount);
        break;
    default:
        for (std::uint64_t r = 0; r < m_featureCount; ++r)
            std::memcpy(table + r * m_rowSize, values + r * f.size, static_cast<size_t>(f.size));
        break;
    }
}

void NorlVectorDbLayerBuild::Impl::setStringColumnBulk(unsigned int index, const unsigned int* offsets,
                                                       unsigned int offsetCount, const unsigned char* bytes,
                                                       unsigned long long byteCount) {
    StringFieldBuildData* column = stringColumn(index);
    // Valid input replaces the column as a whole, copied; invalid input leaves it unchanged.
    if (!column || !stringColumnInputValid(m_featureCount, offsets, offsetCount, bytes, byteCount)) return;
    column->offsets.assign(offsets, offsets + offsetCount);
    if (byteCount)
        column->bytes.assign(bytes, bytes + byteCount);
    else
        column->bytes.clear();
}

void NorlVectorDbLayerBuild::Impl::setStringColumnFromViews(unsigned int index, const utf8_view_t* views,
                                                            unsigned int count, const u8* valid) {
    // Only a layer with no features accepts an empty view list, since one offset must equal the
    // feature count plus one.
    if (count == 0) {
        const unsigned int zero = 0;
        setStringColumnBulk(index, &zero, 1, nullptr, 0);
        return;
    }
    StringFieldBuildData* column = stringColumn(index);
    if (!column || !views || count != m_featureCount) return;
    std::uint64_t total = 0;
    for (unsigned int i = 0; i < count; ++i) {
        // A row marked invalid gets the empty entry.
        if (valid && valid[i] == 0) continue;
        // Any non-empty view with null data refuses the whole call before the column changes.
        if (views[i].len != 0 && !views[i].data) return;
        total += views[i].len;
    }
    if (total > 0xFFFFFFFFu) return;
    // Both arrays are built aside and swapped in, so the column changes only once they are
    // complete.
    std::vector<u32> offsets(static_cast<size_t>(count) + 1);
    std::vector<u8> bytes(static_cast<size_t>(total));
    u32 at = 0;
    offsets[0] = 0;
    for (unsigned int i = 0; i < count; ++i) {
        if (!(valid && valid[i] == 0) && views[i].len != 0) {
            std::memcpy(bytes.data() + at, views[i].data, views[i].len);
            at += views[i].len;
        }
        offsets[i + 1] = at;
    }
    column->offsets.swap(offsets);
    column->bytes.swap(bytes);
}

void NorlVectorDbLayerBuild::Impl::setTableBufferMaterialized(bool materialized) {
    // Materialising allocates the logical table size as zeros. Dropping the buffer is honoured
    // only while it holds no bytes; otherwise the request is ignored.
    if (materialized) {
        ensureMaterialized();
    } else if (m_tableBuffer.empty()) {
        m_tableMaterialized = false;
        m_tableBuffer.release();
    }
}

} // namespace ky
