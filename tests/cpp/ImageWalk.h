// Walks everything a caller can reach in a loaded image, the way a careless
// caller would, and checks that the different ways of reaching one value
// agree. Shared by the damaged-image tests and the load_and_read fuzz target,
// so every input the fuzzer turns up can be replayed in the normal suites.
//
// The walk reads every byte it is handed (so the sanitizers see any read past
// the image), visits each visited row three times — through the cursor,
// through its feature handle (with in-place writes), and through the cursor
// again — and reports the first disagreement it finds.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <norldb/norldb.h>

#include "RowsInBoxCheck.h"

namespace imagewalk {

// Layers may declare counts far beyond what is worth visiting: a layer without
// fields or geometry can hold 2^31 features in a few bytes.
const ky::u32 kRowsVisited = 64;
// Feature handles, cookies and the chunk index are per-feature arrays; layers
// declaring more features than this are walked with the cursor only.
const ky::u32 kMaxFeaturesForHandles = 100000;
// List elements followed as references, per list.
const ky::u32 kListRefsFollowed = 16;
// Spatial queries are compared with a scan of every row's geometry in layers
// of at most this many features; larger ones are only queried.
const ky::u32 kMaxFeaturesScannedForQueries = 4096;

namespace detail {

inline std::uint64_t bitsOf(double v) {
    std::uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

class Toucher {
public:
    // Reads every byte of [p, p + n).
    void bytes(const void* p, size_t n) {
        const unsigned char* b = static_cast<const unsigned char*>(p);
        for (size_t i = 0; i < n; ++i) m_sink = m_sink + b[i];
    }
    size_t cstr(const char* s) {
        if (!s) return 0;
        size_t n = std::strlen(s);
        m_sink = m_sink + static_cast<unsigned>(n);
        return n;
    }
    // Wide strings may be unaligned: their units are read with memcpy.
    size_t wstr(const ky::u16* w) {
        if (!w) return 0;
        const unsigned char* p = reinterpret_cast<const unsigned char*>(w);
        size_t n = 0;
        for (;; p += 2, ++n) {
            ky::u16 unit;
            std::memcpy(&unit, p, 2);
            if (!unit) break;
            m_sink = m_sink + unit;
        }
        return n;
    }

private:
    volatile unsigned m_sink = 0;
};

// Resolves a reference the way a caller would, except into layers declaring
// more features than kMaxFeaturesForHandles: the first handle of a layer
// allocates per-feature arrays of the declared count. Returns "" or a fault.
inline std::string followRef(const ky::NorlVectorDb* db, const ky::NorlVectorDbFeatureRef* r) {
    ky::NorlVectorDbLayer* target = db->getLayer(r->ilayer);
    if (!target) return db->tryGetFeature(r) ? "a reference into a missing layer resolves" : "";
    if (target->getFeatureCount() > kMaxFeaturesForHandles) return "";
    ky::NorlVectorDbFeature* h = db->tryGetFeature(r);
    if ((h != nullptr) != (r->decodeIFeature() < target->getFeatureCount()))
        return "a reference resolves against the feature count";
    if (h && h->layer() != target) return "a reference resolves into another layer";
    return "";
}

// Everything one row yields through the read accessors shared by the cursor
// and the handles.
struct FieldValues {
    int asInt;
    std::uint64_t asFloat;
    const char* str;
    size_t strLength;
    const ky::u16* wstr;
    ky::chunk_data_t view;
    const void* ref;
};

struct RowValues {
    std::vector<FieldValues> fields;
    ky::chunk_data_t chunk;
    // The decoded geometry, flattened: bounds, then per part kind, count and
    // vertex bits, then the points of GeometryUtils.
    std::vector<std::uint64_t> geometry;
};

inline bool sameView(ky::chunk_data_t a, ky::chunk_data_t b) { return a.size == b.size && a.pdata == b.pdata; }

inline bool sameField(const FieldValues& a, const FieldValues& b) {
    return a.asInt == b.asInt && a.asFloat == b.asFloat && a.str == b.str && a.strLength == b.strLength &&
           a.wstr == b.wstr && sameView(a.view, b.view) && a.ref == b.ref;
}

inline void flatten(const ky::GeometryUtils& g, std::vector<std::uint64_t>& out) {
    out.clear();
    out.push_back(bitsOf(g.minx));
    out.push_back(bitsOf(g.miny));
    out.push_back(bitsOf(g.maxx));
    out.push_back(bitsOf(g.maxy));
    out.push_back(static_cast<std::uint64_t>(g.gtype));
    out.push_back(bitsOf(g.point.x));
    out.push_back(bitsOf(g.point.y));
    for (size_t i = 0; i < g.part_length.size(); ++i) {
        out.push_back(static_cast<std::uint64_t>(g.part_type[i]));
        out.push_back(static_cast<std::uint64_t>(g.part_length[i]));
        out.push_back(g.part_first_point[i]);
    }
    for (const ky::point2_t& p : g.points) {
        out.push_back(bitsOf(p.x));
        out.push_back(bitsOf(p.y));
    }
    for (size_t i = 0; i < g.polygon_part_count.size(); ++i) {
        out.push_back(static_cast<std::uint64_t>(g.polygon_part_count[i]));
        out.push_back(static_cast<std::uint64_t>(g.polygon_first_part[i]));
    }
}

// Reads one row through `Row` (the layer under its cursor, or a handle).
template <class Row>
RowValues readRow(const Row& row, ky::u32 fieldCount, Toucher& touch) {
    RowValues v;
    // One id past the last field: every accessor must answer "nothing".
    for (ky::u32 f = 0; f <= fieldCount; ++f) {
        FieldValues fv;
        fv.asInt = row.getFieldAsInt(f);
        fv.asFloat = bitsOf(row.getFieldAsFloat(f));
        fv.str = row.getFieldAsString(f);
        fv.strLength = touch.cstr(fv.str);
        fv.wstr = row.getFieldAsWString(f);
        touch.wstr(fv.wstr);
        fv.view = row.getFieldAsStringView(f);
        touch.bytes(fv.view.pdata, fv.view.size);
        fv.ref = row.getFieldAsFeatureRef(f);
        touch.bytes(fv.ref, fv.ref ? sizeof(ky::NorlVectorDbFeatureRef) : 0);
        v.fields.push_back(fv);
    }
    v.chunk = row.getGeometryLikeChunk();
    touch.bytes(v.chunk.pdata, v.chunk.size);
    ky::GeometryUtils g;
    row.fetchGeometry(&g);
    flatten(g, v.geometry);
    return v;
}

// What a row must satisfy whichever way it was read.
inline std::string checkRow(const RowValues& v, ky::NorlVectorDbLayer* layer, const ky::NorlVectorDb* db) {
    for (ky::u32 f = 0; f < v.fields.size(); ++f) {
        const FieldValues& fv = v.fields[f];
        ky::FieldTypeEnum type = ky::ftU8;
        double mn, mx;
        const bool known = layer->getFieldDefn(f, type, mn, mx) != nullptr;
        if (!known &&
            (fv.str || fv.wstr || fv.view.pdata || fv.view.size || fv.ref || fv.asInt != 0 || fv.asFloat != 0))
            return "a field id past the last field reads as something";
        // A table string and its view are the same bytes.
        if (fv.str && (fv.view.pdata != reinterpret_cast<const ky::u8*>(fv.str) || fv.view.size != fv.strLength))
            return "a string and its view disagree";
        if (fv.ref) {
            std::string fault = followRef(db, static_cast<const ky::NorlVectorDbFeatureRef*>(fv.ref));
            if (!fault.empty()) return fault;
        }
    }
    return "";
}

inline bool sameRow(const RowValues& a, const RowValues& b) {
    if (a.fields.size() != b.fields.size() || !sameView(a.chunk, b.chunk) || a.geometry != b.geometry) return false;
    for (size_t i = 0; i < a.fields.size(); ++i) {
        if (!sameField(a.fields[i], b.fields[i])) return false;
    }
    return true;
}

// Adapts a layer's cursor reads to the shape readRow expects.
struct CursorRow {
    ky::NorlVectorDbLayer* layer;
    int getFieldAsInt(ky::u32 f) const { return layer->getFieldAsInt(f); }
    double getFieldAsFloat(ky::u32 f) const { return layer->getFieldAsFloat(f); }
    const char* getFieldAsString(ky::u32 f) const { return layer->getFieldAsString(f); }
    const ky::u16* getFieldAsWString(ky::u32 f) const { return layer->getFieldAsWString(f); }
    ky::chunk_data_t getFieldAsStringView(ky::u32 f) const { return layer->getFieldAsStringView(f); }
    ky::NorlVectorDbFeatureRef* getFieldAsFeatureRef(ky::u32 f) const { return layer->getFieldAsFeatureRef(f); }
    ky::chunk_data_t getGeometryLikeChunk() const { return layer->getGeometryLikeChunk(); }
    void fetchGeometry(ky::GeometryReturn* sink) const { layer->fetchGeometry(sink); }
};

// Lists, bulk reads and in-place writes through one handle. Each write is
// read back at once; the writes may change only the row's own slots.
inline std::string exerciseHandle(ky::NorlVectorDbFeature* h, ky::u32 index, ky::NorlVectorDbLayer* layer,
                                  ky::u32 layerIndex, const ky::NorlVectorDb* db, Toucher& touch) {
    const ky::u32 fields = layer->getFieldCount();
    std::vector<ky::u32> ids;
    for (ky::u32 f = 0; f <= fields; ++f) ids.push_back(f);
    std::vector<double> bulk(ids.size());
    h->getFieldsAsDoubles(ids.data(), static_cast<int>(ids.size()), bulk.data());
    for (ky::u32 f = 0; f <= fields; ++f) {
        if (bitsOf(bulk[f]) != bitsOf(h->getFieldAsFloat(f))) return "a bulk read disagrees with a single read";

        ky::chunk_data_t list = h->getFieldAsListView(f);
        touch.bytes(list.pdata, list.size);
        const ky::u32 n = h->getFieldListSize(f);
        if (list.size && n == 0) return "a list view without a list size";
        for (ky::u32 k = 0; k < n && k < kListRefsFollowed; ++k) {
            if (ky::NorlVectorDbFeatureRef* r = h->getFieldListRefAt(f, k)) {
                touch.bytes(r, sizeof *r);
                std::string fault = followRef(db, r);
                if (!fault.empty()) return fault;
                // An in-place write of the element, with no zero byte: it
                // must not reach anything the reader walks.
                const ky::NorlVectorDbFeatureRef written = ky::NorlVectorDbFeatureRef::make(0x0101, 0x010101);
                *r = written;
                if (std::memcmp(h->getFieldListRefAt(f, k), &written, sizeof written) != 0)
                    return "a list reference written in place does not read back";
            }
        }
        if (h->getFieldListRefAt(f, n)) return "a list reference past the list's end";
    }

    for (ky::u32 f = 0; f <= fields; ++f) {
        ky::FieldTypeEnum type = ky::ftU8;
        double mn, mx;
        const bool known = layer->getFieldDefn(f, type, mn, mx) != nullptr;
        h->setField(f, 1);
        if (known && (type == ky::ftU8 || type == ky::ftU16 || type == ky::ftU32 || type == ky::ftI32) &&
            h->getFieldAsInt(f) != 1)
            return "an integer written in place does not read back";
        h->setField(f, 1.0);
        if (known && (type == ky::ftF32 || type == ky::ftF64) && h->getFieldAsFloat(f) != 1.0)
            return "a number written in place does not read back";
        h->setField(f, h);
        if (known && type == ky::ftFeatureRef) {
            const ky::NorlVectorDbFeatureRef* r = h->getFieldAsFeatureRef(f);
            if (!r || r->ilayer != (layerIndex & 0xFFFFu) || r->decodeIFeature() != (index & 0xFFFFFFu))
                return "a reference written in place does not read back";
        }
        h->setField(f, static_cast<ky::NorlVectorDbFeature*>(nullptr));
    }
    const double values[2] = {2.0, 3.0};
    const ky::u32 twice[2] = {0, 0};
    h->setFieldsFromDoubles(twice, values, fields ? 2 : 0);
    return "";
}

// The batch reads of rows 0 .. visit - 1 agree with what the cursor read one
// value at a time; ranges are cut at the feature count.
inline std::string checkBatchReads(ky::NorlVectorDbLayer* layer, ky::u32 fields, const std::vector<RowValues>& rows,
                                   Toucher& touch) {
    const ky::u32 visit = static_cast<ky::u32>(rows.size());
    const ky::u32 count = layer->getFeatureCount();
    std::vector<ky::u32> ids;
    for (ky::u32 f = 0; f <= fields; ++f) ids.push_back(f);
    const size_t width = ids.size();
    std::vector<double> values(visit * width + 1);
    if (layer->getFieldsAsDoubles(0, visit, ids.data(), static_cast<int>(width), values.data()) != visit)
        return "a batch field read wrote another number of rows";
    std::vector<ky::chunk_data_t> views(visit + 1);
    for (ky::u32 r = 0; r < visit; ++r) {
        for (ky::u32 f = 0; f <= fields; ++f) {
            if (bitsOf(values[r * width + f]) != rows[r].fields[f].asFloat)
                return "a batch field read disagrees with the cursor";
        }
    }
    for (ky::u32 f = 0; f <= fields; ++f) {
        if (layer->getFieldAsStringViews(f, 0, visit, views.data()) != visit)
            return "a batch string read wrote another number of rows";
        for (ky::u32 r = 0; r < visit; ++r) {
            touch.bytes(views[r].pdata, views[r].size);
            if (!sameView(views[r], rows[r].fields[f].view)) return "a batch string read disagrees with the cursor";
        }
    }
    std::vector<ky::point2_t> points(visit + 1);
    const ky::u32 pointRows = layer->getPoints(0, visit, points.data());
    if (pointRows != (layer->getGeometryType() == ky::gtPoint ? visit : 0))
        return "a batch point read wrote another number of rows";
    for (ky::u32 r = 0; r < pointRows; ++r) {
        // GeometryUtils keeps a point as its type and `point` (flattened 4..6).
        const std::vector<std::uint64_t>& g = rows[r].geometry;
        const bool has = g[4] == static_cast<std::uint64_t>(ky::gtPoint);
        if (has ? (bitsOf(points[r].x) != g[5] || bitsOf(points[r].y) != g[6])
                : (points[r].x == points[r].x || points[r].y == points[r].y))
            return "a batch point read disagrees with the cursor";
    }
    // Ranges starting at or past the count are empty; ranges are cut at it.
    if (layer->getFieldsAsDoubles(count, 1, ids.data(), 1, values.data()) != 0 ||
        layer->getFieldAsStringViews(0, count, 1, views.data()) != 0 || layer->getPoints(count, 1, points.data()) != 0)
        return "a batch read past the last row wrote something";
    if (count > 0 && (layer->getFieldsAsDoubles(count - 1, ~0u, ids.data(), 1, values.data()) != 1 ||
                      layer->getFieldAsStringViews(0, count - 1, ~0u, views.data()) != 1))
        return "a batch read is not cut at the feature count";
    return "";
}

} // namespace detail

// Walks every layer of `db`; returns "" when every check held, otherwise a
// description of the first that failed.
inline std::string readEverything(ky::NorlVectorDb* db) {
    using namespace detail;
    Toucher touch;
    const ky::chunk_data_t whole = db->buffer();
    if (db->getLayer(db->getLayerCount())) return "a layer past the last one";
    for (ky::u32 li = 0; li < db->getLayerCount(); ++li) {
        ky::NorlVectorDbLayer* layer = db->getLayer(li);
        if (!layer) return "a layer below the count is missing";
        if (touch.cstr(layer->name()) > 63) return "a layer name longer than its 64 bytes";
        const ky::u32 fields = layer->getFieldCount();
        double ex[4];
        layer->getExtent(ex[0], ex[1], ex[2], ex[3]);
        touch.bytes(ex, sizeof ex);
        for (ky::u32 f = 0; f <= fields; ++f) {
            ky::FieldTypeEnum t = ky::ftU8;
            double mn = 0, mx = 0;
            const char* name = layer->getFieldDefn(f, t, mn, mx);
            if ((name != nullptr) != (f < fields)) return "field definitions disagree with the field count";
            if (touch.cstr(name) > 15) return "a field name longer than its 16 bytes";
            if (f < fields && layer->getFieldOffset(f) > layer->getFeatureByteSize())
                return "a field offset past the row";
            const ky::chunk_data_t offsets = layer->getStringColumnOffsets(f);
            const ky::chunk_data_t data = layer->getStringColumnData(f);
            touch.bytes(offsets.pdata, offsets.size);
            touch.bytes(data.pdata, data.size);
        }

        const ky::u32 count = layer->getFeatureCount();
        // The cursor compares rows as signed 32-bit values, so a layer that
        // declares 2^31 features or more shows only its first row to it.
        const ky::u32 cursorRows = count > 0x7FFFFFFFu ? 1 : count;
        const ky::u32 visit = cursorRows < kRowsVisited ? cursorRows : kRowsVisited;
        CursorRow cursor{layer};

        // Pass 1: the cursor, before any write.
        std::vector<RowValues> before;
        layer->rewind();
        if (layer->row() != -1) return "a rewound cursor is on a row";
        for (ky::u32 r = 0; r < visit; ++r) {
            if (!layer->next() || layer->row() != static_cast<int>(r)) return "the cursor stops before the count";
            before.push_back(readRow(cursor, fields, touch));
            std::string fault = checkRow(before.back(), layer, db);
            if (!fault.empty()) return fault;
            // Column views lie inside their column's data.
            for (ky::u32 f = 0; f < fields; ++f) {
                const ky::chunk_data_t v = before.back().fields[f].view;
                const ky::chunk_data_t data = layer->getStringColumnData(f);
                if (data.pdata && v.pdata && (v.pdata < data.pdata || v.pdata + v.size > data.pdata + data.size))
                    return "a column value outside its column";
            }
        }
        if (visit == cursorRows && count > 0 && layer->next()) return "the cursor runs past the count";
        {
            std::string fault = checkBatchReads(layer, fields, before, touch);
            if (!fault.empty()) return fault;
        }
        layer->fetchGeometry(nullptr);

        if (count > kMaxFeaturesForHandles) continue;

        // Spatial queries, against a scan of every row's bounds.
        {
            const std::vector<rowsinbox::RowBounds> bounds =
                count <= kMaxFeaturesScannedForQueries ? rowsinbox::scan(layer) : std::vector<rowsinbox::RowBounds>();
            const std::string fault = bounds.size() == count
                                          ? rowsinbox::check(layer, bounds, rowsinbox::probes(layer, bounds))
                                          : rowsinbox::checkOrder(layer);
            if (!fault.empty()) return "spatial query: " + fault;
        }

        // Pass 2: handles agree with the cursor; then lists and writes.
        layer->rewind();
        if (layer->getFeatureCookie() != reinterpret_cast<void*>(~std::uintptr_t(0)))
            return "a rewound cursor has a cookie";
        if (layer->tryGetFeatureAt(count)) return "a handle past the last feature";
        for (ky::u32 i = 0; i < visit; ++i) {
            ky::NorlVectorDbFeature* h = layer->tryGetFeatureAt(i);
            if (!h || h != layer->tryGetFeatureAt(i) || h->layer() != layer) return "a handle is missing or unstable";
            const ky::u8* row = static_cast<const ky::u8*>(h->getAddress());
            if (layer->getFeatureByteSize() &&
                (row < whole.pdata || row + layer->getFeatureByteSize() > whole.pdata + whole.size))
                return "a row outside the image";
            if (!sameRow(readRow(*h, fields, touch), before[i])) return "a handle disagrees with the cursor";
            if (h->setFeatureCookie(h) != nullptr) return "a fresh cookie is not null";
            std::string fault = exerciseHandle(h, i, layer, li, db, touch);
            if (!fault.empty()) return fault;
        }

        // Pass 3: the cursor again. Writes change row slots only, so chunks,
        // geometries and the strings' extent stay as they were.
        layer->rewind();
        for (ky::u32 r = 0; r < visit; ++r) {
            if (!layer->next()) return "the cursor stops early on the second walk";
            RowValues after = readRow(cursor, fields, touch);
            std::string fault = checkRow(after, layer, db);
            if (!fault.empty()) return "after in-place writes, " + fault;
            if (!sameView(after.chunk, before[r].chunk) || after.geometry != before[r].geometry)
                return "an in-place write changed a geometry";
            if (layer->getFeatureCookie() != layer->tryGetFeatureAt(r)) return "a cookie did not come back";
        }
    }
    return "";
}

} // namespace imagewalk
