// Private state of a layer builder, shared by the layer builder sources and the
// database builder front (which prints the summary, truncates, checks and
// writes layers through it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <norldb/NorlVectorDbBuild.h>
#include <norldb/NorlVectorDbLayerBuild.h>

#include "detail/FieldCodec.h"
#include "detail/ImageLayout.h"
#include "detail/SpatialiteGeometry.h"

namespace ky {

// Longest prefix of `text` (`length` bytes) of at most `limit` bytes that ends
// on a whole UTF-8 character; text that is not UTF-8 is cut at `limit`. Layer
// and field names are kept cut this way.
__attribute__((visibility("hidden"))) size_t fittedNameLength(const char* text, size_t length, size_t limit);

// A wchar_t as the unsigned value it stores (a negative one is no character
// and ends up beyond U+10FFFF). Through a 32-bit int: wchar_t is a character
// type, and a character converted to unsigned reads like a sign slip.
inline std::uint32_t codePoint(wchar_t c) { return static_cast<std::uint32_t>(static_cast<std::int32_t>(c)); }

// Room for `more` elements past the size of `v`, growing it at least twofold
// so that appending stays amortised constant time.
template <typename V>
void reserveMore(V& v, size_t more) {
    if (v.capacity() - v.size() >= more) return;
    const size_t twice = 2 * v.size();
    v.reserve(twice > v.size() + more ? twice : v.size() + more);
}

// The rows of a layer's table: a growable byte array that appends a row with
// one copy. std::vector<u8> zero-fills what it grows by and appends a range
// through an out-of-line insert, which cost more than the row itself for rows
// of a few bytes.
class ByteArray {
public:
    ByteArray() = default;
    ByteArray(const ByteArray&) = delete;
    ByteArray& operator=(const ByteArray&) = delete;

    size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }
    u8* data() { return m_data.get(); }
    const u8* data() const { return m_data.get(); }
    // Room for `n` more bytes, growing at least twofold: append() of up to
    // `n` bytes then cannot fail.
    void reserveMore(size_t n) {
        if (m_capacity - m_size < n) grow(n);
    }
    void append(const u8* bytes, size_t n) {
        reserveMore(n);
        if (n) std::memcpy(m_data.get() + m_size, bytes, n);
        m_size += n;
    }
    // `n` bytes, the first ones kept, any new ones `fill`.
    void resize(size_t n, u8 fill) {
        if (n > m_capacity) reallocate(n);
        if (n > m_size) std::memset(m_data.get() + m_size, fill, n - m_size);
        m_size = n;
    }
    // `n` bytes of `fill`.
    void assign(size_t n, u8 fill) {
        m_size = 0;
        resize(n, fill);
    }
    void swap(ByteArray& other) noexcept {
        m_data.swap(other.m_data);
        std::swap(m_size, other.m_size);
        std::swap(m_capacity, other.m_capacity);
    }
    // Empty, with the memory given back.
    void release() {
        m_data.reset();
        m_size = m_capacity = 0;
    }

private:
    void grow(size_t more) {
        const size_t twice = 2 * m_size;
        reallocate(twice > m_size + more ? twice : m_size + more);
    }
    void reallocate(size_t capacity) {
        std::unique_ptr<u8[]> data(new u8[capacity]);
        if (m_size) std::memcpy(data.get(), m_data.get(), m_size);
        m_data.swap(data);
        m_capacity = capacity;
    }

    std::unique_ptr<u8[]> m_data;
    size_t m_size = 0;
    size_t m_capacity = 0;
};

// Deduplicating table of zero-terminated strings of one character type.
//
// The distinct strings are kept back to back, each with its terminator, in one
// character array, in order of first use; that array is exactly what the image
// stores for the table (after narrowing for wide strings). An open-addressing
// index over the strings finds a key without building a temporary string; each
// slot carries 32 bits of its key's hash and the key's length, and a short key
// (most names) in full, so that a lookup of a short key reads one slot (one
// cache line) and nothing else; a probe reads the entry and the characters
// only for a long key whose hash bits and length match.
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

    // Characters a slot holds in full: 20 bytes' worth.
    static const size_t kInline = 20 / sizeof(CharT);

    // 32 bytes: two slots to a cache line.
    struct Slot {
        u32 entry;           // 0 is empty, otherwise the entry index + 1
        u32 hash;            // low 32 bits of the entry's hash
        u32 len;             // characters, 0xFFFFFFFF for 4G or more
        CharT text[kInline]; // the characters when len <= kInline
    };

    static Slot makeSlot(u32 entry, std::uint64_t hash, const CharT* text, size_t len);

    void grow();

    size_t m_initialRoom;
    std::vector<CharT> m_chars;
    std::vector<Entry> m_entries;
    std::vector<Slot> m_slots;
    size_t m_mask = 0;
};

