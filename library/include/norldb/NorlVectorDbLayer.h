/// @file NorlVectorDbLayer.h
/// Reading one layer of a loaded image in place: metadata, the cursor, typed
/// field reads, strings, lists, references, cookies, in-place writes, feature
/// handles, geometry decoding and the rows in a box.
///
/// Nothing here copies from the image. Every pointer and chunk_data_t a layer or
/// a feature handle returns points into the image and is valid only while the
/// NorlVectorDb that owns the layer exists.
#pragma once

#include <cstdint>
#include <vector>

#include <norldb/NorlDbTypes.h>

namespace ky {

class NorlVectorDbLayer;
class NorlVectorDbFeature;

/// Sink that receives a decoded geometry: begin, one call per part, end.
class NORLDB_API GeometryReturn {
public:
    typedef ky::GeometryPartEnum GeometryPartEnum;

    /// `box` is min x, min y, max x, max y, or null when the chunk carries no
    /// box. Returning false skips the geometry: no parts and no end follow.
    virtual bool begin(const double* box) = 0;

    /// `points` belongs to the layer and is valid only during the call.
    virtual void returnGeomrtryPart(GeometryPartEnum kind, point2_t* points, int count) = 0;

    virtual void end() = 0;
};

/// The library's own sink: collects the vertices, parts and polygons of the last
/// geometry it received. Vertices are copied; nothing points into the image.
class NORLDB_API GeometryUtils : public GeometryReturn {
public:
    double minx = 0.0;
    double miny = 0.0;
    double maxx = 0.0;
    double maxy = 0.0;
    GeometryLikeEnum gtype = static_cast<GeometryLikeEnum>(0);
    point2_t point = {0.0, 0.0};
    std::vector<point2_t> points;
    std::vector<int> part_length;
    std::vector<size_t> part_first_point;
    std::vector<GeometryPartEnum> part_type;
    std::vector<int> polygon_part_count;
    std::vector<int> polygon_first_part;

    bool begin(const double* box) override;
    void returnGeomrtryPart(GeometryPartEnum kind, point2_t* pts, int count) override;
    void end() override;

    int get_point_count() const { return static_cast<int>(points.size()); }
    int np() const { return get_point_count(); }
    int get_part_count() const { return static_cast<int>(part_length.size()); }
    int get_polygon_count() const { return static_cast<int>(polygon_part_count.size()); }

    /// Index arguments must be below the matching count; they are not checked.
    point2_t* get_point_at(int i) { return &points[static_cast<size_t>(i)]; }
    int get_part_length(int i) const { return part_length[static_cast<size_t>(i)]; }
    int get_part_first_point(int i) const { return static_cast<int>(part_first_point[static_cast<size_t>(i)]); }
    int get_polygon_part_count(int i) const { return polygon_part_count[static_cast<size_t>(i)]; }
    int get_polygon_first_part(int i) const { return polygon_first_part[static_cast<size_t>(i)]; }
    int* part_data() { return part_length.data(); }

    /// Recomputes the bounds from `points`; needs at least one vertex.
    void udpate_bounding_box();
};

/// What the geometries of a block of rows take as ragged arrays: the sizes
/// NorlVectorDbLayer::getGeometrySizes reports, for the arrays of
/// GeometryArrays.
struct GeometryArraySizes {
    u32 rows = 0;               // rows of the block (cut at the feature count)
    std::uint64_t coords = 0;   // vertices
    std::uint64_t parts = 0;    // line strings or rings
    std::uint64_t polygons = 0; // polygons (polygon layers)
};

/// Caller-owned ragged arrays in the GeoArrow layout that
/// NorlVectorDbLayer::getGeometries fills (sizes from getGeometrySizes of the
/// same rows; every offset counts from the block's start, so the first is 0):
///
/// - a point layer fills `coords` alone, one vertex per row;
/// - a line-string layer, a multi-line-string per row: `partOffsets` (parts + 1
///   entries: line string k has the vertices partOffsets[k] ..
///   partOffsets[k + 1] - 1) and `geometryOffsets` (rows + 1: row r has the
///   line strings geometryOffsets[r] .. geometryOffsets[r + 1] - 1);
/// - a polygon layer, a multi-polygon per row: `partOffsets` (rings into
///   vertices), `polygonOffsets` (polygons + 1, polygons into rings) and
///   `geometryOffsets` (rows + 1, rows into polygons).
///
/// `missing`, when not null, gets one byte per row: 1 where the row has no
/// geometry at all (no chunk), 0 otherwise. Arrays a layer does not use may be
/// null.
struct GeometryArrays {
    point2_t* coords = nullptr;
    std::int64_t* partOffsets = nullptr;
    std::int64_t* polygonOffsets = nullptr;
    std::int64_t* geometryOffsets = nullptr;
    u8* missing = nullptr;
};

/// Handle on one feature row. Created and owned by its layer (never delete
/// one); valid while the database exists. Reads and writes go to the row in
/// the image and never move the layer's cursor. Each call returns what the
/// layer's call of the same name returns for this row.
class NORLDB_API NorlVectorDbFeature {
public:
    class Impl;

