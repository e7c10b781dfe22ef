// Layer builder costs that the whole-image benchmarks do not separate.
//
//   BM_LineIngest     200,000 line strings of 20 vertices through setGeometry
//                     as ginLineString, WKB and WKT, and through
//                     setGeometryParts (vertices per second), so the cost of
//                     SpatiaLite's parsers shows against the plain arrays; in
//                     cfF32 and cfTx24.
//   BM_PointFeature   one full point feature (begin, point, u32, ftU16n,
//                     string, end), 1,000,000 of them.
//   BM_StringLookup   the string field alone: 1,000,000 texts from a pool of
//                     5,000 names looked up in the layer's string table. Its
//                     time per item over BM_PointFeature's is the share the
//                     lookup takes of building a point feature.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <norldb/NorlVectorDbLayerBuild.h>

namespace {

// BM_LineIngest's argument for setGeometryParts (the others are
// GeometryLikeFormat values).
const int kPartsInput = 100;

// Each line string has kLineVertices vertices, so one pass of BM_LineIngest feeds 200,000 × 20 =
// 4,000,000 vertices, the item count it reports.
const int kLines = 200000;
const int kLineVertices = 20;
const int kPoints = 1000000;
const int kNames = 5000;

// The same lines in three input forms. vertices holds them back to back (line i starts at i ×
// kLineVertices), and wkb and wkt hold one encoded copy per line.
struct LineInput {
    std::vector<ky::point2_t> vertices;
    std::vector<std::vector<unsigned char>> wkb;
    std::vector<std::string> wkt;
};

// Built on the first call and kept in a function-local static, so the encoding runs once and
// outside any timed loop. A 32-bit linear congruential step drives it, and next() divides the top
// 24 bits of the seed by 2^24, which gives a value in [0, 1).
const LineInput& lines() {
    static const LineInput in = [] {
        LineInput d;
        d.vertices.resize(static_cast<size_t>(kLines) * kLineVertices);
        std::uint32_t seed = 12345;
        auto next = [&seed] {
            seed = seed * 1664525u + 1013904223u;
            return (seed >> 8) / 16777216.0;
        };
        for (int i = 0; i < kLines; ++i) {
            const double x = next() * 350.0 - 175.0, y = next() * 170.0 - 85.0;
            ky::point2_t* v = &d.vertices[static_cast<size_t>(i) * kLineVertices];
            // WKB layout: 1 byte-order byte, a 4-byte type, a 4-byte vertex count, then 16 bytes
            // per vertex. With 20 vertices that is 9 + 320 = 329 bytes. The byte-order byte 1
            // marks little-endian, and type 2 is LineString in WKB.
            std::vector<unsigned char> wkb(9 + 16 * kLineVertices);
            wkb[0] = 1;
            const std::uint32_t head[2] = {2, kLineVertices};
            std::memcpy(&wkb[1], head, 8);
            std::string wkt = "LINESTRING(";
            char text[64];
            for (int k = 0; k < kLineVertices; ++k) {
                v[k] = ky::point2_t::make(x + 0.0123456 * k, y + 0.0065432 * (k % 3));
                // Vertex k's 16 bytes go to offset 9 + 16 × k, right after the header, so the WKB
                // holds the same coordinates as the plain array.
                std::memcpy(&wkb[9 + 16 * k], &v[k], 16);
                // Seven decimals per coordinate, and a comma before every vertex but the first,
                // e.g. "LINESTRING(1.2345678 2.3456789,1.2469134 ...)". The 64-byte buffer holds
                // one vertex pair at these magnitudes.
                std::snprintf(text, sizeof text, "%s%.7f %.7f", k ? "," : "", v[k].x, v[k].y);
                wkt += text;
            }
            d.wkb.push_back(std::move(wkb));
            d.wkt.push_back(wkt + ")");
        }
        return d;
    }();
    return in;
}

// A standalone layer builder (no parent database) for lines, with the extent set to the whole
// lon/lat range. Each call gives a fresh, empty layer.
std::unique_ptr<ky::NorlVectorDbLayerBuild> lineLayer(ky::CoordinateFormatEnum format) {
    std::unique_ptr<ky::NorlVectorDbLayerBuild> layer(new ky::NorlVectorDbLayerBuild(nullptr, "lines"));
    layer->setGeometryType(ky::gtLineString, format, true);
    layer->setExtent(-180, -90, 180, 90);
    return layer;
}

// range(0) picks the input form (a GeometryLikeFormat value or kPartsInput), and range(1) picks
// cfF32 (0) or cfTx24 (1). A new layer is made inside every iteration, so its construction is
// timed along with the 200,000 features.
void BM_LineIngest(benchmark::State& state) {
    const int input = static_cast<int>(state.range(0));
    const ky::u32 length = kLineVertices;
    const ky::CoordinateFormatEnum format = state.range(1) ? ky::cfTx24 : ky::cfF32;
    const LineInput& in = lines();
    for (auto _ : state) {
        auto layer = lineLayer(format);
        for (int i = 0; i < kLines; ++i) {
            layer->addFeatureBegin();
            // The default branch handles ginLineString, the plain vertex array. The other three
            // cases pass WKT text, WKB bytes, or the vertex array as one part.
            switch (input) {
            case ky::ginWKT:
                layer->setGeometry(const_cast<char*>(in.wkt[i].c_str()), in.wkt[i].size(), ky::ginWKT);
                break;
            case ky::ginWKB:
                layer->setGeometry(const_cast<unsigned char*>(in.wkb[i].data()), in.wkb[i].size(), ky::ginWKB);
                break;
            // kPartsInput is kept outside the GeometryLikeFormat values so this case cannot
            // collide with ginWKT, ginWKB or ginLineString.
            case kPartsInput:
                // One part whose length is the whole line, so setGeometryParts receives exactly
                // the vertices the ginLineString case passes.
                layer->setGeometryParts(&in.vertices[static_cast<size_t>(i) * kLineVertices], &length, 1);
                break;
            default:
                layer->setGeometry(const_cast<ky::point2_t*>(&in.vertices[static_cast<size_t>(i) * kLineVertices]),
                                   kLineVertices, ky::ginLineString);
                break;
            }
            layer->addFeatureEnd();
        }
        // Reading byteLength() keeps the built layer observable, so the ingest loop is not
        // optimised away.
        benchmark::DoNotOptimize(layer->byteLength());
    }
    // Items are vertices, not features: for example 3 iterations × 200,000 × 20 = 12,000,000
    // items.
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kLines) * kLineVertices);
    // The label table is indexed by the input value itself. Entries 0 and 3 are empty, and the
    // parts case takes its label without the table, so only the values ingestArgs registers index
    // it.
    static const char* inputs[] = {"", "WKT", "WKB", "", "ginLineString"};
    state.SetLabel(std::string(input == kPartsInput ? "parts" : inputs[input]) +
                   (format == ky::cfF32 ? " cfF32" : " cfTx24"));
}