// The geometry section being built: the chunks of the ended features back to
// back, and after them the chunk of the open feature, written in place and
// kept only when the feature ends. The bytes live in blocks that are never
// moved, so growth copies nothing; a chunk never straddles two blocks.
//
// Small chunks share blocks of up to 2 MiB (a huge page where the system has
// them). A chunk too large for the room left in the shared block, from a
// quarter of a huge page on, gets a block of exactly its size instead, and
// the shared block keeps its room for the chunks after it: a huge page is
// resident as a whole, so a large chunk opening a new one would leave most of
// it unused. The kept bytes are therefore a list of pieces, each a run of
// whole chunks inside one block, in feature order. (GeometryStore.cpp)
class GeometryStore {
public:
    GeometryStore() = default;
    ~GeometryStore();
    GeometryStore(const GeometryStore&) = delete;
    GeometryStore& operator=(const GeometryStore&) = delete;

    // Room for the open feature's chunk of exactly `n` bytes, replacing any
    // chunk it had. The caller writes every byte. Everything commit() needs is
    // allocated here, so that commit() cannot fail. Inline for the common
    // case, a chunk that extends the open piece of the shared block: a layer
    // of points takes it once per feature.
    u8* pending(size_t n) {
        if (n && n <= m_room && m_tailPieceOpen) {
            m_pending = n;
            m_pendingSeparate = false;
            return m_tail;
        }
        return pendingSlow(n);
    }
    size_t pendingSize() const { return m_pending; }
    const u8* pendingData() const { return m_pendingSeparate ? m_spare.data : m_tail; }
    void dropPending() { m_pending = 0; }
    // Keeps the open feature's chunk.
    void commit() {
        if (m_pending && !m_pendingSeparate && m_tailPieceOpen) {
            m_pieces.back().used += m_pending;
            m_lastChunk = m_tail;
            m_tail += m_pending;
            m_room -= m_pending;
            m_lastSize = m_pending;
            m_size += m_pending;
            m_pending = 0;
            return;
        }
        commitSlow();
    }
    // Keeps the pending bytes as a run of chunks, the last of which is
    // `lastChunkSize` bytes long (what lastChunk() then gives).
    void commitRun(size_t lastChunkSize);
    // The chunk kept last, or null after cut() or before the first commit.
    const u8* lastChunk() const { return m_lastChunk; }
    size_t lastChunkSize() const { return m_lastSize; }
    // Bytes of all kept chunks.
    size_t size() const { return m_size; }
    // Keeps the first `bytes` kept bytes (a chunk boundary) and drops the
    // rest, the open feature's chunk included.
    void cut(size_t bytes);
    // The kept bytes from `from` on, copied to `out`.
    void copyTail(size_t from, std::vector<u8>& out) const;
    // Calls `put(data, length)` for the kept bytes, front to back.
    template <typename Put>
    void forEachPiece(Put put) const {
        for (const Piece& p : m_pieces)
            if (p.used) put(p.data, p.used);
    }

    struct Block {
        u8* data;
        size_t capacity;
        bool mapped; // from mapBlock (capacity bytes), else from new[]
    };

private:
    struct Piece {
        u8* data;
        size_t used;
    };

    u8* pendingSlow(size_t n);
    void commitSlow();
    void addBlock(size_t n);
    static void release(const Block& b);

    std::vector<Block> m_blocks; // every block, owned
    std::vector<Piece> m_pieces; // the kept bytes in order
    // The shared block: its free room starts at m_tail.
    u8* m_sharedData = nullptr;
    size_t m_sharedCapacity = 0;
    u8* m_tail = nullptr;
    size_t m_room = 0;
    // The last piece ends at m_tail and may grow in place.
    bool m_tailPieceOpen = false;
    // The open feature's chunk: in the shared block at m_tail, or in m_spare.
    size_t m_pending = 0;
    bool m_pendingSeparate = false;
    Block m_spare = {nullptr, 0, false};
    const u8* m_lastChunk = nullptr;
    size_t m_lastSize = 0;
    size_t m_size = 0;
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

// A field definition as the image stores it.
using FieldDefinition = detail::FieldRecord;

// Hidden from the library's symbol table: calls into it are bound at link time.
class __attribute__((visibility("hidden"))) NorlVectorDbLayerBuild::Impl {
public:
    explicit Impl(const char* name);

