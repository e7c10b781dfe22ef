// WKT and WKB parsing for geometry ingest. This adapter is the only code that
// sees SpatiaLite; the layer builder gets plain coordinate runs from it.
#pragma once

#include <cstddef>
#include <vector>

namespace ky {
namespace detail {

// Vertices of one line string or ring inside a parsed geometry: `count`
// vertices of `stride` doubles, x and y first. Valid while the
// ParsedGeometry that produced it lives.
struct CoordinateRun {
    int kind; // GeometryPartEnum value
    const double* coords;
    size_t count;
    size_t stride;
};

// A geometry parsed by SpatiaLite, released when this object dies.
class ParsedGeometry {
public:
    // A null text parses as nothing (valid() is false).
    static ParsedGeometry fromWkt(const char* text);
    // The byte length is taken as unsigned 32-bit, as SpatiaLite reads it.
    static ParsedGeometry fromWkb(const unsigned char* data, size_t size);

    ParsedGeometry(ParsedGeometry&& other) noexcept;
    ParsedGeometry& operator=(ParsedGeometry&&) = delete;
    ParsedGeometry(const ParsedGeometry&) = delete;
    ParsedGeometry& operator=(const ParsedGeometry&) = delete;
    ~ParsedGeometry();

    bool valid() const { return m_geometry != nullptr; }
    // SpatiaLite's class code: 1 point, 2 line string, 3 polygon,
    // 5 multi-line-string, 6 multi-polygon (2-D); others for the rest.
    int classCode() const;
    // The first point; false when there is none.
    bool firstPoint(double& x, double& y) const;
    // min x, min y, max x, max y as computed by the parser.
    void bounds(double out[4]) const;
    // Every line string, in chain order, as kind-2 runs.
    void lineStrings(std::vector<CoordinateRun>& out) const;
    // Every polygon in chain order: its exterior ring (kind 3), then its
    // interior rings (kind 4) in array order.
    void polygonRings(std::vector<CoordinateRun>& out) const;

private:
    explicit ParsedGeometry(void* geometry) : m_geometry(geometry) {}
    void* m_geometry;
};

} // namespace detail
} // namespace ky
