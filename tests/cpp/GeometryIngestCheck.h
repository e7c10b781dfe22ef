// Geometry ingest under arbitrary input: WKT text, WKB bytes or vertex arrays
// are set into layers of every geometry type, coordinate format and box
// setting, between two sentinel features; the image is posted, loaded and
// read back.
//
// What must hold whatever the input: the image posts at its announced length
// and loads; every layer keeps its three features in order, and the sentinel
// after the ingested geometry decodes exactly like the one before it (so the
// ingested chunk has the length its counts say); a raw layer keeps the bytes
// as given; and every coordinate format stores the same parts as the 64-bit
// float layer, with coordinates that follow from those by the format's own
// rounding; and the block call (setGeometries) given the same geometry as
// ragged arrays stores the same image byte for byte. Shared by the
// geometry_ingest fuzz target and the normal suites.
#pragma once

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <norldb/norldb.h>

namespace ingestcheck {

// min x, min y, max x, max y of every layer.
const double kExtent[4] = {-1000.0, -500.0, 1000.0, 500.0};

struct LayerSpec {
    ky::GeometryLikeEnum type;
    ky::CoordinateFormatEnum format;
    bool box;
};

inline std::vector<LayerSpec> layerSpecs() {
    std::vector<LayerSpec> specs = {{ky::gtAny, ky::cfF64, false}, {ky::gtNone, ky::cfF64, false}};
    const ky::GeometryLikeEnum types[] = {ky::gtPoint, ky::gtLineString, ky::gtPolygon};
    const ky::CoordinateFormatEnum formats[] = {ky::cfF64, ky::cfF32, ky::cfTx16, ky::cfTx24, ky::cfTx32};
    // Every format without boxes; boxes (16-bit codes whatever the format)
    // with one float and one quantised format. Each layer parses the input
    // again, and SpatiaLite's WKT parser is not cheap.
    for (ky::GeometryLikeEnum t : types) {
        for (ky::CoordinateFormatEnum f : formats) specs.push_back({t, f, false});
        if (t != ky::gtPoint) {
            specs.push_back({t, ky::cfF64, true});
            specs.push_back({t, ky::cfTx16, true});
        }
    }
    return specs;
}

namespace detail {

using namespace ky;

// Everything a decoded geometry delivered to its sink.
struct Decoded : GeometryReturn {
    int begins = 0;
    int ends = 0;
    bool hasBox = false;
    double box[4] = {0, 0, 0, 0};
    std::vector<int> kinds;
    std::vector<int> counts;
    std::vector<point2_t> points;

