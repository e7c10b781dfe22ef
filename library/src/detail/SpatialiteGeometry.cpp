#include "detail/SpatialiteGeometry.h"

#include <cstdint>

// SpatiaLite's geometry headers use SQLite's types without including them.
#include <sqlite3.h>
#include <spatialite/gaiageo.h>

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

} // namespace

ParsedGeometry ParsedGeometry::fromWkt(const char* text) {
    if (!text) return ParsedGeometry(nullptr);
    return ParsedGeometry(gaiaParseWkt(reinterpret_cast<const unsigned char*>(text), -1));
}

ParsedGeometry ParsedGeometry::fromWkb(const unsigned char* data, size_t size) {
    const unsigned int len = static_cast<unsigned int>(static_cast<std::uint32_t>(size));
    if (!data || len == 0) return ParsedGeometry(nullptr);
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