    // The most rows a layer takes: readers walk rows with a signed 32-bit
    // cursor.
    static const u32 kMaxRows = 0x7FFFFFFFu;

    // ---- used by the database builder ----

    const char* name() const { return m_name.c_str(); }
    // Exact size of the layer block that write() emits.
    size_t byteLength() const;
    size_t tableBufferBytes() const { return m_tableBuffer.size(); }
    std::uint64_t featureCount() const { return m_featureCount; }
    // 0 for an index that names no field.
    unsigned int fieldType(unsigned int index) const { return index < m_fields.size() ? m_fields[index].type : 0; }
    GeometryLikeEnum geometryType() const { return m_geometryType; }
    // The layer summary printed when a layer is ended.
    void printSummary() const;
    // Reset to `rows` empty rows (switches string fields to string columns);
    // the geometry keeps one chunk per row: rows added get the empty chunk,
    // rows dropped take their chunks with them.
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
    void updateListRefAt(unsigned int row, unsigned int index, unsigned int element, const NorlVectorDbFeatureRef* ref);

    // ---- geometry ----

    void setGeometry(const void* data, size_t size, GeometryLikeFormat format);
    void setGeometryParts(const point2_t* points, const u32* partLengths, u32 partCount);
    u32 setGeometries(u32 firstRow, u32 rowCount, GeometryLikeEnum type, const GeometryArraysView& in);

    // ---- bulk ----

    void setNumericColumnBulk(unsigned int index, const void* data, unsigned long long byteCount);
    void setStringColumnBulk(unsigned int index, const unsigned int* offsets, unsigned int offsetCount,
                             const unsigned char* bytes, unsigned long long byteCount);
    void setStringColumnFromViews(unsigned int index, const utf8_view_t* views, unsigned int count, const u8* valid);
    void setTableBufferMaterialized(bool materialized);

private:
    // The block writer's sections, front to back (NorlVectorDbLayerBuildWriter.cpp).
    void writeHeader(WriteStream* stream) const;
    void writeRows(WriteStream* stream) const;
    void writeStringTables(WriteStream* stream) const;
    void writeLists(WriteStream* stream) const;
    void writeStringColumns(WriteStream* stream) const;

    u32 fieldByteSize(unsigned int type) const;
    void registerStringColumn(u32 fieldIndex);
    ListFieldBuildData* listField(unsigned int index);
    StringFieldBuildData* stringColumn(unsigned int index);
    // Field `index` when it exists and its cell lies inside the current row.
    const FieldDefinition* rowField(unsigned int index) const;
    // What the field cell codec (detail/FieldCodec.h) needs of a field.
    static detail::CellFormat cellFormat(const FieldDefinition& f) {
        return detail::CellFormat{f.type, static_cast<u32>(f.size), f.rangeMin, f.rangeMax};
    }
    // Stores a string table index into field `index` of the open row,
    // widening the layer's indexes first when it needs more than 16 bits.
    // Inline: defined and used in NorlVectorDbLayerBuildRows.cpp alone.
    inline void storeTableIndex(unsigned int index, u32 stringIndex);
    // Makes every 16-bit string index slot 32 bits wide, in the rows held and
    // in the open row, and sets the layer's wide index flag.
    void widenStringIndexes();
    // Lays the rows held out again for `fields` (the same fields, sizes
    // grown or a field appended): every old cell is copied to its new place,
    // zero-extended, and new bytes are zero.
    void relayoutRows(const std::vector<FieldDefinition>& fields, std::uint64_t rowSize);
    // Gives the open feature's string-column entries back (a new feature
    // begins), or gives each column its entry for the row being ended.
    void dropPendingEntries();
    void reserveEntries();
    void endEntries();
    void ensureMaterialized();
    // Appends the chunk of a feature whose geometry is missing or was refused.
    // `warn`: say so where a quantised point layer stores the codes (0,0)
    // for the missing point (a feature ended without one does; the rows a
    // truncate adds, which the column and geometry setters fill, do not).
    void appendEmptyChunk(bool warn = true);
    // Appends `count` empty chunks (rows that truncate adds).
    void appendEmptyChunks(std::uint64_t count);
    // Bytes of the first `rows` chunks, walked by the layer's chunk shape.
    size_t chunkBytes(std::uint64_t rows) const;
    // Bytes of the `rows` chunks that start at byte `from` (a chunk start).
    size_t chunkBytesFrom(size_t from, std::uint64_t rows) const;
    size_t chunkSizeAt(const u8* p, size_t room) const;
    bool needsExtent() const;