    bool begin(const double* b) override {
        ++begins;
        hasBox = b != nullptr;
        if (b) std::memcpy(box, b, sizeof box);
        return true;
    }
    void returnGeomrtryPart(GeometryPartEnum kind, point2_t* pts, int count) override {
        kinds.push_back(kind);
        counts.push_back(count);
        points.insert(points.end(), pts, pts + count);
    }
    void end() override { ++ends; }
};

inline bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

inline bool sameDecoded(const Decoded& a, const Decoded& b) {
    if (a.begins != b.begins || a.ends != b.ends || a.hasBox != b.hasBox || a.kinds != b.kinds ||
        a.counts != b.counts || a.points.size() != b.points.size())
        return false;
    for (int i = 0; i < 4; ++i)
        if (!sameBits(a.box[i], b.box[i])) return false;
    for (size_t i = 0; i < a.points.size(); ++i)
        if (!sameBits(a.points[i].x, b.points[i].x) || !sameBits(a.points[i].y, b.points[i].y)) return false;
    return true;
}

const char kRawSentinel[] = "sentinel";

inline void setSentinel(NorlVectorDbLayerBuild* layer, GeometryLikeEnum type) {
    switch (type) {
    case gtAny:
        layer->setGeometry(const_cast<char*>(kRawSentinel), sizeof kRawSentinel - 1, ginRAW);
        break;
    case gtPoint: {
        point2_t p = point2_t::make(12.5, -7.25);
        layer->setGeometry(&p, 1, ginPoint2);
        break;
    }
    case gtLineString: {
        point2_t line[3] = {{-3, -4}, {5, 6}, {7.5, -8.5}};
        layer->setGeometry(line, 3, ginLineString);
        break;
    }
    case gtPolygon: {
        // WKB rather than WKT: SpatiaLite's WKT parser takes megabytes per
        // call, which would dominate the cost of every input.
        std::vector<std::uint8_t> wkb = {1, 3, 0, 0, 0, 2, 0, 0, 0};
        const double rings[2][8] = {{0, 0, 10, 0, 10, 10, 0, 0}, {1, 1, 2, 1, 2, 2, 1, 1}};
        for (const double* ring : rings) {
            const std::uint32_t points = 4;
            wkb.insert(wkb.end(), reinterpret_cast<const std::uint8_t*>(&points),
                       reinterpret_cast<const std::uint8_t*>(&points) + 4);
            wkb.insert(wkb.end(), reinterpret_cast<const std::uint8_t*>(ring),
                       reinterpret_cast<const std::uint8_t*>(ring) + 8 * sizeof(double));
        }
        layer->setGeometry(wkb.data(), wkb.size(), ginWKB);
        break;
    }
    default:
        break;
    }
}

inline double scaleOf(CoordinateFormatEnum f) {
    return f == cfTx16 ? 65535.0 : f == cfTx24 ? 16777215.0 : 4294967295.0;
}

inline std::uint32_t maskOf(CoordinateFormatEnum f) {
    return f == cfTx16 ? 0xFFFFu : f == cfTx24 ? 0xFFFFFFu : 0xFFFFFFFFu;
}

// Whether `got` is what the format stores for the exact coordinate `v` on the
// axis [min, max]: the same double, the nearest float, or a quantised code
// (truncated, saturated, cut to the format's bits) decoded again. The code is
// allowed to differ by one from this computation's, so the check does not
// hinge on the last bit of the division.
inline bool storedAs(double got, double v, double min, double max, CoordinateFormatEnum f) {
    if (f == cfF64) return sameBits(got, v);
    if (f == cfF32) {
        const double expected = static_cast<double>(static_cast<float>(v));
        return sameBits(got, expected) || (std::isnan(got) && std::isnan(expected));
    }
    const double s = scaleOf(f);
    const double q = (v - min) * s / (max - min);
    std::uint32_t code = 0;
    if (q > 0.0) code = q >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(q);
    for (std::int64_t d = -1; d <= 1; ++d) {
        const std::uint32_t c = static_cast<std::uint32_t>(static_cast<std::int64_t>(code) + d) & maskOf(f);
        if (sameBits(got, (max - min) * c / s + min)) return true;
    }
    return false;
}

inline bool insideExtent(const point2_t& p) {
    return p.x >= kExtent[0] && p.x <= kExtent[2] && p.y >= kExtent[1] && p.y <= kExtent[3];
}

// One layer read back: its three features' ids, chunks and geometries.
struct LayerRead {
    int ids[3];
    chunk_data_t chunks[3];
    Decoded geometry[3];
};

inline std::string readLayer(NorlVectorDbLayer* layer, LayerRead& out) {
    if (layer->getFeatureCount() != 3) return "a layer does not hold its three features";
    for (int r = 0; r < 3; ++r) {
        if (!layer->next()) return "the cursor stops before the third feature";
        out.ids[r] = layer->getFieldAsInt(0);
        out.chunks[r] = layer->getGeometryLikeChunk();
        layer->fetchGeometry(&out.geometry[r]);
    }
    if (layer->next()) return "the cursor runs past the third feature";
    if (out.ids[0] != 1 || out.ids[1] != 2 || out.ids[2] != 3) return "feature rows came back out of order";
    return "";
}

// One layer's three features: the sentinels around the ingested geometry
// read back alike, and the ingested one has the shape of its layer's type.
inline std::string checkLayer(const LayerSpec& s, NorlVectorDbLayer* layer, LayerRead& r, const std::uint8_t* raw,
                              size_t n) {
    std::string fault = readLayer(layer, r);
    if (!fault.empty()) return fault;
    if (s.type == gtNone) {
        for (const chunk_data_t& c : r.chunks)
            if (c.pdata || c.size) return "a layer without geometry has a chunk";
        return "";
    }
    if (!r.chunks[0].pdata || !r.chunks[2].pdata) return "a sentinel lost its chunk";
    if (!sameDecoded(r.geometry[0], r.geometry[2]) || r.chunks[0].size != r.chunks[2].size ||
        std::memcmp(r.chunks[0].pdata, r.chunks[2].pdata, r.chunks[0].size) != 0)
        return "the sentinel after the ingested geometry does not read back";
    if (s.type == gtAny) {
        if (r.chunks[1].size != n || (n && std::memcmp(r.chunks[1].pdata, raw, n) != 0))
            return "a raw geometry does not read back as given";
        return "";
    }
    const Decoded& g = r.geometry[1];
    if (g.begins != 1 || g.ends != 1) return "a geometry is not delivered as one begin and one end";
    if (s.type == gtPoint && (g.kinds.size() != 1 || g.kinds[0] != gptPoint2 || g.counts[0] != 1))
        return "a point feature does not decode to one point";
    for (int k : g.kinds) {
        if (s.type == gtLineString && k != gptLineString) return "a line layer stored a part that is no line";
        if (s.type == gtPolygon && k != gptRingExternal && k != gptRingInternal)
            return "a polygon layer stored a part that is no ring";
    }
    if (s.type == gtPolygon && !g.kinds.empty() && g.kinds[0] != gptRingExternal)
        return "a polygon does not begin with its outer ring";
    return "";
}

// The ingested geometry of a layer against the one of its type's cfF64 layer
// without boxes.
inline std::string compareWithReference(const LayerSpec& spec, const Decoded& got, const Decoded& ref) {
    if (got.kinds != ref.kinds || got.counts != ref.counts || got.points.size() != ref.points.size())
        return "a coordinate format stored other parts than the 64-bit float layer";
    bool inside = true;
    for (size_t i = 0; i < got.points.size(); ++i) {
        const point2_t& v = ref.points[i];
        if (!storedAs(got.points[i].x, v.x, kExtent[0], kExtent[2], spec.format) ||
            !storedAs(got.points[i].y, v.y, kExtent[1], kExtent[3], spec.format))
            return "a vertex is not stored as its coordinate format says";
        inside = inside && insideExtent(v);
    }
    const bool boxed = spec.box && spec.type != gtPoint;
    if (got.hasBox != boxed) return "a chunk's box does not follow the layer's box flag";
    // The box is the parser's bounds widened by a quantum: it encloses every
    // line and every outer ring that lies inside the extent (up to the
    // rounding of decoding the codes). Holes are left out: the parser bounds
    // a polygon by its outer ring, and a hole reaching outside it is the
    // input's fault.
    if (boxed && inside) {
        const double slack = 1e-9 * (kExtent[2] - kExtent[0]);
        size_t at = 0;
        for (size_t part = 0; part < got.kinds.size(); at += static_cast<size_t>(got.counts[part]), ++part) {
            if (got.kinds[part] == gptRingInternal) continue;
            for (size_t k = at; k < at + static_cast<size_t>(got.counts[part]); ++k) {
                const point2_t& v = ref.points[k];
                if (!(got.box[0] <= v.x + slack && v.x <= got.box[2] + slack && got.box[1] <= v.y + slack &&
                      v.y <= got.box[3] + slack))
                    return "a chunk's box does not enclose its vertices";
            }
        }
    }
    return "";
}

// Vertex arrays for setGeometryParts from fuzz bytes: a part count, one byte
// of vertex count per part, then the vertices as doubles. Counts are cut to
// the vertices present, so the arrays are exactly as long as they say.
struct PartsInput {
    std::unique_ptr<point2_t[]> points;
    std::unique_ptr<u32[]> lengths;
    u32 partCount = 0;
};

inline PartsInput partsInput(const std::uint8_t* p, size_t n) {
    PartsInput in;
    if (n == 0) return in;
    in.partCount = p[0];
    const size_t header = 1 + std::min<size_t>(in.partCount, n - 1);
    in.partCount = static_cast<u32>(header - 1);
    size_t available = (n - header) / sizeof(point2_t);
    in.lengths.reset(new u32[in.partCount ? in.partCount : 1]);
    size_t total = 0;
    for (u32 k = 0; k < in.partCount; ++k) {
        in.lengths[k] = static_cast<u32>(std::min<size_t>(p[1 + k], available - total));
        total += in.lengths[k];
    }
    in.points.reset(new point2_t[total ? total : 1]);
    if (total) std::memcpy(in.points.get(), p + header, total * sizeof(point2_t));
    return in;
}

// The geometry type an input names: the WKT keyword or the WKB type code
// (point, line string or polygon, their multi forms with the latter two);
// other inputs go to the type `fallback` picks, where they are refused.
inline GeometryLikeEnum namedType(const std::uint8_t* p, size_t n, bool wkb, unsigned fallback) {
    const GeometryLikeEnum types[3] = {gtPoint, gtLineString, gtPolygon};
    if (wkb) {
        if (n < 5) return types[fallback % 3];
        std::uint32_t code;
        std::memcpy(&code, p + 1, 4);
        if (p[0] != 1) code = __builtin_bswap32(code);
        switch (code) {
        case 1:
            return gtPoint;
        case 2:
        case 5:
            return gtLineString;
        case 3:
        case 6:
            return gtPolygon;
        default:
            return types[fallback % 3];
        }
    }
    size_t at = 0;
    while (at < n && (p[at] == ' ' || p[at] == '\t' || p[at] == '\n' || p[at] == '\r')) ++at;
    std::string word;
    while (at < n && std::isalpha(p[at]) && word.size() < 16) word += static_cast<char>(std::toupper(p[at++]));
    if (word == "POINT") return gtPoint;
    if (word == "LINESTRING" || word == "MULTILINESTRING") return gtLineString;
    if (word == "POLYGON" || word == "MULTIPOLYGON") return gtPolygon;
    return types[fallback % 3];
}

// A decoded geometry as little-endian 2-D WKB: a point, a multi-line-string
// or a multi-polygon of the decoded parts (a ring of kind 3 opens a polygon).
inline std::vector<std::uint8_t> wkbOf(GeometryLikeEnum type, const Decoded& g) {
    std::vector<std::uint8_t> out;
    auto put32 = [&out](std::uint32_t v) {
        const std::uint8_t* b = reinterpret_cast<const std::uint8_t*>(&v);
        out.insert(out.end(), b, b + 4);
    };
    auto putPoints = [&out](const point2_t* p, size_t n) {
        const std::uint8_t* b = reinterpret_cast<const std::uint8_t*>(p);
        out.insert(out.end(), b, b + n * sizeof(point2_t));
    };
    out.push_back(1);
    if (type == gtPoint) {
        put32(1);
        putPoints(g.points.data(), 1);
        return out;
    }
    std::vector<size_t> first(g.counts.size());
    for (size_t i = 0, at = 0; i < g.counts.size(); at += static_cast<size_t>(g.counts[i]), ++i) first[i] = at;
    if (type == gtLineString) {
        put32(5);
        put32(static_cast<std::uint32_t>(g.counts.size()));
        for (size_t i = 0; i < g.counts.size(); ++i) {
            out.push_back(1);
            put32(2);
            put32(static_cast<std::uint32_t>(g.counts[i]));
            putPoints(g.points.data() + first[i], static_cast<size_t>(g.counts[i]));
        }
        return out;
    }
    std::vector<std::vector<size_t>> polygons;
    for (size_t i = 0; i < g.kinds.size(); ++i) {
        if (g.kinds[i] == gptRingExternal || polygons.empty()) polygons.emplace_back();
        polygons.back().push_back(i);
    }
    put32(6);
    put32(static_cast<std::uint32_t>(polygons.size()));
    for (const std::vector<size_t>& rings : polygons) {
        out.push_back(1);
        put32(3);
        put32(static_cast<std::uint32_t>(rings.size()));
        for (size_t i : rings) {
            put32(static_cast<std::uint32_t>(g.counts[i]));
            putPoints(g.points.data() + first[i], static_cast<size_t>(g.counts[i]));
        }
    }
    return out;
}

// Sets a decoded geometry through the direct calls: a point, the parts of
// line strings, or one polygon's rings; several polygons only fit WKB.
inline void setDecoded(NorlVectorDbLayerBuild* layer, GeometryLikeEnum type, const Decoded& g,
                       const std::vector<std::uint8_t>& wkb) {
    if (g.begins == 0 || g.kinds.empty()) return;
    if (type == gtPoint) {
        point2_t p = g.points[0];
        layer->setGeometry(&p, 1, ginPoint2);
        return;
    }
    size_t outer = 0;
    for (int k : g.kinds) outer += k == gptRingExternal;
    if (type == gtPolygon && outer != 1) {
        layer->setGeometry(const_cast<std::uint8_t*>(wkb.data()), wkb.size(), ginWKB);
        return;
    }
    std::vector<u32> lengths(g.counts.begin(), g.counts.end());
    layer->setGeometryParts(g.points.data(), lengths.data(), static_cast<u32>(lengths.size()));
}

// The ingested geometry as the ragged arrays of setGeometries, one row:
// what the per-feature calls were given, in the layout the block call reads.
struct RowArrays {
    GeometryLikeEnum type = gtNone; // gtNone: the block call has nothing to set
    std::vector<point2_t> coords;
    std::vector<std::int64_t> parts = {0}, polygons = {0}, rows = {0};