// The name pool and, for each of the 1,000,000 points, the pool index of its name.
struct PointInput {
    std::vector<std::string> names;
    std::vector<int> nameOf;
};

// Names are "street name " followed by i × 7919 mod 100003. Each point's name index is (seed >> 8)
// mod 5000 from a 32-bit LCG seeded with 777, so it lies in 0..4999 and repeats identically on
// every run.
const PointInput& points() {
    static const PointInput in = [] {
        PointInput d;
        for (int i = 0; i < kNames; ++i) d.names.push_back("street name " + std::to_string(i * 7919 % 100003));
        std::uint32_t seed = 777;
        for (int i = 0; i < kPoints; ++i) {
            seed = seed * 1664525u + 1013904223u;
            d.nameOf.push_back(static_cast<int>((seed >> 8) % kNames));
        }
        return d;
    }();
    return in;
}

// Fields are added as id, height and name, so setField's indices 0, 1 and 2 refer to them in that
// order. Heights are ftU16n over 0..1000.
std::unique_ptr<ky::NorlVectorDbLayerBuild> pointLayer() {
    std::unique_ptr<ky::NorlVectorDbLayerBuild> layer(new ky::NorlVectorDbLayerBuild(nullptr, "points"));
    layer->setGeometryType(ky::gtPoint, ky::cfTx24);
    layer->setExtent(-180, -90, 180, 90);
    layer->addField("id", ky::ftU32);
    layer->addField("height", ky::ftU16n, 0.0, 1000.0);
    layer->addField("name", ky::ftSTR);
    return layer;
}

// Coordinates come from the loop index: i = 500 gives (500 mod 360 − 180, 500 mod 180 − 90) =
// (−40, 50). Heights (i mod 1000) stay within the field's 0..1000 range.
void BM_PointFeature(benchmark::State& state) {
    const PointInput& in = points();
    for (auto _ : state) {
        auto layer = pointLayer();
        for (int i = 0; i < kPoints; ++i) {
            ky::point2_t p = ky::point2_t::make(i % 360 - 180.0, i % 180 - 90.0);
            layer->addFeatureBegin();
            layer->setGeometry(&p, 0, ky::ginPoint2);
            layer->setField(0u, i);
            layer->setField(1u, (i % 1000) * 1.0);
            layer->setField(2u, in.names[in.nameOf[i]].c_str());
            layer->addFeatureEnd();
        }
        benchmark::DoNotOptimize(layer->byteLength());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kPoints));
}

// Only one feature is begun, and field 2 is set 1,000,000 times on it without addFeatureEnd. The
// timed work is therefore layer creation plus one string lookup per text.
void BM_StringLookup(benchmark::State& state) {
    const PointInput& in = points();
    for (auto _ : state) {
        auto layer = pointLayer();
        layer->addFeatureBegin();
        for (int i = 0; i < kPoints; ++i) layer->setField(2u, in.names[in.nameOf[i]].c_str());
        benchmark::DoNotOptimize(layer->byteLength());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kPoints));
}

// Four input forms × two formats give 8 runs, with format 0 meaning cfF32 and 1 meaning cfTx24 in
// BM_LineIngest.
void ingestArgs(benchmark::internal::Benchmark* b) {
    for (int input :
         {static_cast<int>(ky::ginLineString), kPartsInput, static_cast<int>(ky::ginWKB), static_cast<int>(ky::ginWKT)})
        for (int format = 0; format < 2; ++format) b->Args({input, format});
}

// Fixed iteration counts bound the run time of these multi-second passes.
BENCHMARK(BM_LineIngest)->Apply(ingestArgs)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PointFeature)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_StringLookup)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

BENCHMARK_MAIN();
