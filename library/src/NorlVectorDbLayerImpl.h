// Private state of a layer reader: pointers into one layer block of a loaded
// image, the cursor, and the lazily built per-feature arrays.
//
// Its methods live in one source per job: NorlVectorDbLayerParse.cpp (parsing
// and checking a block), NorlVectorDbLayer.cpp (metadata, the cursor and the
// chunk walk), NorlVectorDbLayerGeometry.cpp (geometry decoding),
// NorlVectorDbLayerFields.cpp (field reads, batch reads, string columns),
// NorlVectorDbLayerLists.cpp, NorlVectorDbLayerWrites.cpp (in-place writes)
// and NorlVectorDbLayerHandles.cpp (cookies and feature handles). The byte
// layout is in detail/ImageLayout.h, the codecs in detail/VertexCodec.h and
// detail/FieldCodec.h.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <norldb/NorlVectorDbLayer.h>

#include "detail/ChunkWalk.h"
#include "detail/FieldCodec.h"

namespace ky {

namespace detail {
struct BlockHeader;
} // namespace detail

// The private classes are hidden from the library's symbol table, so that the
// calls between them are bound at link time rather than through the PLT.

// A feature handle's private part: its layer, the layer's rows and its row.
class __attribute__((visibility("hidden"))) NorlVectorDbFeature::Impl {
public:
    Impl() : layer(nullptr), rows(nullptr), index(0) {}
    NorlVectorDbLayer* layer;
    NorlVectorDbLayer::Impl* rows;
    u32 index;
};

// A handle and its private part side by side. The layer makes them in blocks
// of kHandleBlock, when the first handle of a block is asked for: one
// allocation per block instead of two per handle.
struct HandleSlot {
    HandleSlot() : handle(&impl) {}
    NorlVectorDbFeature::Impl impl;
    NorlVectorDbFeature handle;
};

class __attribute__((visibility("hidden"))) NorlVectorDbLayer::Impl {
public:
    // Parses and checks the layer block at `block`, of which `available`
    // bytes lie inside the image. Returns null when the block is damaged:
    // any section, string, list or field slot that does not fit inside the
    // block, or a block that does not fit inside the image.
    static Impl* parse(u8* block, std::uint64_t available);

    // Set by the database right after parsing.
    NorlVectorDbLayer* owner = nullptr;
    u32 layerIndex = 0;

    std::uint64_t blockSize() const { return m_blockSize; }

    // Metadata.
    const char* name() const { return reinterpret_cast<const char*>(m_block); }
    u32 fieldCount() const { return m_fieldCount; }
    u32 featureCount() const { return m_featureCount; }
    size_t rowSize() const { return m_rowSize; }
    GeometryLikeEnum geometryType() const { return m_geometryType; }
    const char* getFieldDefn(u32 field, FieldTypeEnum& type, double& min, double& max) const;
    size_t getFieldOffset(u32 field) const;
    void getExtent(double& minx, double& miny, double& maxx, double& maxy) const;

    // Cursor.
    void rewind();
    bool next();
    int row() const { return m_row; }
    chunk_data_t getGeometryLikeChunk() const;
    void fetchGeometry(GeometryReturn* sink);

    // Row accessors: every one checks the field id and the row and returns
    // its "nothing" result when either is out of range.
    double getFieldAsFloat_internal(u32 row, u32 field) const;
    int getFieldAsInt_internal(u32 row, u32 field) const;
    const char* getFieldAsString_internal(u32 row, u32 field) const;
    const u16* getFieldAsWString_internal(u32 row, u32 field) const;
    chunk_data_t getFieldAsStringView_internal(u32 row, u32 field) const;
    NorlVectorDbFeatureRef* getFieldAsFeatureRef_internal(u32 row, u32 field) const;
    chunk_data_t getFieldAsListView_internal(u32 row, u32 field) const;
    u32 getFieldListSize_internal(u32 row, u32 field) const;
    NorlVectorDbFeatureRef* getFieldListRefAt_internal(u32 row, u32 field, u32 position) const;
    chunk_data_t getGeometryLikeChunk_internal(u32 row) const;
    void fetchGeometry_internal(u32 row, GeometryReturn* sink);
    void fetchGeometry_internal(const u8* chunk, GeometryReturn* sink);
    u8* getFeatureAddress(u32 row) const { return m_rows + static_cast<size_t>(row) * m_rowSize; }
    void setField_internal(u32 row, u32 field, double value);
    void setField_internal(u32 row, u32 field, int value);
    void setFeatureRef_internal(u32 row, u32 field, NorlVectorDbFeature* target);
    void* setFeatureCookie_internal(u32 row, void* cookie);
    void* getFeatureCookie_internal(u32 row) const;

