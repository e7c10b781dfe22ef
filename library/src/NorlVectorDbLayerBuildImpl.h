// Private state of a layer builder, shared by the layer builder sources and the
// database builder front (which prints the summary, truncates, checks and
// writes layers through it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <norldb/NorlVectorDbBuild.h>
#include <norldb/NorlVectorDbLayerBuild.h>

namespace ky {

namespace detail {
struct CoordinateRun;
}

// Deduplicating table of zero-terminated strings of one character type.
//
// The distinct strings are kept back to back, each with its terminator, in one
// character array, in order of first use; that array is exactly what the image
// stores for the table (after narrowing for wide strings). An open-addressing
// index over the strings finds a key without building a temporary string; each
// slot carries 32 bits of its key's hash, so a probe reads the entry and the
// characters only when those bits match.
template <typename CharT>
class StringTable {
public:
    explicit StringTable(size_t initialRoom) : m_initialRoom(initialRoom) {}

    // Index of `text` (`len` characters, no terminator counted), added at the
    // end when it is new.
    u32 intern(const CharT* text, size_t len);

    u32 count() const { return static_cast<u32>(m_entries.size()); }
    // All strings with their terminators, in index order.
    const std::vector<CharT>& chars() const { return m_chars; }

private:
    struct Entry {
        size_t start; // first character in m_chars
        size_t len;   // characters, terminator not counted
        std::uint64_t hash;
    };

    struct Slot {
        u32 entry; // 0 is empty, otherwise the entry index + 1
        u32 hash;  // low 32 bits of the entry's hash
    };

    void grow();

    size_t m_initialRoom;
    std::vector<CharT> m_chars;
    std::vector<Entry> m_entries;
    std::vector<Slot> m_slots;
    size_t m_mask = 0;
};

// Bytes of the geometry chunk being built. Unlike a vector it never fills
// what it grows by (every encoder writes each byte it asks for) and keeps its
// storage from one feature to the next.
class ChunkBuffer {
public:
    void clear() { m_size = 0; }
    bool empty() const { return m_size == 0; }
    size_t size() const { return m_size; }
    u8* data() { return m_data.get(); }
    const u8* data() const { return m_data.get(); }
    void resize(size_t n) {
        if (n > m_capacity) {
            const size_t capacity = n > 2 * m_capacity ? n : 2 * m_capacity;
            std::unique_ptr<u8[]> grown(new u8[capacity]);
            if (m_size) std::memcpy(grown.get(), m_data.get(), m_size);
            m_data.swap(grown);
            m_capacity = capacity;
        }
        m_size = n;
    }

private:
    std::unique_ptr<u8[]> m_data;
    size_t m_size = 0;
    size_t m_capacity = 0;
};

// One list field: its elements of every row, back to back.
struct ListFieldBuildData {
    u32 fieldIndex;
    u32 elementWidth;
    std::vector<u8> pool;
};

// One string column: entry i is bytes[offsets[i], offsets[i + 1]).
struct StringFieldBuildData {
    u32 fieldIndex;
    u32 tag;
    std::vector<u32> offsets;
    std::vector<u8> bytes;
};

// A field definition as the image stores it (56 bytes when written).
struct FieldDefinition {
    char name[16];
    u16 type;
    u16 elementType;
    double rangeMin;
    double rangeMax;
    std::uint64_t size;
    std::uint64_t offset;
};

// Hidden from the library's symbol table: calls into it are bound at link time.
class __attribute__((visibility("hidden"))) NorlVectorDbLayerBuild::Impl {
public:
    explicit Impl(const char* name);

    // ---- used by the database builder ----

    const char* name() const { return m_name.c_str(); }
    // Exact size of the layer block that write() emits.
    size_t byteLength() const;
    size_t tableBufferBytes() const { return m_tableBuffer.size(); }
    // The layer summary printed when a layer is ended.
    void printSummary() const;
    // Reset to `rows` empty rows (switches string fields to string columns).
    void truncate(unsigned int rows);
    // True when every string column is consistent with the feature count, so
    // that write() emits the whole block. Otherwise prints a warning naming the
    // layer and the first inconsistent field and returns false.
    bool checkStringColumns() const;
    // Writes the layer block front to back. Uses no state shared with other
    // builders, so different builders may be written on different threads.
    void write(WriteStream* stream) const;

    // ---- schema ----