    void addPart(const point2_t* p, size_t n) {
        coords.insert(coords.end(), p, p + n);
        parts.push_back(static_cast<std::int64_t>(coords.size()));
    }
    GeometryArraysView view() const {
        GeometryArraysView v;
        v.coords = coords.data();
        v.coordCount = coords.size();
        v.partOffsets = parts.data();
        v.partCount = parts.size() - 1;
        v.polygonOffsets = polygons.data();
        v.polygonCount = polygons.size() - 1;
        v.geometryOffsets = rows.data();
        return v;
    }
};

// Vertex arrays as setGeometryParts reads them in a layer of `type`: line
// strings, or one polygon's rings. A point layer gets them as line strings,
// which it refuses as the parts call does.
inline RowArrays rowOfParts(GeometryLikeEnum type, const PartsInput& in) {
    RowArrays r;
    r.type = type == gtPolygon ? gtPolygon : gtLineString;
    size_t at = 0;
    for (u32 k = 0; k < in.partCount; at += in.lengths[k], ++k) r.addPart(in.points.get() + at, in.lengths[k]);
    if (r.type == gtPolygon && in.partCount) r.polygons.push_back(static_cast<std::int64_t>(in.partCount));
    r.rows.push_back(r.type == gtPolygon ? static_cast<std::int64_t>(r.polygons.size() - 1)
                                         : static_cast<std::int64_t>(in.partCount));
    return r;
}

// A decoded geometry as setDecoded sets it: a point, line strings, or
// polygons that each begin at an outer ring.
inline RowArrays rowOfDecoded(GeometryLikeEnum type, const Decoded& g) {
    RowArrays r;
    r.type = type;
    if (type == gtPoint) {
        if (g.kinds.empty())
            r.type = gtNone; // nothing was set
        else
            r.coords.push_back(g.points[0]);
        return r;
    }
    size_t at = 0;
    for (size_t i = 0; i < g.kinds.size(); at += static_cast<size_t>(g.counts[i]), ++i) {
        if (type == gtPolygon && (g.kinds[i] == gptRingExternal || i == 0) && i > 0)
            r.polygons.push_back(static_cast<std::int64_t>(r.parts.size() - 1));
        r.addPart(g.points.data() + at, static_cast<size_t>(g.counts[i]));
    }
    if (type == gtPolygon && !g.kinds.empty()) r.polygons.push_back(static_cast<std::int64_t>(r.parts.size() - 1));
    r.rows.push_back(type == gtPolygon ? static_cast<std::int64_t>(r.polygons.size() - 1)
                                       : static_cast<std::int64_t>(r.parts.size() - 1));
    return r;
}

} // namespace detail

// Returns "" when every check held for the input, else the first fault. The
// first byte selects the form: odd for WKB bytes, 2 modulo 4 for vertex arrays
// given to setGeometryParts, otherwise WKT text.
//
// SpatiaLite parses a text or WKB input once, in one layer (64-bit floats, no
// boxes) of the type the input names; the other layers get the parts that
// layer decodes through the direct calls, and that layer's chunk must equal
// the one the direct calls store in its twin.
inline std::string run(const std::uint8_t* data, size_t size) {
    using namespace ky;
    using namespace detail;
    if (size == 0) return "";
    const bool wkb = (data[0] & 1) != 0;
    const bool parts = (data[0] & 3) == 2;
    const size_t n = size - 1;
    // Exact-size copies, so the sanitizers see any read past the input.
    std::unique_ptr<std::uint8_t[]> bytes(new std::uint8_t[n ? n : 1]);
    if (n) std::memcpy(bytes.get(), data + 1, n);
    const std::string text(reinterpret_cast<const char*>(data + 1), n);
    const PartsInput arrays = parts ? partsInput(bytes.get(), n) : PartsInput();

    // The parse: one layer, read back.
    const GeometryLikeEnum parsedType = namedType(bytes.get(), n, wkb, data[0] >> 2);
    Decoded parsed;
    std::vector<std::uint8_t> parsedWkb;
    NorlVectorDbBuild parser;
    if (!parts) {
        parser.setExtent(kExtent[0], kExtent[1], kExtent[2], kExtent[3]);
        NorlVectorDbLayerBuild* layer = parser.createLayerBegin("parsed");
        layer->setGeometryType(parsedType, cfF64, false);
        layer->addFeatureBegin();
        if (wkb)
            layer->setGeometry(bytes.get(), n, ginWKB);
        else
            layer->setGeometry(const_cast<char*>(text.c_str()), text.size(), ginWKT);
        layer->addFeatureEnd();
        MemoryStream stream;
        parser.post(&stream);
        const chunk_data_t image = stream.data();
        if (image.size != parser.byteLength()) return "a parsed geometry does not post at its length";
        std::unique_ptr<NorlVectorDb> db(NorlVectorDb::load(image.pdata, image.size));
        if (!db || !db->getLayer(0)->next()) return "a parsed geometry is rejected by the reader";
        db->getLayer(0)->fetchGeometry(&parsed);
        if (parsedType == gtPoint && parsed.points.size() == 1 && std::isnan(parsed.points[0].x) &&
            std::isnan(parsed.points[0].y))
            parsed = Decoded(); // the empty point: nothing was stored
        if (!parsed.kinds.empty()) parsedWkb = wkbOf(parsedType, parsed);
    }

    // The same layers twice: the ingested geometry set per feature, and set
    // afterwards through the block call from the same arrays, which must
    // store the same chunks (the raw layer takes its bytes in both).
    const std::vector<LayerSpec> specs = layerSpecs();
    NorlVectorDbBuild build, blocks;
    for (NorlVectorDbBuild* b : {&build, &blocks}) {
        const bool perFeature = b == &build;
        b->setExtent(kExtent[0], kExtent[1], kExtent[2], kExtent[3]);
        for (size_t i = 0; i < specs.size(); ++i) {
            const LayerSpec& s = specs[i];
            // Set on the layer itself: the builder's setter would change the
            // layers still open as well.
            NorlVectorDbLayerBuild* layer = b->createLayerBegin(("layer" + std::to_string(i)).c_str());
            layer->setGeometryType(s.type, s.format, s.box);
            layer->addField("id", ftU16);
            for (int id = 1; id <= 3; ++id) {
                layer->addFeatureBegin();
                layer->setField(0, id);
                if (id != 2) {
                    setSentinel(layer, s.type);
                } else if (s.type == gtAny) {
                    layer->setGeometry(n ? bytes.get() : nullptr, n, ginRAW);
                } else if (!perFeature) {
                } else if (parts) {
                    layer->setGeometryParts(arrays.points.get(), arrays.lengths.get(), arrays.partCount);
                } else if (s.type == parsedType) {
                    setDecoded(layer, s.type, parsed, parsedWkb);
                }
                layer->addFeatureEnd();
            }
            if (perFeature || s.type == gtAny || s.type == gtNone || (!parts && s.type != parsedType)) continue;
            const RowArrays row = parts ? rowOfParts(s.type, arrays) : rowOfDecoded(s.type, parsed);
            if (row.type != gtNone) layer->setGeometries(1, 1, row.type, row.view());
        }
    }

    const size_t length = build.byteLength();
    std::unique_ptr<std::uint8_t[]> image(new std::uint8_t[length]);
    if (build.postToBuffer(image.get(), length) != length) return "a built image does not post at its length";
    if (blocks.byteLength() != length) return "the block call stores chunks of other lengths";
    std::unique_ptr<std::uint8_t[]> blockImage(new std::uint8_t[length]);
    if (blocks.postToBuffer(blockImage.get(), length) != length ||
        std::memcmp(blockImage.get(), image.get(), length) != 0)
        return "the block call stores other chunks than the per-feature calls";
    std::unique_ptr<NorlVectorDb> db(NorlVectorDb::load(image.get(), length));
    if (!db) return "a built image is rejected by the reader";
    if (db->getLayerCount() != specs.size()) return "a built image lost layers";

    std::vector<LayerRead> reads(specs.size());
    for (size_t i = 0; i < specs.size(); ++i) {
        const LayerSpec& s = specs[i];
        LayerRead& r = reads[i];
        std::string fault = checkLayer(s, db->getLayer(static_cast<u32>(i)), r, bytes.get(), n);
        if (!fault.empty()) return fault + " (layer " + std::to_string(i) + ")";
    }
    for (size_t i = 0; i < specs.size(); ++i) {
        const LayerSpec& s = specs[i];
        if (s.type != gtPoint && s.type != gtLineString && s.type != gtPolygon) continue;
        size_t ref = 0;
        while (!(specs[ref].type == s.type && specs[ref].format == cfF64 && !specs[ref].box)) ++ref;
        std::string fault = compareWithReference(s, reads[i].geometry[1], reads[ref].geometry[1]);
        if (!fault.empty()) return fault + " (layer " + std::to_string(i) + ")";
        // The parsing layer's twin stored, through the direct calls, what
        // the parse stored.
        if (!parts && i == ref && s.type == parsedType) {
            const Decoded& twin = reads[i].geometry[1];
            if (parsed.kinds.empty() ? !twin.kinds.empty() && twin.kinds[0] != gptPoint2 : !sameDecoded(twin, parsed))
                return "the direct calls store another geometry than the parse (layer " + std::to_string(i) + ")";
        }
    }
    // The whole-image walk (handles, cookies, in-place writes) is the
    // load_and_read target's; here every layer was read back above.
    return "";
}

} // namespace ingestcheck