    u32 getFieldsAsDoubles(u32 firstRow, u32 rowCount, const u32* fields, int fieldCount, double* out) const;
    u32 getFieldAsStringViews(u32 field, u32 firstRow, u32 rowCount, chunk_data_t* out) const;
    u32 getPoints(u32 firstRow, u32 rowCount, point2_t* out) const;
    u32 getFieldsAsDoublesOfRows(const u32* rows, u32 rowCount, const u32* fields, int fieldCount, double* out) const;
    u32 getFieldAsStringViewsOfRows(u32 field, const u32* rows, u32 rowCount, chunk_data_t* out) const;
    u32 getPointsOfRows(const u32* rows, u32 rowCount, point2_t* out) const;

    // Geometries as ragged arrays (NorlVectorDbLayerGeometry.cpp): the sizes
    // alone, or (kWrite) the arrays filled, of the rows firstRow .. or of
    // the `listed` rows when that is not null.
    template <bool kWrite>
    GeometryArraySizes raggedBlock(u32 firstRow, u32 rowCount, const u32* listed, const GeometryArrays& out);
    CoordinateFormatEnum coordinateFormat() const { return static_cast<CoordinateFormatEnum>(m_coordFormat); }
    bool hasBoxes() const { return m_hasBox; }

    // Spatial query and its index: NorlVectorDbLayerQuery.cpp.
    u32 getRowsInBox(double minx, double miny, double maxx, double maxy, u32* out, u32 capacity, bool exact);
    struct QueryState;
    struct QueryStateDeleter {
        void operator()(QueryState* state) const;
    };

    chunk_data_t getStringColumnOffsets(u32 field) const;
    chunk_data_t getStringColumnData(u32 field) const;

    NorlVectorDbFeature* tryGetFeatureAt(u32 index);
    // Fills m_chunkIndex once (NorlVectorDbLayerHandles.cpp).
    void buildChunkIndex();

    // Size of the chunk at `p`, or kBadChunk when it does not fit before the
    // end of the geometry area.
    static constexpr std::uint64_t kBadChunk = detail::kBadChunk;
    std::uint64_t get_geometry_like_size(const u8* p) const;

    ~Impl();

private:
    Impl() = default;

    struct Field {
        const u8* defn; // the 56-byte definition record
        u32 type;       // FieldTypeEnum value as stored
        u32 size;       // bytes in a row
        u32 offset;     // offset within a row
        u32 readWidth;  // bytes an index read takes for string fields
        double min;
        double max;
    };

    struct ListBlock {
        u32 fieldId;
        u32 width;
        std::uint64_t count;
        u8* data;
    };

    struct StringColumn {
        u8* head;
        u32 fieldId;
        u32 tag;
        u32 offsetCount;
        std::uint64_t dataLength;
        u8* offsets;
        u8* data;
    };

    // Bytes of a section of the block, [begin, end).
    struct Section {
        const u8* begin;
        const u8* end;
    };

    // Sections sorted for the overlap test of writesStayOutOfSections.
    class SectionIndex {
    public:
        explicit SectionIndex(std::vector<Section> sections);
        // True when `written` shares a byte with one of the sections.
        bool overlaps(const Section& written) const;

    private:
        std::vector<Section> m_sections;
        std::vector<const u8*> m_reach;
    };

    // Parsing (NorlVectorDbLayerParse.cpp): parseBlock runs one checked
    // parser per section of the block, in the order the block lays them out.
    bool parseBlock(std::uint64_t available);
    bool parseHeader(const detail::BlockHeader& header, std::uint64_t available);
    bool parseField(const u8* record, Field& f) const;
    bool parseFields();
    bool parseRowTable(const detail::BlockHeader& header);
    // The table's bytes, or a section with a null end when it is damaged.
    Section parseStrings(std::uint64_t offset);
    Section parseWideStrings(std::uint64_t offset);
    u8* parseLists(u8* p, u32 listCount);
    void parseStringColumns(u8* p);
    // True when no in-place write (rows, reference list elements) can reach
    // a section the reader walks or parsed.
    bool writesStayOutOfSections(Section utf8, Section wide) const;
    u8* blockEnd() const { return m_block + m_blockSize; }
    // Bytes from the data base to the end of the block.
    std::uint64_t dataSize() const { return static_cast<std::uint64_t>(blockEnd() - m_dataBase); }

