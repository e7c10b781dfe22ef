// Reading one layer of a loaded image in place: metadata, the cursor, typed
// field reads, strings, lists, references, cookies, in-place writes, feature
// handles and geometry decoding.
//
// Nothing here copies from the image. Every pointer and chunk_data_t a layer or
// a feature handle returns points into the image and is valid only while the
// NorlVectorDb that owns the layer exists.
#pragma once

#include <vector>

#include <norldb/NorlDbTypes.h>

namespace ky {

class NorlVectorDbLayer;
class NorlVectorDbFeature;

// Sink that receives a decoded geometry: begin, one call per part, end.
class NORLDB_API GeometryReturn {
public:
    typedef ky::GeometryPartEnum GeometryPartEnum;

    // `box` is min x, min y, max x, max y, or null when the chunk carries no
    // box. Returning false skips the geometry: no parts and no end follow.
    virtual bool begin(const double* box) = 0;

    // `points` belongs to the layer and is valid only during the call.
    virtual void returnGeomrtryPart(GeometryPartEnum kind, point2_t* points, int count) = 0;

    virtual void end() = 0;
};

// The library's own sink: collects the vertices, parts and polygons of the last
// geometry it received. Vertices are copied; nothing points into the image.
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

    // Index arguments must be below the matching count; they are not checked.
    point2_t* get_point_at(int i) { return &points[static_cast<size_t>(i)]; }
    int get_part_length(int i) const { return part_length[static_cast<size_t>(i)]; }
    int get_part_first_point(int i) const { return static_cast<int>(part_first_point[static_cast<size_t>(i)]); }
    int get_polygon_part_count(int i) const { return polygon_part_count[static_cast<size_t>(i)]; }
    int get_polygon_first_part(int i) const { return polygon_first_part[static_cast<size_t>(i)]; }
    int* part_data() { return part_length.data(); }

    // Recomputes the bounds from `points`; needs at least one vertex.
    void udpate_bounding_box();
};

// Handle on one feature row. Created and owned by its layer; reads and writes
// go to the row in the image and never move the layer's cursor.
class NORLDB_API NorlVectorDbFeature {
public:
    class Impl;

    explicit NorlVectorDbFeature(Impl* impl);
    ~NorlVectorDbFeature();

    NorlVectorDbLayer* layer() const;

    double getFieldAsFloat(u32 field) const;
    int getFieldAsInt(u32 field) const;
    const char* getFieldAsString(u32 field) const;
    const u16* getFieldAsWString(u32 field) const;
    chunk_data_t getFieldAsStringView(u32 field) const;
    NorlVectorDbFeatureRef* getFieldAsFeatureRef(u32 field) const;
    chunk_data_t getFieldAsListView(u32 field) const;
    u32 getFieldListSize(u32 field) const;
    NorlVectorDbFeatureRef* getFieldListRefAt(u32 field, u32 position) const;
    chunk_data_t getGeometryLikeChunk() const;
    const void* getAddress() const;

    void setField(u32 field, double value);
    void setField(u32 field, int value);
    // Writes a reference to `target`'s feature; a null target writes nothing.
    void setField(u32 field, NorlVectorDbFeature* target);

    // out[i] = getFieldAsFloat(fields[i]) for i < count.
    void getFieldsAsDoubles(const u32* fields, int count, double* out) const;
    // Writes values[i] into fields[i] in array order.
    void setFieldsFromDoubles(const u32* fields, const double* values, int count);

    void* setFeatureCookie(void* cookie);
    void* getFeatureCookie() const;

    void fetchGeometry(GeometryReturn* sink) const;

    NorlVectorDbFeature(const NorlVectorDbFeature&) = delete;
    NorlVectorDbFeature& operator=(const NorlVectorDbFeature&) = delete;

private:
    friend class ImplAccess; // the library's sources reach the Impl through it
    Impl* m_impl;
};

// One layer block of a loaded image. Created and owned by NorlVectorDb.
class NORLDB_API NorlVectorDbLayer {
public:
    class Impl;

    explicit NorlVectorDbLayer(Impl* impl);
    ~NorlVectorDbLayer();

    const char* name() const;
    u32 getFieldCount() const;
    // Returns the field's name and sets type, min and max; null (outputs left
    // as they were) for an id at or beyond the field count.
    const char* getFieldDefn(u32 field, FieldTypeEnum& type, double& min, double& max) const;
    // All bits set for an id at or beyond the field count.
    size_t getFieldOffset(u32 field) const;
    size_t getFeatureByteSize() const;
    u32 getFeatureCount() const;
    GeometryLikeEnum getGeometryType() const;
    void getExtent(double& minx, double& miny, double& maxx, double& maxy) const;

    // Cursor: starts before the first feature (row -1).
    void rewind();
    bool next();
    int row() const;

    // Reads of the row under the cursor. Wide strings point into the image
    // and may be unaligned: read their 16-bit units with memcpy.
    double getFieldAsFloat(u32 field) const;
    int getFieldAsInt(u32 field) const;
    const char* getFieldAsString(u32 field) const;
    const u16* getFieldAsWString(u32 field) const;
    chunk_data_t getFieldAsStringView(u32 field) const;
    NorlVectorDbFeatureRef* getFieldAsFeatureRef(u32 field) const;

    // Whole offset and data areas of a string-column field.
    chunk_data_t getStringColumnOffsets(u32 field) const;
    chunk_data_t getStringColumnData(u32 field) const;

    chunk_data_t getGeometryLikeChunk() const;

    // Caller-owned pointer per feature; all bits set when the cursor is not on
    // a feature.
    void* setFeatureCookie(void* cookie);
    void* getFeatureCookie() const;

    // Handle for feature `index`, or null. The first call indexes every chunk
    // once; the cursor is left where it was.
    NorlVectorDbFeature* tryGetFeatureAt(u32 index);

    void fetchGeometry(GeometryReturn* sink);

    // Batch reads of the rows firstRow .. firstRow + rowCount - 1, cut at the
    // feature count. Each returns the number of rows it wrote and reads every
    // row exactly as the cursor and the handles do, without moving the cursor,
    // at a small fraction of the cost of a call per value: a whole block of
    // rows per call, the field's type decided once per block.

    // out[r * fieldCount + k] is getFieldAsFloat(fields[k]) of row
    // firstRow + r: `out` holds rows of fieldCount values.
    u32 getFieldsAsDoubles(u32 firstRow, u32 rowCount, const u32* fields, int fieldCount, double* out) const;
    // out[r] is getFieldAsStringView(field) of row firstRow + r.
    u32 getFieldAsStringViews(u32 field, u32 firstRow, u32 rowCount, chunk_data_t* out) const;
    // Point layers only (0 rows for any other geometry type): out[r] is the
    // point of row firstRow + r, or NaN, NaN for a row without one.
    u32 getPoints(u32 firstRow, u32 rowCount, point2_t* out) const;

    NorlVectorDbLayer(const NorlVectorDbLayer&) = delete;
    NorlVectorDbLayer& operator=(const NorlVectorDbLayer&) = delete;

private:
    friend class ImplAccess; // the library's sources reach the Impl through it
    Impl* m_impl;
};

} // namespace ky
