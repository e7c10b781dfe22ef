/// @file NorlVectorDbLayerBuild.h
/// Building one layer of a database image: schema, feature rows and field
/// values, geometry ingest, bulk columns and the table buffer.
///
/// A NorlVectorDbLayerBuild is normally made and owned by a NorlVectorDbBuild
/// (createLayerBegin), which writes it into the image when it posts. Everything
/// a layer builder hands out (its name, feature references) is owned by it and
/// stays valid until it is destroyed.
#pragma once

#include <cstddef>
#include <cstdint>

#include <norldb/NorlDbTypes.h>

namespace ky {

class NorlVectorDbBuild;

/// Ragged arrays in the GeoArrow layout, read by
/// NorlVectorDbLayerBuild::setGeometries (the layout of GeometryArrays, which
/// the reader fills): interleaved x, y vertices and int64 offsets. Every
/// offset array has one entry more than its count, never decreases and stays
/// within the entries of the level below; it need not start at 0.
///
/// - points: `coords` alone, one vertex per row;
/// - line strings: `partOffsets` (line strings into vertices) and
///   `geometryOffsets` (rows into line strings; null for one line string per
///   row);
/// - polygons: `partOffsets` (rings into vertices), `polygonOffsets` (polygons
///   into rings) and `geometryOffsets` (rows into polygons; null for one
///   polygon per row). A polygon's first ring is its outer ring, the others are
///   its holes.
///
/// `missing`, when not null, has one byte per row: a row whose byte is not 0
/// gets the chunk of a feature without geometry, whatever the arrays hold.
struct GeometryArraysView {
    const point2_t* coords = nullptr;
    std::uint64_t coordCount = 0;
    const std::int64_t* partOffsets = nullptr;
    std::uint64_t partCount = 0;
    const std::int64_t* polygonOffsets = nullptr;
    std::uint64_t polygonCount = 0;
    const std::int64_t* geometryOffsets = nullptr;
    const u8* missing = nullptr;
};

/// The smallest box holding the first `count` points. With fewer than two
/// points the first point is both corners; with no points (or a null array)
/// the box is all zeros and nothing is read.
NORLDB_API aabbox_t get_line_string_aabbox(const point2_t* points, size_t count);

class NORLDB_API NorlVectorDbLayerBuild {
public:
    class Impl;

    /// `owner` is not kept; a null `name` gives an empty name. Names longer than
    /// the 63 bytes an image holds are cut at a whole UTF-8 character.
    NorlVectorDbLayerBuild(NorlVectorDbBuild* owner, const char* name);
    ~NorlVectorDbLayerBuild();

    // ---- schema and settings ----

    const char* name() const;

    /// Appends a field and returns the number of fields now defined (the new
    /// field's index is the result minus 1), or -1 when the field is not added:
    /// a layer holds at most 65535 fields. Names longer than 15 bytes are cut
    /// at a whole UTF-8 character. Rows already added get the new field as
    /// zero bytes (a string column as empty entries).
    int addField(const char* name, unsigned int type, double rangeMin = 0.0, double rangeMax = 1.0);
    /// Appends an ftList field whose elements have the given type.
    void add_list_field(const char* name, unsigned int elementType);
    /// 32-bit (true) or 16-bit string indexes; choose before the first field.
    void enableStringTableU32(bool enable = true);
    /// Per-feature boxes are kept only for line-string and polygon layers.
    void setGeometryType(GeometryLikeEnum type, CoordinateFormatEnum format, bool aabbox = false);
    void setExtent(double minX, double minY, double maxX, double maxY);
    void setDbIndex(int index);

    /// Exact size of this layer's block in the image, from counters.
    size_t byteLength() const;
    // Rows added so far (or set by truncate), and the stored type of a field
    // (0 for an index that names no field): what a caller checks a whole
    // column against before handing it over.
    std::uint64_t getFeatureCount() const;
    unsigned int getFieldType(unsigned int index) const;
    /// The layer's geometry type, as setGeometryType set it.
    GeometryLikeEnum getGeometryType() const;

    // ---- feature rows ----

    /// A feature's values, geometry and string-column entries belong to it
    /// from addFeatureBegin to addFeatureEnd. Ending it again without a new
    /// begin appends the same feature once more, geometry and texts included
    /// (values set in between change the copy). A layer takes at most
    /// 2147483647 features; addFeatureEnd beyond warns and adds nothing.
    void addFeatureBegin();
    void addFeatureEnd();