    // What the field cell codec (detail/FieldCodec.h) needs of a field.
    static detail::CellFormat cellFormat(const Field& f) { return detail::CellFormat{f.type, f.size, f.min, f.max}; }
    u32 rowsFrom(u32 firstRow, u32 rowCount) const {
        return firstRow < m_featureCount ? std::min(rowCount, m_featureCount - firstRow) : 0;
    }
    bool validRow(u32 row) const { return row < m_featureCount; }
    const Field* field(u32 id) const { return id < m_fieldCount ? &m_fields[id] : nullptr; }
    u8* slot(u32 row, const Field& f) const { return getFeatureAddress(row) + f.offset; }
    u32 readIndex(u32 row, const Field& f) const;
    const ListBlock* findList(u32 fieldId) const;
    const StringColumn* findColumn(u32 fieldId) const;
    bool listRange(u32 row, const Field& f, const ListBlock*& list, u32& first, u32& count) const;
    void fetchPoint(const u8* chunk, GeometryReturn* sink) const;
    // A layer of points, line strings or polygons in a valid format.
    bool decodable() const;
    // Row `row`'s point in a point layer of a valid format, null past the
    // points stored.
    u8* pointChunk(u32 row) const;
    // Row `row`'s chunk, null when it has none; indexes the chunks of a
    // line-string or polygon layer on first use.
    u8* chunkOfRow(u32 row);
    u8* blockStart(u32 row);
    // The block of rows of a ragged read (NorlVectorDbLayerGeometry.cpp).
    template <bool kWrite, typename Codec, typename Ragged>
    void raggedRange(u32 firstRow, u32 rows, Ragged& ragged);
    void writePoints(u32 firstRow, u32 rows, const u32* listed, const GeometryArrays& out);

    u8* m_block = nullptr;
    std::uint64_t m_blockSize = 0;
    u32 m_fieldCount = 0;
    u32 m_featureCount = 0;
    GeometryLikeEnum m_geometryType = gtNone;
    u32 m_coordFormat = 0;
    u32 m_pointSize = 0;
    bool m_hasBox = false;
    u32 m_indexWidth = 2;
    double m_extent[4] = {0, 0, 0, 0}; // min x, min y, max x, max y
    u8* m_dataBase = nullptr;
    u8* m_geomEnd = nullptr;
    u8* m_rows = nullptr;
    size_t m_rowSize = 0;

    int m_row = -1;
    u8* m_chunk = nullptr;
    std::uint64_t m_chunkSize = 0;

    std::vector<Field> m_fields;
    // The string table: each string's bytes in the image and its length.
    std::vector<chunk_data_t> m_strings;
    std::vector<const u16*> m_wideStrings;
    std::vector<ListBlock> m_lists;
    std::vector<StringColumn> m_columns;

    // Cookies in blocks of kHandleBlock, made when a cookie of the block is
    // first set; reading one of a block not made yet gives null.
    std::vector<std::unique_ptr<void*[]>> m_cookieBlocks;
    // The geometry type and coordinate format give every chunk the size 0:
    // the layer has no chunks to walk or index.
    bool m_chunkless = false;
    std::vector<point2_t> m_scratch;
    static const u32 kHandleShift = 10;
    static const u32 kHandleBlock = 1u << kHandleShift;
    std::vector<std::unique_ptr<HandleSlot[]>> m_handleBlocks;
    // The chunk of every row that has one, made by buildChunkIndex.
    std::vector<u8*> m_chunkIndex;
    bool m_chunkIndexBuilt = false;
    // Where the last block of ragged geometries started and ended: a row and
    // its chunk (null when that row and all after it have none).
    struct ChunkMark {
        u32 row;
        u8* chunk;
    };
    ChunkMark m_blockMarks[2] = {{0, nullptr}, {0, nullptr}};
    // The chunks in the first m_checkedBytes bytes of the geometry area were
    // walked and lie inside it: a chunk that starts there needs no check.
    std::uint64_t m_checkedBytes = 0;
    // Made by the first spatial query.
    std::unique_ptr<QueryState, QueryStateDeleter> m_query;
};

} // namespace ky