    explicit NorlVectorDbFeature(Impl* impl);
    /// The private part lives beside the handle in its layer's handle block:
    /// there is nothing to free.
    ~NorlVectorDbFeature() = default;

    /// The layer the feature belongs to.
    NorlVectorDbLayer* layer() const;

    double getFieldAsFloat(u32 field) const;
    int getFieldAsInt(u32 field) const;
    const char* getFieldAsString(u32 field) const;
    const u16* getFieldAsWString(u32 field) const;
    chunk_data_t getFieldAsStringView(u32 field) const;
    NorlVectorDbFeatureRef* getFieldAsFeatureRef(u32 field) const;
    /// The elements of a list field, back to back in the image; {0, null} for
    /// an empty list, a list of strings, a range outside the field's list
    /// block or a field that is no list.
    chunk_data_t getFieldAsListView(u32 field) const;
    /// Element count of a list field as the row stores it; 0 for a field that
    /// is no list.
    u32 getFieldListSize(u32 field) const;
    /// Element `position` of a reference list, writable in place; null when
    /// the position, the field or the list's element width does not fit.
    NorlVectorDbFeatureRef* getFieldListRefAt(u32 field, u32 position) const;
    chunk_data_t getGeometryLikeChunk() const;
    /// First byte of the row in the image (getFeatureByteSize() bytes).
    const void* getAddress() const;

    /// In-place writes into the row, stored as the builder's setField of the
    /// same argument type stores them (a double saturates into an integer
    /// type and quantises into u8n and u16n; a string field takes the value
    /// as a table index, which is not checked against the table). A string
    /// column, a reference or a list field is left alone. Not checked: that
    /// the image is writable memory.
    void setField(u32 field, double value);
    void setField(u32 field, int value);
    /// Writes a reference to `target`'s feature; a null target writes nothing.
    void setField(u32 field, NorlVectorDbFeature* target);

    /// out[i] = getFieldAsFloat(fields[i]) for i < count.
    void getFieldsAsDoubles(const u32* fields, int count, double* out) const;
    /// Writes values[i] into fields[i] in array order.
    void setFieldsFromDoubles(const u32* fields, const double* values, int count);

    /// A caller-owned pointer kept for the row (the same the layer's cursor
    /// calls see); set returns the one it replaces, null when none was set.
    void* setFeatureCookie(void* cookie);
    void* getFeatureCookie() const;

    /// Decodes the feature's geometry into `sink`; nothing for a feature
    /// without a chunk or a null sink.
    void fetchGeometry(GeometryReturn* sink) const;

    NorlVectorDbFeature(const NorlVectorDbFeature&) = delete;
    NorlVectorDbFeature& operator=(const NorlVectorDbFeature&) = delete;

private:
    friend class ImplAccess; // the library's sources reach the Impl through it
    Impl* m_impl;
};

/// One layer block of a loaded image. Created and owned by NorlVectorDb
/// (never delete one). The reads below check the field id and the row and
/// return their "nothing" value for either out of range: 0 for numbers, null
/// for pointers, {0, null} for views. One thread at a time per database: the
/// cursor, the handle and cookie blocks and the decode scratch are the
/// layer's own state.
class NORLDB_API NorlVectorDbLayer {
public:
    class Impl;

    explicit NorlVectorDbLayer(Impl* impl);
    ~NorlVectorDbLayer();

    /// The layer's name, zero-terminated, in the image.
    const char* name() const;
    u32 getFieldCount() const;
    /// Returns the field's name and sets type, min and max; null (outputs left
    /// as they were) for an id at or beyond the field count.
    const char* getFieldDefn(u32 field, FieldTypeEnum& type, double& min, double& max) const;
    /// All bits set for an id at or beyond the field count.
    size_t getFieldOffset(u32 field) const;
    /// Bytes of one row.
    size_t getFeatureByteSize() const;
    u32 getFeatureCount() const;
    GeometryLikeEnum getGeometryType() const;
    /// The coordinate format the layer stores its vertices in, as stored (a
    /// damaged header may give a value outside 1..5).
    CoordinateFormatEnum getCoordinateFormat() const;
    /// True when every line-string or polygon chunk of the layer starts with a
    /// 16-bit box (the builder's setGeometryType with `aabbox`). Point layers
    /// keep no boxes whatever the header says; this reports the header's flag.
    bool hasFeatureBoxes() const;
    /// The extent the quantised coordinates and the boxes map onto, as stored.
    void getExtent(double& minx, double& miny, double& maxx, double& maxy) const;

