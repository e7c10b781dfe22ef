#include "detail/SpatialiteGeometry.h"

#include <cstdint>

// SpatiaLite's geometry headers use SQLite's types without including them,
// so SQLite comes first, in a block of its own.
#include <sqlite3.h>

#include <spatialite/gaiageo.h>

#include "detail/ByteOrder.h"

namespace ky {
namespace detail {

namespace {

gaiaGeomCollPtr coll(void* p) { return static_cast<gaiaGeomCollPtr>(p); }

// Doubles per vertex for SpatiaLite's dimension models.
size_t strideOf(int dimensionModel) {
    switch (dimensionModel) {
    case GAIA_XY_Z:
    case GAIA_XY_M:
        return 3;
    case GAIA_XY_Z_M:
        return 4;
    default:
        return 2;
    }
}

CoordinateRun runOf(int kind, const double* coords, int points, int dims) {
    CoordinateRun r;
    r.kind = kind;
    r.coords = coords;
    r.count = points > 0 ? static_cast<size_t>(points) : 0;
    r.stride = strideOf(dims);
    return r;
}

// Walks WKB the way SpatiaLite reads it and accepts it only when every count
// fits in the bytes that follow it. SpatiaLite multiplies vertex counts by the
// vertex size in int arithmetic before checking them against the length, so a
// huge count wraps, passes the check, and makes it allocate and read far past
// the input. Counts above 65535 are refused too: a chunk cannot store more
// parts or vertices, so such a geometry would be refused anyway.
class WkbCheck {
public:
    WkbCheck(const unsigned char* data, unsigned int size) : m_at(data), m_end(data + size) {}

    bool geometry() {
        std::uint32_t kind;
        size_t vertex;
        if (!header(kind, vertex)) return false;
        switch (kind) {
        case 1:
        case 2:
        case 3:
            return simple(kind, vertex);
        case 4:
        case 5:
        case 6:
        case 7: {
            // Members are points, line strings or polygons with the
            // collection's own vertex size; nothing else is read the same way.
            std::uint32_t members;
            if (!count(5, members)) return false;
            for (std::uint32_t i = 0; i < members; ++i) {
                std::uint32_t memberKind;
                size_t memberVertex;
                if (!header(memberKind, memberVertex) || memberKind > 3 || memberVertex != vertex ||
                    !simple(memberKind, memberVertex))
                    return false;
            }
            return true;
        }
        default:
            return false;
        }
    }

private:
    // Byte order and type code: the geometry kind (1 to 7) and the bytes of
    // one vertex (2, 3 or 4 doubles).
    bool header(std::uint32_t& kind, size_t& vertex) {
        if (m_end - m_at < 5) return false;
        m_little = *m_at == 1;
        ++m_at;
        const std::uint32_t type = u32();
        const std::uint32_t base = type & 0x7FFFFFFFu;
        if (type & 0x80000000u) {
            // The GEOS flavour of a Z value.
            kind = base;
            vertex = 24;
        } else {
            kind = base % 1000;
            const std::uint32_t dims = base / 1000;
            if (dims > 3) return false;
            vertex = dims == 0 ? 16 : dims == 3 ? 32 : 24;
        }
        return kind >= 1 && kind <= 7;
    }

    bool simple(std::uint32_t kind, size_t vertex) {
        std::uint32_t n;
        switch (kind) {
        case 1:
            return skip(vertex);
        case 2:
            return count(vertex, n) && skip(n * vertex);
        default: {
            std::uint32_t rings;
            if (!count(4, rings)) return false;
            for (std::uint32_t i = 0; i < rings; ++i)
                if (!count(vertex, n) || !skip(n * vertex)) return false;
            return true;
        }
        }
    }

    // A count of items of at least `unit` bytes each, all of which must fit.
    bool count(size_t unit, std::uint32_t& n) {
        if (m_end - m_at < 4) return false;
        n = u32();
        return n <= 0xFFFFu && n * unit <= static_cast<size_t>(m_end - m_at);
    }

    bool skip(size_t bytes) {
        if (bytes > static_cast<size_t>(m_end - m_at)) return false;
        m_at += bytes;
        return true;
    }

    std::uint32_t u32() {
        std::uint32_t v = loadLE<std::uint32_t>(m_at);
        m_at += 4;
        return m_little ? v : __builtin_bswap32(v);
    }

    const unsigned char* m_at;
    const unsigned char* m_end;
    bool m_little = true;
};

} // namespace

ParsedGeometry ParsedGeometry::fromWkt(const char* text) {
    if (!text) return ParsedGeometry(nullptr);
    return ParsedGeometry(gaiaParseWkt(reinterpret_cast<const unsigned char*>(text), -1));
}

ParsedGeometry ParsedGeometry::fromWkb(const unsigned char* data, size_t size) {
    const unsigned int len = static_cast<unsigned int>(static_cast<std::uint32_t>(size));
    if (!data || len == 0 || !WkbCheck(data, len).geometry()) return ParsedGeometry(nullptr);
    return ParsedGeometry(gaiaFromWkb(data, len));
}

ParsedGeometry::ParsedGeometry(ParsedGeometry&& other) noexcept : m_geometry(other.m_geometry) {
    other.m_geometry = nullptr;
}

ParsedGeometry::~ParsedGeometry() {
    if (m_geometry) gaiaFreeGeomColl(coll(m_geometry));
}

int ParsedGeometry::classCode() const { return m_geometry ? gaiaGeometryType(coll(m_geometry)) : 0; }

bool ParsedGeometry::firstPoint(double& x, double& y) const {
    if (!m_geometry || !coll(m_geometry)->FirstPoint) return false;
    x = coll(m_geometry)->FirstPoint->X;
    y = coll(m_geometry)->FirstPoint->Y;
    return true;
}

void ParsedGeometry::bounds(double out[4]) const {
    const gaiaGeomCollPtr g = coll(m_geometry);
    out[0] = g->MinX;
    out[1] = g->MinY;
    out[2] = g->MaxX;
    out[3] = g->MaxY;
}

void ParsedGeometry::lineStrings(std::vector<CoordinateRun>& out) const {
    for (gaiaLinestringPtr l = coll(m_geometry)->FirstLinestring; l; l = l->Next)
        out.push_back(runOf(2, l->Coords, l->Points, l->DimensionModel));
}

void ParsedGeometry::polygonRings(std::vector<CoordinateRun>& out) const {
    for (gaiaPolygonPtr p = coll(m_geometry)->FirstPolygon; p; p = p->Next) {
        const gaiaRingPtr e = p->Exterior;
        if (e) out.push_back(runOf(3, e->Coords, e->Points, e->DimensionModel));
        for (int i = 0; i < p->NumInteriors; ++i) {
            const gaiaRingPtr r = p->Interiors + i;
            out.push_back(runOf(4, r->Coords, r->Points, r->DimensionModel));
        }
    }
}

} // namespace detail
} // namespace ky
