// Test-only image writer: lays out database images byte by byte, independently
// of the library's builder, so the reader can be tested on exact bytes (and on
// deliberately damaged ones) and the builder's output cross-checked.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace testimg {

typedef std::vector<std::uint8_t> Bytes;

template <typename T>
inline void put(Bytes& out, T v) {
    size_t at = out.size();
    out.resize(at + sizeof(T));
    std::memcpy(out.data() + at, &v, sizeof(T));
}

template <typename T>
inline void poke(Bytes& out, size_t at, T v) {
    std::memcpy(out.data() + at, &v, sizeof(T));
}

inline void put24(Bytes& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v >> 16));
}

struct Field {
    std::string name;
    std::uint16_t type;
    std::uint16_t elementType;
    double min;
    double max;
    std::uint64_t size;
    std::uint64_t offset;
};

struct ListBlock {
    std::uint32_t fieldId;
    std::uint32_t width;
    std::uint64_t count;
    Bytes data;
};

struct StringColumn {
    std::uint32_t fieldId;
    std::vector<std::uint32_t> offsets;
    std::string data;
};

struct Layer {
    std::string name = "layer";
    std::uint32_t featureCount = 0;
    std::uint16_t geometryType = 0xFFFF; // gtNone
    std::uint16_t coordinateFormat = 1;
    std::uint8_t boxFlag = 0;
    std::uint8_t wideIndex = 0;
    double extent[4] = {0.0, 0.0, 1.0, 1.0}; // min x, min y, max x, max y
    std::vector<Field> fields;
    Bytes geometry;
    Bytes rows;
    std::vector<std::string> strings;
    std::vector<std::u16string> wideStrings;
    std::vector<ListBlock> lists;
    std::vector<StringColumn> columns;

    // Appends a field packed after the previous one; `size` defaults to the
    // type's row width (string index width from wideIndex).
    std::uint32_t addField(const std::string& fieldName, std::uint16_t type, double min = 0.0, double max = 1.0,
                           int size = -1, std::uint16_t elementType = 0) {
        static const int widths[13] = {0, 1, 2, 4, 4, 1, 2, 4, 8, 2, 2, 5, 8};
        std::uint64_t s = size >= 0 ? static_cast<std::uint64_t>(size) : (type < 13 ? widths[type] : 0);
        if (size < 0 && (type == 9 || type == 10) && wideIndex) s = 4;
        fields.push_back(Field{fieldName, type, elementType, min, max, s, rowSize()});
        return static_cast<std::uint32_t>(fields.size() - 1);
    }

    std::uint64_t rowSize() const { return fields.empty() ? 0 : fields.back().offset + fields.back().size; }

    // Appends a zeroed row and returns its index.
    size_t addRow() {
        rows.resize(rows.size() + rowSize(), 0);
        return featureCount++;
    }

    template <typename T>
    void set(size_t row, std::uint32_t field, T v) {
        std::memcpy(rows.data() + row * rowSize() + fields[field].offset, &v, sizeof(T));
    }

    Bytes block() const {
        Bytes utf8;
        put<std::uint32_t>(utf8, static_cast<std::uint32_t>(strings.size()));
        for (const std::string& s : strings) {
            utf8.insert(utf8.end(), s.begin(), s.end());
            utf8.push_back(0);
        }
        Bytes wide;
        put<std::uint32_t>(wide, static_cast<std::uint32_t>(wideStrings.size()));
        for (const std::u16string& s : wideStrings) {
            for (char16_t c : s) put<std::uint16_t>(wide, static_cast<std::uint16_t>(c));
            put<std::uint16_t>(wide, 0);
        }
        Bytes tail;
        for (const ListBlock& l : lists) {
            put<std::uint32_t>(tail, l.fieldId);
            put<std::uint32_t>(tail, l.width);
            put<std::uint64_t>(tail, l.count);
            tail.insert(tail.end(), l.data.begin(), l.data.end());
        }
        for (const StringColumn& c : columns) {
            put<std::uint32_t>(tail, c.fieldId);
            put<std::uint32_t>(tail, 1);
            put<std::uint32_t>(tail, static_cast<std::uint32_t>(c.offsets.size()));
            put<std::uint64_t>(tail, c.data.size());
            for (std::uint32_t o : c.offsets) put<std::uint32_t>(tail, o);
            tail.insert(tail.end(), c.data.begin(), c.data.end());
        }

        Bytes out(144, 0);
        std::memcpy(out.data(), name.data(), name.size() < 63 ? name.size() : 63);
        poke<std::uint32_t>(out, 64, featureCount);
        poke<std::uint16_t>(out, 68, geometryType);
        poke<std::uint16_t>(out, 70, static_cast<std::uint16_t>(fields.size()));
        poke<std::uint16_t>(out, 72, coordinateFormat);
        out[74] = boxFlag;
        out[75] = wideIndex;
        poke<std::uint16_t>(out, 76, static_cast<std::uint16_t>(lists.size()));
        for (int i = 0; i < 4; ++i) poke<double>(out, 80 + 8 * i, extent[i]);
        std::uint64_t rowTable = geometry.size();
        std::uint64_t utf8At = rowTable + rows.size();
        std::uint64_t wideAt = utf8At + utf8.size();
        poke<std::uint64_t>(out, 112, rowTable);
        poke<std::uint64_t>(out, 120, utf8At);
        poke<std::uint64_t>(out, 128, wideAt);
        for (const Field& f : fields) {
            Bytes d(56, 0);
            std::memcpy(d.data(), f.name.data(), f.name.size() < 15 ? f.name.size() : 15);
            poke<std::uint16_t>(d, 16, f.type);
            poke<std::uint16_t>(d, 18, f.elementType);
            poke<double>(d, 24, f.min);
            poke<double>(d, 32, f.max);
            poke<std::uint64_t>(d, 40, f.size);
            poke<std::uint64_t>(d, 48, f.offset);
            out.insert(out.end(), d.begin(), d.end());
        }
        out.insert(out.end(), geometry.begin(), geometry.end());
        out.insert(out.end(), rows.begin(), rows.end());
        out.insert(out.end(), utf8.begin(), utf8.end());
        out.insert(out.end(), wide.begin(), wide.end());
        out.insert(out.end(), tail.begin(), tail.end());
        poke<std::uint64_t>(out, 136, out.size());
        return out;
    }
};