    int addField(const char* name, unsigned int type, double rangeMin, double rangeMax);
    void addListField(const char* name, unsigned int elementType);
    void enableStringTableU32(bool enable);
    void setGeometryType(GeometryLikeEnum type, CoordinateFormatEnum format, bool aabbox);
    void setExtent(double minX, double minY, double maxX, double maxY);
    void setDbIndex(int index) { m_layerIndex = index; }

    // ---- rows ----

    void addFeatureBegin();
    void addFeatureEnd();
    void setFieldNumber(unsigned int index, double value);
    void setFieldInt(unsigned int index, int value);
    void setFieldText(unsigned int index, const char* text);
    void setFieldWideText(unsigned int index, const wchar_t* text);
    void setFieldRef(unsigned int index, const NorlVectorDbFeatureRef* ref);
    void setFieldStringView(unsigned int index, const char* data, unsigned int length);
    NorlVectorDbFeatureRef* createFeatureRef(u32 featureIndex);
    void setFieldListBytes(unsigned int index, const void* data, std::uint64_t byteCount);
    void updateFeatureRef(unsigned int row, unsigned int index, const NorlVectorDbFeatureRef* ref);
    void updateListRefAt(unsigned int row, unsigned int index, unsigned int element,
                         const NorlVectorDbFeatureRef* ref);

    // ---- geometry ----

    void setGeometry(const void* data, size_t size, GeometryLikeFormat format);

    // ---- bulk ----

    void setNumericColumnBulk(unsigned int index, const void* data, unsigned long long byteCount);
    void setStringColumnBulk(unsigned int index, const unsigned int* offsets, unsigned int offsetCount,
                             const unsigned char* bytes, unsigned long long byteCount);
    void setStringColumnFromViews(unsigned int index, const utf8_view_t* views, unsigned int count,
                                  const u8* valid);
    void setTableBufferMaterialized(bool materialized);

private:
    u32 fieldByteSize(unsigned int type) const;
    void registerStringColumn(u32 fieldIndex);
    ListFieldBuildData* listField(unsigned int index);
    StringFieldBuildData* stringColumn(unsigned int index);
    // Field `index` when it exists and its cell lies inside the current row.
    const FieldDefinition* rowField(unsigned int index) const;
    void storeStringIndex(const FieldDefinition& f, u32 stringIndex);
    void ensureMaterialized();
    // Appends the chunk of a feature whose geometry is missing or was refused.
    void appendEmptyChunk();
    bool needsExtent() const;

    // Geometry encoding (NorlVectorDbLayerBuildGeometry.cpp).
    // Writes a line-string or polygon chunk into the current geometry; false
    // (nothing stored) when a count does not fit 16 bits. `bounds` is min x,
    // min y, max x, max y; null gives an all-zero box.
    bool encodeParts(const detail::CoordinateRun* runs, size_t count, const double bounds[4]);
    void encodeVertices(const double* coords, size_t count, size_t stride, u8* out) const;
    // The write-geometry error for this layer's geometry type.
    void geometryError() const;

    std::vector<u8> m_tableBuffer;
    std::uint64_t m_tableDataSize = 0;
    bool m_tableMaterialized = true;
    std::vector<u8> m_geometryBuffer;
    StringTable<char> m_strings;
    StringTable<wchar_t> m_wideStrings;
    std::uint64_t m_featureCount = 0;
    std::uint64_t m_rowSize = 0;
    GeometryLikeEnum m_geometryType = gtAny;
    CoordinateFormatEnum m_coordFormat = cfF64;
    std::vector<FieldDefinition> m_fields;
    std::vector<u8> m_currentRow;
    ChunkBuffer m_currentGeometry;
    bool m_extentSet = false;
    bool m_stringIndexU32 = false;
    bool m_featureBoxes = false;
    double m_quantum[2] = {1.0, 1.0};
    std::string m_name;
    double m_extent[4] = {-1e10, -1e10, 1e10, 1e10};
    int m_layerIndex = 0;
    std::vector<std::unique_ptr<NorlVectorDbFeatureRef>> m_refs;
    std::vector<ListFieldBuildData> m_listFields;
    std::vector<StringFieldBuildData> m_stringColumns;
    bool m_stringColumnMode = false;
    // Value setters do nothing until the first addFeatureBegin: there is no
    // row to write into before it.
    bool m_rowOpened = false;
    // Per field: position in m_listFields / m_stringColumns, or -1.
    std::vector<int> m_listSlot;
    std::vector<int> m_columnSlot;
};

} // namespace ky