    // Geometry encoding (NorlVectorDbLayerBuildGeometry.cpp).
    // Writes a line-string or polygon chunk into the current geometry; false
    // (nothing stored) when a count does not fit 16 bits. `bounds` is min x,
    // min y, max x, max y; null gives an all-zero box.
    bool encodeParts(const detail::CoordinateRun* runs, size_t count, const double bounds[4]);
    // The two halves of encodeParts: the chunk's size (0 when a count does not
    // fit 16 bits), and the chunk written to `out`.
    size_t partsChunkSize(const detail::CoordinateRun* runs, size_t count) const;
    void writePartsChunk(const detail::CoordinateRun* runs, size_t count, const double bounds[4], u8* out) const;
    // A chunk's box (from `bounds`, or zeros where null) and part count;
    // returns where its first part goes.
    u8* writeChunkHead(const double bounds[4], size_t count, u8* out) const;
    // The block call's pieces (NorlVectorDbLayerBuildBlocks.cpp).
    bool geometryArraysValid(u32 rowCount, GeometryLikeEnum type, const GeometryArraysView& in) const;
    // The size of the chunk row r of the arrays stores (`refused` when a
    // count does not fit 16 bits: the empty chunk then), from the offsets
    // alone; and the chunk written to `out` straight from the arrays (the
    // empty one for a row the sizes refused), its size returned: the bytes
    // the per-feature path writes for the row's parts (line strings, or
    // rings with their kinds, the outer rings bounding a polygon as WKB
    // input does).
    size_t rowChunkSize(const GeometryArraysView& in, u32 r, bool& refused) const;
    size_t rowChunk(const GeometryArraysView& in, u32 r, bool refused, u8* out) const;
    // Replaces the chunks of rows [firstRow, firstRow + rows) by `bytes`
    // bytes that `write` fills, of which the last chunk is `lastSize` long.
    template <typename Write>
    void replaceChunks(std::uint64_t firstRow, std::uint64_t rows, size_t bytes, size_t lastSize, Write write);
    void writePointRows(u32 firstRow, u32 rowCount, const GeometryArraysView& in, u8* out);
    // Byte offset of row `row`'s chunk (the bytes of the chunks before it).
    size_t chunkOffset(std::uint64_t row) const;
    // setGeometry by input: raw bytes, WKT or WKB parsed, or arrays. Inline
    // (defined and used in NorlVectorDbLayerBuildGeometry.cpp alone): they
    // are setGeometry's own branches, with no call of their own.
    inline void setRawGeometry(const void* data, size_t length);
    inline void setParsedGeometry(const detail::ParsedGeometry& g);
    inline void setArrayGeometry(const void* data, size_t size, GeometryLikeFormat format);
    // One vertex as the open feature's chunk.
    void encodePoint(const double* xy);
    void warnNotRaw() const;
    // The write-geometry error for this layer's geometry type.
    void geometryError() const;

    ByteArray m_tableBuffer;
    std::uint64_t m_tableDataSize = 0;
    bool m_tableMaterialized = true;
    GeometryStore m_geometry;
    // A row and the byte offset of its chunk, known from the last block of
    // geometries set: later blocks need not walk the chunks before it.
    // Appending keeps it; cutting below it resets it.
    struct ChunkMark {
        std::uint64_t row;
        size_t offset;
    };
    ChunkMark m_chunkMark = {0, 0};
    // Parts of the geometry being encoded, kept from one feature to the next.
    std::vector<detail::CoordinateRun> m_runs;
    StringTable<char> m_strings;
    StringTable<wchar_t> m_wideStrings;
    std::uint64_t m_featureCount = 0;
    std::uint64_t m_rowSize = 0;
    GeometryLikeEnum m_geometryType = gtAny;
    CoordinateFormatEnum m_coordFormat = cfF64;
    std::vector<FieldDefinition> m_fields;
    std::vector<u8> m_currentRow;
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
    // A feature was ended and none begun since: ending it again appends the
    // same feature once more, its chunk and string-column entries included.
    bool m_endedAgain = false;
    // Wide text with characters above U+FFFF as UTF-16 surrogate pairs.
    std::vector<wchar_t> m_utf16;
    // Per field: position in m_listFields / m_stringColumns, or -1.
    std::vector<int> m_listSlot;
    std::vector<int> m_columnSlot;
};

} // namespace ky