inline Bytes image(const std::vector<Layer>& layers) {
    Bytes out(16, 0);
    std::memcpy(out.data(), "NORLVectorDB0.1", 16);
    put<std::uint32_t>(out, static_cast<std::uint32_t>(layers.size()));
    for (const Layer& l : layers) {
        Bytes b = l.block();
        out.insert(out.end(), b.begin(), b.end());
    }
    return out;
}

// Geometry chunks.

struct Part {
    std::uint8_t kind;
    std::vector<std::pair<double, double>> points; // raw coordinate values or codes
};

// Appends one vertex in the given coordinate format; for the quantised
// formats the values are the stored codes.
inline void putVertex(Bytes& out, int format, double x, double y) {
    switch (format) {
    case 1:
        put<float>(out, static_cast<float>(x));
        put<float>(out, static_cast<float>(y));
        break;
    case 2:
        put<double>(out, x);
        put<double>(out, y);
        break;
    case 3:
        put<std::uint16_t>(out, static_cast<std::uint16_t>(x));
        put<std::uint16_t>(out, static_cast<std::uint16_t>(y));
        break;
    case 4:
        put24(out, static_cast<std::uint32_t>(x));
        put24(out, static_cast<std::uint32_t>(y));
        break;
    case 5:
        put<std::uint32_t>(out, static_cast<std::uint32_t>(x));
        put<std::uint32_t>(out, static_cast<std::uint32_t>(y));
        break;
    }
}

// A line-string or polygon chunk; `box` holds the four 16-bit box codes when
// given (min x, min y, max x, max y).
inline Bytes partsChunk(int format, const std::vector<Part>& parts, const std::uint16_t* box = nullptr) {
    Bytes out;
    if (box) {
        for (int i = 0; i < 4; ++i) put<std::uint16_t>(out, box[i]);
    }
    put<std::uint16_t>(out, static_cast<std::uint16_t>(parts.size()));
    for (const Part& p : parts) {
        out.push_back(p.kind);
        put<std::uint16_t>(out, static_cast<std::uint16_t>(p.points.size()));
        for (const auto& v : p.points) putVertex(out, format, v.first, v.second);
    }
    return out;
}

inline Bytes anyChunk(const Bytes& payload) {
    Bytes out;
    put<std::uint32_t>(out, static_cast<std::uint32_t>(payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

inline void append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

// Two table layers: "first" (a u32 field "v", rows 100, 101, 102) and
// "second" (a u8 field "w", rows 0 to 4).
inline Bytes twoLayerImage() {
    Layer a;
    a.name = "first";
    a.addField("v", 3); // ftU32
    for (int i = 0; i < 3; ++i) a.set<std::uint32_t>(a.addRow(), 0, 100 + i);
    Layer b;
    b.name = "second";
    b.addField("w", 1); // ftU8
    for (int i = 0; i < 5; ++i) b.set<std::uint8_t>(b.addRow(), 0, static_cast<std::uint8_t>(i));
    return image({a, b});
}

// An image of `points` f32 points (layer "points", a u8 field) and a table
// layer "table" of two f64 fields and `rows` rows of 16 bytes, written to
// `path` with the rows in a hole of a sparse file: the same headers and string
// tables whatever the rows. Returns the file's size, or 0 when it could not be
// written.
inline std::uint64_t writeSparseTableImage(const std::string& path, int points, std::uint64_t rows) {
    Layer p;
    p.name = "points";
    p.geometryType = 1; // gtPoint
    p.addField("v", 1); // ftU8
    for (int i = 0; i < points; ++i) {
        p.addRow();
        putVertex(p.geometry, 1, i, -i); // cfF32
    }
    Layer t;
    t.name = "table";
    t.addField("a", 8); // ftF64
    t.addField("b", 8);
    Bytes head = image({p, t});
    head.resize(head.size() - 8); // the table's two empty string tables go at the end
    // The table's block: its header and two field definitions, then the rows.
    const size_t block = head.size() - 144 - 2 * 56;
    const std::uint64_t rowBytes = rows * 16;
    poke<std::uint32_t>(head, block + 64, static_cast<std::uint32_t>(rows));
    poke<std::uint64_t>(head, block + 120, rowBytes);
    poke<std::uint64_t>(head, block + 128, rowBytes + 4);
    poke<std::uint64_t>(head, block + 136, 144 + 2 * 56 + rowBytes + 8);
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return 0;
    const unsigned char tables[8] = {0};
    const bool ok = std::fwrite(head.data(), 1, head.size(), f) == head.size() &&
                    ::fseeko(f, static_cast<off_t>(head.size() + rowBytes), SEEK_SET) == 0 &&
                    std::fwrite(tables, 1, 8, f) == 8;
    return std::fclose(f) == 0 && ok ? head.size() + rowBytes + 8 : 0;
}

} // namespace testimg