    void setField(unsigned int index, double value);
    void setField(unsigned int index, int value);
    /// A null text is the empty string. A string-column field takes one entry
    /// per feature: a second text replaces the first, and a feature that sets
    /// none gets the empty text. With 16-bit indexes, the 65537th distinct
    /// string of a layer widens the layer's string indexes to 32 bits (with a
    /// warning), so that every row keeps naming its own text.
    void setField(unsigned int index, const char* text);
    /// Characters above U+FFFF are stored as UTF-16 surrogate pairs, values
    /// beyond U+10FFFF as U+FFFD.
    void setField(unsigned int index, const wchar_t* text);
    void setField(unsigned int index, const NorlVectorDbFeatureRef* ref);
    /// The open feature's entry of a string column (replacing one set before).
    void setFieldStringView(unsigned int index, const char* data, unsigned int length);

    /// A reference to feature `featureIndex` of this layer (by default the last
    /// ended one). It may name a feature not added yet. Owned by the layer
    /// builder.
    NorlVectorDbFeatureRef* createFeatureRef(u32 featureIndex = 0xFFFFFFFF);
    /// Does nothing: references are freed with the layer builder.
    void freeFeatureRef(NorlVectorDbFeatureRef* ref);

    /// Raw element bytes in the element type's stored form; a byte count that
    /// is not a whole number of elements is cut to whole elements.
    void set_field_list_numeric(unsigned int index, const void* data, unsigned int byteCount);
    void set_field_list_refs(unsigned int index, const NorlVectorDbFeatureRef* refs, unsigned int count);
    /// Patch a reference in an ended row or in a row's list; calls outside the
    /// stored rows or the list do nothing.
    void update_feature_ref(unsigned int row, unsigned int index, const NorlVectorDbFeatureRef* ref);
    void update_list_ref_at(unsigned int row, unsigned int index, unsigned int element,
                            const NorlVectorDbFeatureRef* ref);

    // ---- geometry ----

    /// Encodes the geometry of the open feature (see GeometryLikeFormat for
    /// what `data` and `size` mean per format).
    void setGeometry(void* data, size_t size, GeometryLikeFormat format);
    /// Encodes a line string or polygon given as plain arrays, without any
    /// parsing: part k has partLengths[k] vertices, taken one part after the
    /// other from `points`. In a line-string layer every part is a line
    /// string; in a polygon layer the first part is the outer ring and the
    /// others are its holes. Stores exactly what the same geometry stores as
    /// WKB (a multi-line-string or a polygon), the per-feature box included.
    /// No parts leaves the feature's geometry empty; null arrays are read only
    /// when a count asks for them, and then refuse the geometry. A point layer
    /// or counts beyond 16 bits (more than 65535 parts, or a part of more than
    /// 65535 vertices) refuse it with the layer's write-geometry error.
    void setGeometryParts(const point2_t* points, const u32* partLengths, u32 partCount);

    /// Sets the geometries of the rows firstRow .. firstRow + rowCount - 1,
    /// rows already added (addFeatureEnd) or made by truncate, from ragged
    /// arrays (see GeometryArraysView): row r's chunk becomes exactly the chunk
    /// the per-feature calls store for that geometry, box included (a point as
    /// setGeometry with ginPoint2, a line string or polygon as
    /// setGeometryParts, a multi-line-string or multi-polygon as its WKB), and
    /// the chunks of every other row stay as they are. `type` is the kind the
    /// arrays hold and must be the layer's (gtPoint, gtLineString or
    /// gtPolygon). An open feature keeps its geometry and stays open.
    ///
    /// Returns rowCount, or 0 and changes nothing, with a warning naming the
    /// layer: a range past the rows added, arrays that do not hold together
    /// (an offset that decreases or runs past the level below, a null array a
    /// count asks for, a point layer whose vertex count is not rowCount), a
    /// type that is not the layer's (the layer's write-geometry error) or a
    /// layer of another geometry type. Per row, what the per-feature call
    /// refuses (more than 65535 parts, a part of more than 65535 vertices) is
    /// refused the same way: that row gets the empty geometry, with the
    /// layer's write-geometry error.
    u32 setGeometries(u32 firstRow, u32 rowCount, GeometryLikeEnum type, const GeometryArraysView& arrays);

    // ---- bulk columns and table buffer ----

    void setNumericColumnBulk(unsigned int index, const void* data, unsigned long long byteCount);
    void setStringColumnBulk(unsigned int index, const unsigned int* offsets, unsigned int offsetCount,
                             const unsigned char* bytes, unsigned long long byteCount);
    void setStringColumnFromViews(unsigned int index, const utf8_view_t* views, unsigned int count,
                                  const u8* valid = nullptr);
    void setTableBufferMaterialized(bool materialized);
    /// Row bytes actually held in memory.
    size_t tableBufferBytes() const;

    NorlVectorDbLayerBuild(const NorlVectorDbLayerBuild&) = delete;
    NorlVectorDbLayerBuild& operator=(const NorlVectorDbLayerBuild&) = delete;

private:
    friend class ImplAccess; // the library's sources reach the Impl through it
    Impl* m_impl;
};

} // namespace ky
