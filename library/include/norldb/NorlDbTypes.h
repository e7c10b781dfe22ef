/// @file NorlDbTypes.h
/// Value types and enumerations shared by the whole norldb interface.
///
/// Every numeric value and member order here is part of the image format or of
/// the Python constants, so none of them may change.
#pragma once

#include <cstddef>
#include <cstdint>

#include <norldb/NorlDbExport.h>

namespace ky {

typedef std::uint8_t u8;
typedef std::uint16_t u16;
typedef std::uint32_t u32;

/// Geometry type of a layer. Stored as 16 bits in the layer header, so gtNone
/// is written there as 0xFFFF.
enum GeometryLikeEnum : std::int32_t {
    gtAny = 0,
    gtPoint = 1,
    gtLineString = 2,
    gtPolygon = 3,
    gtNone = -1,
};

// The enumerations have a fixed underlying type: values read from an image
// are passed on as stored, and every int is then a valid value.

/// Storage format of coordinates.
enum CoordinateFormatEnum : int {
    cfF32 = 1,
    cfF64 = 2,
    cfTx16 = 3,
    cfTx24 = 4,
    cfTx32 = 5,
    cfDefault = 1,
};

/// Type code of a field.
enum FieldTypeEnum : int {
    ftU8 = 1,
    ftU16 = 2,
    ftU32 = 3,
    ftI32 = 4,
    ftU8n = 5,
    ftU16n = 6,
    ftF32 = 7,
    ftF64 = 8,
    ftSTR = 9,
    ftWSTR = 10,
    ftFeatureRef = 11,
    ftREF = 11,
    ftList = 12,
};

/// Form in which a geometry is handed to the builder.
enum GeometryLikeFormat : int {
    ginWKT = 1,
    ginWKB = 2,
    ginPoint2 = 3,
    ginLineString = 4,
    ginRAW = 5,
};

/// Kind of one geometry part; stored as one byte in front of every part. The
/// decoder passes the stored byte through unchanged, so any value may arrive.
enum GeometryPartEnum : int {
    gptPoint2 = 1,
    gptLineString = 2,
    gptRingExternal = 3,
    gptRingInternal = 4,
};

/// Bytes a field of the given type occupies in a feature row. String fields
/// report their 16-bit index width here; layers with 32-bit indexes use 4.
inline u32 fieldTypeRowWidth(u32 type) {
    static const u8 widths[13] = {0, 1, 2, 4, 4, 1, 2, 4, 8, 2, 2, 5, 8};
    return type < 13 ? widths[type] : 0;
}

/// Bytes of one element when the type is the element type of a list field.
inline u32 fieldTypeListElementWidth(u32 type) {
    static const u8 widths[12] = {0, 1, 2, 4, 4, 1, 2, 4, 8, 0, 0, 5};
    return type < 12 ? widths[type] : 0;
}

/// Bytes of one stored vertex in the given coordinate format; 0 outside 1..5.
inline u32 coordinateFormatPointSize(u32 format) {
    static const u8 sizes[6] = {0, 8, 16, 4, 6, 8};
    return format < 6 ? sizes[format] : 0;
}

struct point2_t {
    double x;
    double y;

    static point2_t make(double x, double y) {
        point2_t p;
        p.x = x;
        p.y = y;
        return p;
    }
};

/// Quantised point used while encoding 32-bit coordinates.
struct point2_x32_t {
    u32 x;
    u32 y;
};

/// Axis-aligned box; the maximum corner comes first, so laid out as four
/// doubles it reads max x, max y, min x, min y.
struct aabbox_t {
    point2_t maxEdge;
    point2_t minEdge;

    double width() const { return maxEdge.x - minEdge.x; }
    double height() const { return maxEdge.y - minEdge.y; }
    double minx() const { return minEdge.x; }
    double miny() const { return minEdge.y; }
    double maxx() const { return maxEdge.x; }
    double maxy() const { return maxEdge.y; }

    /// Boxes that only touch intersect.
    bool intersects(const aabbox_t& o) const {
        return maxx() >= o.minx() && o.maxx() >= minx() && maxy() >= o.miny() && o.maxy() >= miny();
    }

    /// Borders included.
    bool contains(const point2_t& p) const { return minx() <= p.x && p.x <= maxx() && miny() <= p.y && p.y <= maxy(); }

    bool contains(const aabbox_t& o) const {
        return o.maxx() <= maxx() && o.minx() >= minx() && o.maxy() <= maxy() && o.miny() >= miny();
    }

    /// Puts each axis back in order when its corners were given reversed.
    void repair() {
        if (maxEdge.x < minEdge.x) {
            double t = maxEdge.x;
            maxEdge.x = minEdge.x;
            minEdge.x = t;
        }
        if (maxEdge.y < minEdge.y) {
            double t = maxEdge.y;
            maxEdge.y = minEdge.y;
            minEdge.y = t;
        }
    }

    static aabbox_t make(point2_t a, point2_t b) {
        aabbox_t box;
        box.maxEdge.x = a.x > b.x ? a.x : b.x;
        box.minEdge.x = a.x > b.x ? b.x : a.x;
        box.maxEdge.y = a.y > b.y ? a.y : b.y;
        box.minEdge.y = a.y > b.y ? b.y : a.y;
        return box;
    }

    static aabbox_t make(double x1, double y1, double x2, double y2) {
        return make(point2_t::make(x1, y1), point2_t::make(x2, y2));
    }
};

/// A run of UTF-8 bytes, not necessarily zero-terminated.
struct utf8_view_t {
    const char* data;
    u32 len;
};

/// A view of bytes owned by someone else (a loaded image, a memory stream).
/// {0, nullptr} means "nothing".
struct chunk_data_t {
    size_t size;
    u8* pdata;
};

#pragma pack(push, 1)
/// Five-byte reference to a feature: layer index, then a 24-bit feature index
/// split into its low byte and its high 16 bits. Stored as is in rows and lists.
struct NorlVectorDbFeatureRef {
    u16 ilayer;
    u8 ifeature;
    u16 ifeatureH;

    static NorlVectorDbFeatureRef make(u32 layer, u32 feature) {
        NorlVectorDbFeatureRef r;
        r.ilayer = static_cast<u16>(layer & 0xFFFFu);
        r.ifeature = static_cast<u8>(feature & 0xFFu);
        r.ifeatureH = static_cast<u16>((feature >> 8) & 0xFFFFu);
        return r;
    }

    u32 decodeIFeature() const { return static_cast<u32>(ifeatureH) * 256u + ifeature; }
};
#pragma pack(pop)

static_assert(sizeof(NorlVectorDbFeatureRef) == 5, "feature references are five bytes");
static_assert(sizeof(aabbox_t) == 4 * sizeof(double), "aabbox_t is four doubles");

/// Prints "NorlDb WARNING:<message>" and a newline to standard output.
NORLDB_API void warning(const char* message);

/// Version of the library that is loaded (not the headers), e.g. "0.1.0".
NORLDB_API const char* version();

} // namespace ky