    /// Cursor: starts before the first feature (row -1). next() moves to the
    /// next row and returns false past the last one. A chunk that would run
    /// past the geometry area ends the chunk walk: later rows are still
    /// visited but have no geometry.
    void rewind();
    bool next();
    /// The cursor's row: -1 before the first next().
    int row() const;

    /// Reads of the row under the cursor. Wide strings point into the image
    /// and may be unaligned: read their 16-bit units with memcpy.
    ///
    /// As a double: every number type (u8n and u16n decoded on the field's
    /// range); NaN for a type that holds no number.
    double getFieldAsFloat(u32 field) const;
    /// The integer types (u32 as its bits); 0x0BADDAF0 for the others.
    int getFieldAsInt(u32 field) const;
    /// A table string, zero-terminated; null for a string column, an index
    /// past the table or a field of another type.
    const char* getFieldAsString(u32 field) const;
    const u16* getFieldAsWString(u32 field) const;
    /// A UTF-8 string (table string or string column) as bytes and length,
    /// no terminator counted.
    chunk_data_t getFieldAsStringView(u32 field) const;
    /// The reference in the row, writable in place; null for another type.
    NorlVectorDbFeatureRef* getFieldAsFeatureRef(u32 field) const;

    /// Whole offset and data areas of a string-column field.
    chunk_data_t getStringColumnOffsets(u32 field) const;
    chunk_data_t getStringColumnData(u32 field) const;

    /// The cursor row's geometry chunk (an opaque chunk without its length);
    /// {0, null} when the row has none.
    chunk_data_t getGeometryLikeChunk() const;

    /// Caller-owned pointer per feature; all bits set when the cursor is not on
    /// a feature.
    void* setFeatureCookie(void* cookie);
    void* getFeatureCookie() const;

    /// Handle for feature `index`, or null. The first call indexes every chunk
    /// once; the cursor is left where it was.
    NorlVectorDbFeature* tryGetFeatureAt(u32 index);

    /// Decodes the cursor row's geometry into `sink`; nothing when the row has
    /// no chunk or the sink is null.
    void fetchGeometry(GeometryReturn* sink);

    /// @name Batch reads
    /// Batch reads of the rows firstRow .. firstRow + rowCount - 1, cut at the
    /// feature count. Each returns the number of rows it wrote and reads every
    /// row exactly as the cursor and the handles do, without moving the cursor,
    /// at a small fraction of the cost of a call per value: a whole block of
    /// rows per call, the field's type decided once per block. Not checked:
    /// that `out` (and `fields`) hold as many entries as the rows need.
    /// @{

    /// out[r * fieldCount + k] is getFieldAsFloat(fields[k]) of row
    /// firstRow + r: `out` holds rows of fieldCount values.
    u32 getFieldsAsDoubles(u32 firstRow, u32 rowCount, const u32* fields, int fieldCount, double* out) const;
    /// out[r] is getFieldAsStringView(field) of row firstRow + r.
    u32 getFieldAsStringViews(u32 field, u32 firstRow, u32 rowCount, chunk_data_t* out) const;
    /// Point layers only (0 rows for any other geometry type): out[r] is the
    /// point of row firstRow + r, or NaN, NaN for a row without one.
    u32 getPoints(u32 firstRow, u32 rowCount, point2_t* out) const;

    /// The sizes of the ragged arrays getGeometries fills for the same rows.
    /// Layers of points, line strings or polygons in a valid coordinate format
    /// only: any other layer reports 0 rows.
    GeometryArraySizes getGeometrySizes(u32 firstRow, u32 rowCount);
    /// The geometries of the rows as ragged arrays in the GeoArrow layout (see
    /// GeometryArrays), every vertex the value the cursor's fetchGeometry
    /// hands a sink, bit for bit, and boxes left out. A line-string layer's
    /// parts are line strings whatever kind their chunk gives them; in a
    /// polygon layer every part that is not an inner ring begins a polygon (the
    /// first part of a row always does). A geometry without parts is an empty
    /// geometry (no line strings, no polygons); a row without geometry is empty
    /// as well and marked in `missing` (in a point layer its vertex is NaN,
    /// NaN). Returns the rows written, as getGeometrySizes. The first call
    /// that starts past row 0 where the last call did not end walks the chunks
    /// before it once and keeps their places (the feature handles' index);
    /// blocks read in order cost no more than one walk.
    u32 getGeometries(u32 firstRow, u32 rowCount, const GeometryArrays& out);
    /// @}

