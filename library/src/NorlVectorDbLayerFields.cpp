// Layer reader: field reads of one row (the cursor's or a handle's) and of
// blocks of rows, strings and string columns.
#include <norldb/NorlVectorDbLayer.h>

#include "NorlVectorDbLayerImpl.h"
#include "detail/ByteOrder.h"
#include "detail/FieldCodec.h"

namespace ky {

using detail::loadLE;

// Decodes the field's cell in that row as a string-table index at the field's read width; callers
// compare the result with the table size, so an out-of-range index gives an empty or null result
// instead of a read past the table.
u32 NorlVectorDbLayer::Impl::readIndex(u32 row, const Field& f) const {
    return detail::loadStringIndex(slot(row, f), f.readWidth);
}
// An unknown field or an invalid row gives 0.0; otherwise withFloatReader picks the reader for the
// cell format and applies it once to the slot.
double NorlVectorDbLayer::Impl::getFieldAsFloat_internal(u32 row, u32 id) const {
    const Field* f = field(id);
    if (!f || !validRow(row)) return 0.0;
    const u8* s = slot(row, *f);
    return detail::withFloatReader(cellFormat(*f), [s](auto read) { return read(s); });
}

// Fills out row by row with a stride of fieldCount, working one field at a time: for 3 fields and
// 2 rows, out[0..2] are firstRow's fields and out[3..5] the next row's. The range is clipped by
// rowsFrom, and the clipped count is returned.
u32 NorlVectorDbLayer::Impl::getFieldsAsDoubles(u32 firstRow, u32 rowCount, const u32* fields, int fieldCount,
                                                double* out) const {
    const u32 rows = rowsFrom(firstRow, rowCount);
    // Nothing is written when the clipped range is empty or no fields are asked for.
    if (rows == 0 || fieldCount <= 0) return rows;
    const size_t stride = static_cast<size_t>(fieldCount);
    for (size_t k = 0; k < stride; ++k) {
        const Field* f = field(fields[k]);
        double* o = out + k;
        // An unknown field id still gets its column of the output, set to 0.0 for every row.
        if (!f) {
            for (u32 r = 0; r < rows; ++r, o += stride) *o = 0.0;
            continue;
        }
        const u8* s = slot(firstRow, *f);
        const size_t rowSize = m_rowSize;
        // The reader is picked once per field, so the row loop only steps by m_rowSize through the
        // row table, with no format dispatch per row.
        detail::withFloatReader(cellFormat(*f), [s, o, rows, rowSize, stride](auto read) {
            const u8* p = s;
            double* q = o;
            for (u32 r = 0; r < rows; ++r, p += rowSize, q += stride) *q = read(p);
            return 0.0;
        });
    }
    return rows;
}

// Unlike the range form, each listed row is checked on its own: an invalid row gets 0.0 and the
// result is always rowCount.
u32 NorlVectorDbLayer::Impl::getFieldsAsDoublesOfRows(const u32* rows, u32 rowCount, const u32* fields, int fieldCount,
                                                      double* out) const {
    if (fieldCount <= 0) return rowCount;
    const size_t stride = static_cast<size_t>(fieldCount);
    for (size_t k = 0; k < stride; ++k) {
        const Field* f = field(fields[k]);
        double* o = out + k;
        if (!f) {
            for (u32 r = 0; r < rowCount; ++r, o += stride) *o = 0.0;
            continue;
        }
        detail::withFloatReader(cellFormat(*f), [this, f, rows, rowCount, o, stride](auto read) {
            double* q = o;
            for (u32 r = 0; r < rowCount; ++r, q += stride) *q = validRow(rows[r]) ? read(slot(rows[r], *f)) : 0.0;
            return 0.0;
        });
    }
    return rowCount;
}

// Unknown fields and invalid rows read as 0; otherwise the cell is decoded according to the field
// type.
int NorlVectorDbLayer::Impl::getFieldAsInt_internal(u32 row, u32 id) const {
    const Field* f = field(id);
    if (!f || !validRow(row)) return 0;
    return detail::loadCellInt(slot(row, *f), f->type);
}

const char* NorlVectorDbLayer::Impl::getFieldAsString_internal(u32 row, u32 id) const {
    const Field* f = field(id);
    // Only table strings have a C string here: a string field of size 0 is a string column, which
    // yields nullptr.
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

// Linear search over the layer's string columns; the first column with that field id is returned.
const NorlVectorDbLayer::Impl::StringColumn* NorlVectorDbLayer::Impl::findColumn(u32 fieldId) const {
    for (const StringColumn& c : m_columns) {
        if (c.fieldId == fieldId) return &c;
    }
    return nullptr;
}

// A sized string field reads its table entry. A size-0 field reads its column, where row r spans
// offsets r and r+1: with offsets 0,3,3,7, row 2 gives bytes 3 to 7 (size 4) and row 1 an empty
// view.
chunk_data_t NorlVectorDbLayer::Impl::getFieldAsStringView_internal(u32 row, u32 id) const {
    chunk_data_t view = {0, nullptr};
    const Field* f = field(id);
    if (!f || !validRow(row) || f->type != ftSTR) return view;
    if (f->size != 0) {
        u32 index = readIndex(row, *f);
        return index < m_strings.size() ? m_strings[index] : view;
    }
    const StringColumn* c = findColumn(id);
    // The 64-bit sum keeps row + 1 from wrapping at the largest u32, and the check needs
    // offsetCount of at least row + 2.
    if (!c || static_cast<std::uint64_t>(row) + 1 >= c->offsetCount) return view;
    u32 b = loadLE<u32>(c->offsets + 4ull * row);
    u32 e = loadLE<u32>(c->offsets + 4ull * row + 4);
    // Reversed offsets or an end past the data give the empty view.
    if (b > e || e > c->dataLength) return view;
    view.size = e - b;
    view.pdata = c->data ? c->data + b : nullptr;
    return view;
}

NorlVectorDbFeatureRef* NorlVectorDbLayer::Impl::getFieldAsFeatureRef_internal(u32 row, u32 id) const {
    const Field* f = field(id);
    // The returned pointer is the row's slot itself, reinterpreted, so it points into the layer's
    // row data.
    if (!f || !validRow(row) || f->type != ftFeatureRef) return nullptr;
    return reinterpret_cast<NorlVectorDbFeatureRef*>(slot(row, *f));
}

u32 NorlVectorDbLayer::Impl::getFieldAsStringViews(u32 id, u32 firstRow, u32 rowCount, chunk_data_t* out) const {
    const u32 rows = rowsFrom(firstRow, rowCount);
    const Field* f = field(id);
    // A missing or non-string field still fills every clipped row with an empty view.
    if (!f || f->type != ftSTR) {
        for (u32 r = 0; r < rows; ++r) out[r] = chunk_data_t{0, nullptr};
        return rows;
    }
    // A string column (its offsets, not a table index, in the row).
    if (f->size == 0) {
        // Column rows go through the single-row reader, which checks each offset pair.
        for (u32 r = 0; r < rows; ++r) out[r] = getFieldAsStringView_internal(firstRow + r, id);
        return rows;
    }
    // Indexes of the string table, read at the field's width; one width per call.
    const u8* s = slot(firstRow, *f);
    const size_t known = m_strings.size();
    const chunk_data_t* strings = m_strings.data();
    // The generic lambda is instantiated once per width, so the row loop reads with a fixed width;
    // any read width other than 4 is read as 2.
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

u32 NorlVectorDbLayer::Impl::getFieldAsStringViewsOfRows(u32 id, const u32* rows, u32 rowCount,
                                                         chunk_data_t* out) const {
    const Field* f = field(id);
    if (f && f->type == ftSTR && f->size != 0) {
        // Table strings: the index read at the field's width.
        for (u32 r = 0; r < rowCount; ++r) {
            // An invalid row maps to ~0u, which fails the size check below and gives an empty
            // view.
            const u32 index = validRow(rows[r]) ? readIndex(rows[r], *f) : ~0u;
            out[r] = index < m_strings.size() ? m_strings[index] : chunk_data_t{0, nullptr};
        }
        return rowCount;
    }
    // String columns and non-string fields go through the single-row reader, which returns empty
    // views for the latter.
    for (u32 r = 0; r < rowCount; ++r) out[r] = getFieldAsStringView_internal(rows[r], id);
    return rowCount;
}

// The offsets come back as raw bytes, 4 per entry in little-endian order, the same layout the
// single-row reader decodes with loadLE.
chunk_data_t NorlVectorDbLayer::Impl::getStringColumnOffsets(u32 id) const {
    const Field* f = field(id);
    if (!f || f->type != ftSTR || f->size != 0) return chunk_data_t{0, nullptr};
    const StringColumn* c = findColumn(id);
    if (!c) return chunk_data_t{0, nullptr};
    return chunk_data_t{4ull * c->offsetCount, c->offsets};
}

// Only size-0 string fields that have a column give a view; any other field gives an empty one.
chunk_data_t NorlVectorDbLayer::Impl::getStringColumnData(u32 id) const {
    const Field* f = field(id);
    if (!f || f->type != ftSTR || f->size != 0) return chunk_data_t{0, nullptr};
    const StringColumn* c = findColumn(id);
    if (!c) return chunk_data_t{0, nullptr};
    return chunk_data_t{static_cast<size_t>(c->dataLength), c->data};
}

// ---------------------------------------------------------------------------
// Public forwarding, beside what it forwards to: the calls stay in one unit
// and are bound there.

double NorlVectorDbLayer::getFieldAsFloat(u32 field) const {
    // Each single-row public read uses the cursor's current row, narrowed to u32.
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
u32 NorlVectorDbLayer::getFieldsAsDoubles(u32 firstRow, u32 rowCount, const u32* fields, int fieldCount,
                                          double* out) const {
    return m_impl->getFieldsAsDoubles(firstRow, rowCount, fields, fieldCount, out);
}
u32 NorlVectorDbLayer::getFieldAsStringViews(u32 field, u32 firstRow, u32 rowCount, chunk_data_t* out) const {
    return m_impl->getFieldAsStringViews(field, firstRow, rowCount, out);
}
u32 NorlVectorDbLayer::getFieldsAsDoublesOfRows(const u32* rows, u32 rowCount, const u32* fields, int fieldCount,
                                                double* out) const {
    return m_impl->getFieldsAsDoublesOfRows(rows, rowCount, fields, fieldCount, out);
}
u32 NorlVectorDbLayer::getFieldAsStringViewsOfRows(u32 field, const u32* rows, u32 rowCount, chunk_data_t* out) const {
    return m_impl->getFieldAsStringViewsOfRows(field, rows, rowCount, out);
}

} // namespace ky