    /// @name Reads of listed rows
    /// The batch reads above for the rows rows[0 .. rowCount - 1], in that
    /// order (repeats allowed), as getRowsInBox returns them: what the call
    /// of the same name writes for one row at firstRow = rows[i] is written at
    /// position i. Every entry is written: a row number at or past the feature
    /// count reads as a row with nothing in it (fields 0.0, views {0, null},
    /// the point NaN, NaN, a missing geometry). Each returns rowCount (0 where
    /// the call above returns 0 rows for any range: getPoints of a layer that
    /// is no point layer, the geometries of a layer that has none to decode).
    /// The first listed read of a line-string or polygon layer's geometries
    /// indexes the chunks once (as tryGetFeatureAt does).
    /// @{
    u32 getFieldsAsDoublesOfRows(const u32* rows, u32 rowCount, const u32* fields, int fieldCount, double* out) const;
    u32 getFieldAsStringViewsOfRows(u32 field, const u32* rows, u32 rowCount, chunk_data_t* out) const;
    u32 getPointsOfRows(const u32* rows, u32 rowCount, point2_t* out) const;
    GeometryArraySizes getGeometrySizesOfRows(const u32* rows, u32 rowCount);
    u32 getGeometriesOfRows(const u32* rows, u32 rowCount, const GeometryArrays& out);
    /// @}

    /// Spatial query: the rows whose geometry's bounds meet the box
    /// [minx, maxx] x [miny, maxy], closed (a geometry that only touches an
    /// edge is in), in ascending row order. Returns how many rows meet it and
    /// writes the first min(that, capacity) of them to `out`: capacity 0 asks
    /// for the count alone, and getFeatureCount() entries always suffice. The
    /// cursor is left where it is.
    ///
    /// A row's bounds are the box stored in front of its geometry where the
    /// layer keeps per-feature boxes (line strings and polygons built with
    /// boxes), otherwise the bounds of its decoded vertices. A stored box is
    /// made of 16-bit codes over the layer's extent and widened by a code step,
    /// so it is conservative: a row may be returned whose exact bounds miss the
    /// box. It holds what the builder put there: a polygon's box is its outer
    /// ring's, and a NaN input coordinate of a quantised layer is left out of
    /// it (its code lies on the extent's edge), so for polygons whose inner
    /// rings leave the outer one (or whose outer ring is empty) and for such
    /// coordinates only `exact` finds every row. With `exact` the bounds of the
    /// decoded vertices are used on every layer.
    ///
    /// Never returned: rows without geometry (layers of type gtNone or gtAny,
    /// rows past a damaged chunk, geometries without vertices), rows with a NaN
    /// coordinate (any vertex's, or the stored box's) and rows whose stored box
    /// has min above max (only a damaged image has one). A query box with min
    /// above max on an axis, or with a NaN, is empty: 0 rows.
    ///
    /// The first query tests every row in one pass, for less than a cursor
    /// walk of the layer (points from their coordinates, stored boxes as they
    /// are, otherwise the decoded vertices), and keeps what it computed (10
    /// bytes per row with a stored box, 32 with decoded bounds, nothing for
    /// points). The second builds from it an index of the bounds of every row
    /// (one for the stored boxes, one for the decoded bounds, each when first
    /// asked for), in memory: about 38 bytes per row with geometry (22 in a
    /// point layer), owned by the layer and freed with it; later queries cost
    /// a small fraction of a cursor walk. Nothing is written
    /// into the image, and the in-place field writes leave geometries and the
    /// index alone. Like the cursor and the handles, queries use working
    /// memory of the layer: one thread at a time per database.
    u32 getRowsInBox(double minx, double miny, double maxx, double maxy, u32* out, u32 capacity, bool exact = false);

    NorlVectorDbLayer(const NorlVectorDbLayer&) = delete;
    NorlVectorDbLayer& operator=(const NorlVectorDbLayer&) = delete;

private:
    friend class ImplAccess; // the library's sources reach the Impl through it
    Impl* m_impl;
};

} // namespace ky
