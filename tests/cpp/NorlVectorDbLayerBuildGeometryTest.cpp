// Layer builder: geometry ingest (WKT, WKB, points, point sequences, raw
// chunks), the per-feature box and the chunk kept for every feature.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include <norldb/norldb.h>

#include "FuzzRegressions.h"
#include "GeometryIngestCheck.h"
#include "NorlVectorDbLayerBuildTestSupport.h"

using namespace ky;
using namespace layertest;

namespace {

// Bundles a build with one layer named "g". The default extent 0..65535 makes one coordinate unit
// one code in cfTx16, so the quantised bytes in the tests can be read as plain integers. The layer
// pointer comes from createLayerBegin and is not deleted here.
struct GeometryLayer {
    NorlVectorDbBuild build;
    NorlVectorDbLayerBuild* layer;
    GeometryLayer(GeometryLikeEnum type, CoordinateFormatEnum format, bool boxes = false, double minX = 0,
                  double minY = 0, double maxX = 65535, double maxY = 65535) {
        // The type, format and box flag, and then the extent, are set on the build before the
        // layer is begun.
        build.setGeometryType(type, format, boxes);
        build.setExtent(minX, minY, maxX, maxY);
        layer = build.createLayerBegin("g");
    }
    // Adds one feature with the given geometry input.
    void add(const void* data, size_t size, GeometryLikeFormat format) {
        layer->addFeatureBegin();
        // setGeometry takes a non-const pointer, so the const inputs of the tests are cast for the
        // call.
        layer->setGeometry(const_cast<void*>(data), size, format);
        layer->addFeatureEnd();
    }
    // A null text is passed with size 0, so strlen never sees it; the null case itself is
    // exercised by the rejection test.
    void addWkt(const char* text) { add(text, text ? std::strlen(text) : 0, ginWKT); }
    // Each call posts the whole build again, so features added after one call show up in the next;
    // the geometry section is taken from the posted image through the support header's block view.
    Bytes geometry() {
        Bytes image = post(build);
        return block(image).geometryBytes();
    }
};

// Captures what a call prints.
template <typename F>
std::string printed(F f) {
    // Only stdout is captured, so the expected messages below are the library's stdout output; an
    // empty string means the call printed nothing there.
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
}

// Starts a WKB geometry: byte order 1 (little-endian in the WKB standard), then the 4-byte type
// copied in host order, which matches only on a little-endian host. Type codes used here: 1 point,
// 2 line string, 3 polygon, 5 multi-line-string.
void putWkbHead(Bytes& out, std::uint32_t type) {
    out.push_back(1);
    const std::size_t at = out.size();
    out.resize(at + 4);
    std::memcpy(&out[at], &type, 4);
}

// Appends the host-order bytes of v, used for WKB counts and coordinates and for building expected
// bytes.
template <typename T>
void putRaw(Bytes& out, T v) {
    const std::size_t at = out.size();
    out.resize(at + sizeof v);
    std::memcpy(&out[at], &v, sizeof v);
}

// The per-type messages a layer prints when it refuses a geometry; the tests compare whole
// captured outputs against them.
const std::string kPointError = "NorlDb WARNING:write geometry error,type=point!\n";
const std::string kLineError = "NorlDb WARNING:write geometry error,type=linestring!\n";
const std::string kPolygonError = "NorlDb WARNING:write geometry error,type=polygon!\n";

} // namespace

// Single points in each coordinate format, with boxes on: the expected bytes hold only the two
// coordinates, so a point chunk carries no box. Worked values: cfTx16 over 0..65535 truncates
// 1000.7 to 1000 (E8 03) and 2.2 to 2; cfTx24 over 0..1 maps x=1 to the top code FFFFFF and y=0 to
// 0; cfTx32 maps 0.5 to 2147483647.5, truncated to 7FFFFFFF; cfTx16 over 0..100 maps 100 to 65535
// and -5, below the extent, to 0.
TEST(NorlVectorDbLayerBuildGeometryTest, PointsInEveryFormat) {
    struct Case {
        CoordinateFormatEnum format;
        double extent[4];
        point2_t point;
        Bytes stored;
    };
    // The float formats store the coordinates unquantised; the expected bytes are their host
    // representation, copied field by field.
    Bytes f32(8), f64(16);
    const float xf = 1.25f, yf = -3.5f;
    std::memcpy(&f32[0], &xf, 4);
    std::memcpy(&f32[4], &yf, 4);
    const double xd = 1.25, yd = -3.5;
    std::memcpy(&f64[0], &xd, 8);
    std::memcpy(&f64[8], &yd, 8);
    const Case cases[] = {
        {cfTx16, {0, 0, 65535, 65535}, {1000.7, 2.2}, bytesOf({0xE8, 0x03, 0x02, 0x00})},
        {cfTx24, {0, 0, 1, 1}, {1, 0}, bytesOf({0xFF, 0xFF, 0xFF, 0, 0, 0})},
        {cfTx32, {0, 0, 1, 1}, {0, 0.5}, bytesOf({0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x7F})},
        {cfTx16, {0, 0, 100, 100}, {100, -5}, bytesOf({0xFF, 0xFF, 0, 0})},
        {cfF32, {0, 0, 1, 1}, {1.25, -3.5}, f32},
        {cfF64, {0, 0, 1, 1}, {1.25, -3.5}, f64},
    };
    for (const Case& c : cases) {
        GeometryLayer g(gtPoint, c.format, true, c.extent[0], c.extent[1], c.extent[2], c.extent[3]);
        // A single point ignores the size argument, so 0 is passed.
        g.add(&c.point, 0, ginPoint2);
        EXPECT_EQ(g.geometry(), c.stored) << c.format;
    }
}

// A WKT point and a WKB point land in the same layer as two 16-byte cfF64 chunks, back to back,
// with no box or count in front of either.
TEST(NorlVectorDbLayerBuildGeometryTest, PointsFromWktAndWkb) {
    GeometryLayer g(gtPoint, cfF64);
    g.addWkt("POINT(3 4)");
    Bytes wkb;
    // Hand-built WKB point: the header followed by the x and y doubles.
    putWkbHead(wkb, 1);
    putRaw(wkb, 5.0);
    putRaw(wkb, 6.0);
    g.add(wkb.data(), wkb.size(), ginWKB);
    const Bytes geometry = g.geometry();
    ASSERT_EQ(geometry.size(), 32u);
    EXPECT_EQ(le<double>(geometry, 0), 3.0);
    EXPECT_EQ(le<double>(geometry, 8), 4.0);
    EXPECT_EQ(le<double>(geometry, 16), 5.0);
    EXPECT_EQ(le<double>(geometry, 24), 6.0);
}

// Each case gives a layer input it cannot store, whether the wrong shape, a third dimension,
// unparsable text or null data, and expects exactly the message of the layer's type, not of the
// input's.
TEST(NorlVectorDbLayerBuildGeometryTest, RejectedInputsPrintTheirTypesError) {
    struct Case {
        GeometryLikeEnum type;
        GeometryLikeFormat format;
        const char* text;
        std::string message;
    };
    static const point2_t pts[2] = {{0, 0}, {1, 1}};
    const Case cases[] = {
        {gtPoint, ginWKT, "MULTIPOINT(1 2, 3 4)", kPointError},
        {gtPoint, ginWKT, "POINT Z(1 2 3)", kPointError},
        {gtPoint, ginWKT, "not wkt at all", kPointError},
        {gtPoint, ginWKT, nullptr, kPointError},
        {gtPoint, ginLineString, nullptr, kPointError},
        {gtLineString, ginWKT, "POLYGON((0 0,1 0,1 1,0 0))", kLineError},
        {gtLineString, ginPoint2, nullptr, kLineError},
        {gtPolygon, ginWKT, "LINESTRING(0 0,1 1)", kPolygonError},
        {gtPolygon, ginLineString, nullptr, kPolygonError},
        {gtPolygon, ginWKB, nullptr, kPolygonError},
    };
    for (const Case& c : cases) {
        GeometryLayer g(c.type, cfF64);
        // Line-string inputs get two real points, so their refusal comes from the shape mismatch
        // and not from null data; every other case without text passes null.
        const void* data = c.text ? static_cast<const void*>(c.text) : (c.format == ginLineString ? pts : nullptr);
        // Size 2 is passed in every case; for the text inputs it is not the text's length.
        const std::string out = printed([&] { g.add(data, 2, c.format); });
        EXPECT_EQ(out, c.message) << (c.text ? c.text : "(null)");
    }
}

// Line-string chunk layout without boxes: u16 part count, then per part a kind byte and a u16
// vertex count, then the vertices. For 3 cfF64 vertices that is 2 + 1 + 2 + 3 * 16 = 53 bytes,
// with the first coordinate at offset 5.
TEST(NorlVectorDbLayerBuildGeometryTest, LineStringChunks) {
    const point2_t pts[3] = {{1, 2}, {3, 4}, {5, 6}};
    {
        GeometryLayer g(gtLineString, cfF64);
        g.add(pts, 3, ginLineString);
        const Bytes geometry = g.geometry();
        ASSERT_EQ(geometry.size(), 53u);
        EXPECT_EQ(le<std::uint16_t>(geometry, 0), 1);
        EXPECT_EQ(geometry[2], gptLineString);
        EXPECT_EQ(le<std::uint16_t>(geometry, 3), 3);
        for (int i = 0; i < 6; ++i) EXPECT_EQ(le<double>(geometry, 5 + 8 * i), 1.0 + i);
    }
    {
        // With boxes on, four u16 box codes (8 bytes) come first, which moves the part count to
        // offset 8 and makes 61 bytes.
        GeometryLayer g(gtLineString, cfF64, true);
        g.add(pts, 3, ginLineString);
        const Bytes geometry = g.geometry();
        ASSERT_EQ(geometry.size(), 61u);
        EXPECT_EQ(le<std::uint16_t>(geometry, 8), 1);
    }
}

// Worked example for the box codes: min y is 50 widened by one quantum, (50 - 100/65535) * 65535 /
// 100 = 32766.5, truncated to 32766. min x at 0 widened below the extent stays at code 0, and both
// maxima at 100, widened above it, stay at 65535. The vertices themselves are not widened: x = 100
// is the full 32-bit code.
TEST(NorlVectorDbLayerBuildGeometryTest, BoxesWidenByOneQuantumAndStayOnTheGrid) {
    // Extent 0..100 on both axes: one quantum is 100/65535.
    const point2_t pts[2] = {{0, 50}, {100, 100}};
    GeometryLayer g(gtLineString, cfTx32, true, 0, 0, 100, 100);
    g.add(pts, 2, ginLineString);
    g.addWkt("LINESTRING(25 25, 50 50)");
    const Bytes geometry = g.geometry();
    EXPECT_EQ(le<std::uint16_t>(geometry, 0), 0);     // min x on the extent's minimum
    EXPECT_EQ(le<std::uint16_t>(geometry, 2), 32766); // one quantum below 50, truncated
    EXPECT_EQ(le<std::uint16_t>(geometry, 4), 65535); // limited to the top code
    EXPECT_EQ(le<std::uint16_t>(geometry, 6), 65535);
    // The first feature's vertices start after the 8-byte box, the u16 count, the kind byte and
    // the u16 vertex count, at offset 13; with 8 bytes per cfTx32 vertex the second x is at 21.
    EXPECT_EQ(le<std::uint32_t>(geometry, 13), 0u);          // first vertex x
    EXPECT_EQ(le<std::uint32_t>(geometry, 21), 0xFFFFFFFFu); // second vertex x on the maximum
    // The second feature starts after the first chunk: 8 box + 2 count + 3 part head + 2 vertices
    // * 8 bytes = 29.
    const size_t second = 8 + 2 + 3 + 16;
    const std::uint16_t lo = le<std::uint16_t>(geometry, second);
    const std::uint16_t hi = le<std::uint16_t>(geometry, second + 4);
    // Decoding the box codes back to coordinates must stay outside the vertices: 25 widened and
    // truncated gives 16382, i.e. about 24.998.
    EXPECT_LT(lo * 100.0 / 65535, 25.0);
    EXPECT_GT(hi * 100.0 / 65535, 50.0);
}

// Polygon rings use the line-string layout with ring kinds. On the 1-unit grid each cfTx16 vertex
// is 4 bytes, so the outer ring takes 3 + 20 bytes, the hole's kind byte lands at 2 + 23 = 25, its
// count at 26 and its first vertex at 28; 44 bytes in all.
TEST(NorlVectorDbLayerBuildGeometryTest, PolygonChunksFromWktAndWkb) {
    GeometryLayer g(gtPolygon, cfTx16);
    g.addWkt("POLYGON((0 0,10 0,10 10,0 10,0 0),(2 2,3 2,3 3,2 2))");
    Bytes geometry = g.geometry();
    ASSERT_EQ(geometry.size(), 44u);
    EXPECT_EQ(le<std::uint16_t>(geometry, 0), 2);
    EXPECT_EQ(geometry[2], gptRingExternal);
    EXPECT_EQ(le<std::uint16_t>(geometry, 3), 5);
    EXPECT_EQ(geometry[25], gptRingInternal);
    EXPECT_EQ(le<std::uint16_t>(geometry, 26), 4);
    EXPECT_EQ(le<std::uint16_t>(geometry, 28), 2); // (2, 2) on a 1-unit grid
    EXPECT_EQ(le<std::uint16_t>(geometry, 30), 2);

    // A multi-polygon flattens into rings of one chunk: each polygon's outer ring is kept as an
    // external ring. The second kind byte follows 3 header bytes and 4 cfF32 vertices of 8 bytes
    // each.
    GeometryLayer m(gtPolygon, cfF32);
    m.addWkt("MULTIPOLYGON(((0 0,1 0,1 1,0 0)),((5 5,6 5,6 6,5 5)))");
    geometry = m.geometry();
    EXPECT_EQ(le<std::uint16_t>(geometry, 0), 2);
    EXPECT_EQ(geometry[2], gptRingExternal);
    EXPECT_EQ(geometry[2 + 3 + 4 * 8], gptRingExternal);

    // The same polygon as WKB: one ring of four vertices.
    Bytes wkb;
    // WKB polygon: type 3, ring count 1, vertex count 4, then eight doubles. The chunk is 2 + 3 +
    // 4 * 16 bytes, and offset 5 + 16 is the second vertex's x, which is 1.0.
    putWkbHead(wkb, 3);
    putRaw<std::uint32_t>(wkb, 1);
    putRaw<std::uint32_t>(wkb, 4);
    const double ring[8] = {0, 0, 1, 0, 1, 1, 0, 0};
    for (double v : ring) putRaw(wkb, v);
    GeometryLayer w(gtPolygon, cfF64);
    w.add(wkb.data(), wkb.size(), ginWKB);
    geometry = w.geometry();
    ASSERT_EQ(geometry.size(), 2u + 3 + 64);
    EXPECT_EQ(le<double>(geometry, 5 + 16), 1.0);
}

// A gtAny layer stores each input as a u32 length plus the bytes as given: 4 + 10 = 14 bytes a
// feature. A non-raw input only prints a warning; both chunks still hold the payload.
TEST(NorlVectorDbLayerBuildGeometryTest, RawChunksInAnyLayers) {
    const std::uint8_t payload[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    GeometryLayer g(gtAny, cfF64);
    EXPECT_EQ(printed([&] { g.add(payload, 10, ginRAW); }), "");
    EXPECT_EQ(printed([&] { g.add(payload, 10, ginWKT); }),
              "\nWarning: geometry type is set to gtAny, but geometry input has set not ginRAW!\n");
    const Bytes geometry = g.geometry();
    ASSERT_EQ(geometry.size(), 28u);
    for (int k = 0; k < 2; ++k) {
        EXPECT_EQ(le<std::uint32_t>(geometry, 14 * k), 10u);
        EXPECT_EQ(std::memcmp(&geometry[14 * k + 4], payload, 10), 0);
    }
}

TEST(NorlVectorDbLayerBuildGeometryTest, LayersWithoutGeometryStoreNothing) {
    const point2_t p = {1, 2};
    // gtNone is cast because it is passed where a GeometryLikeEnum is expected; such a layer
    // neither prints nor stores anything for any input.
    GeometryLayer g(static_cast<GeometryLikeEnum>(gtNone), cfF64);
    EXPECT_EQ(printed([&] {
                  g.add(&p, 0, ginPoint2);
                  g.addWkt("POINT(1 2)");
              }),
              "");
    EXPECT_TRUE(g.geometry().empty());

    // An undefined coordinate format stores nothing, and the empty chunk of
    // such a layer is empty too (readers measure its chunks as 0 bytes).
    GeometryLayer u(gtLineString, static_cast<CoordinateFormatEnum>(9));
    EXPECT_EQ(printed([&] { u.addWkt("LINESTRING(0 0,1 1)"); }), "");
    EXPECT_TRUE(u.geometry().empty());
}

// Every feature must leave exactly one chunk, or the chunks of later features would be read
// against the wrong features. The expected empty chunks below: NaN coordinates for float points,
// zero codes for quantised points, a zero part count (after a zero box when boxes are on) for
// lines and polygons, and a zero length for raw layers.
TEST(NorlVectorDbLayerBuildGeometryTest, EveryFeatureKeepsExactlyOneChunk) {
    // Feature 1 never sets a geometry and feature 2 is refused; both get the
    // empty chunk of the layer's shape, and feature 3 keeps its own geometry.
    struct Case {
        GeometryLikeEnum type;
        CoordinateFormatEnum format;
        bool boxes;
        Bytes empty;
        bool warns;
    };
    // The NaN patterns are built through memcpy so that the comparison is by bytes; NaN never
    // compares equal as a value.
    Bytes nanF32(8), nanF64(16);
    const float nf = NAN;
    const double nd = NAN;
    std::memcpy(&nanF32[0], &nf, 4);
    std::memcpy(&nanF32[4], &nf, 4);
    std::memcpy(&nanF64[0], &nd, 8);
    std::memcpy(&nanF64[8], &nd, 8);
    const Case cases[] = {
        {gtPoint, cfF32, false, nanF32, false},
        {gtPoint, cfF64, false, nanF64, false},
        {gtPoint, cfTx24, false, Bytes(6, 0), true},
        {gtLineString, cfF64, false, Bytes(2, 0), false},
        {gtLineString, cfTx16, true, Bytes(10, 0), false},
        {gtPolygon, cfTx32, true, Bytes(10, 0), false},
        {gtAny, cfF64, false, Bytes(4, 0), false},
    };
    const point2_t line[2] = {{1, 1}, {2, 2}};
    for (const Case& c : cases) {
        // Stores one valid geometry of the layer's type; x depends on k, so the two good chunks
        // differ in content but never in size, which the split below relies on.
        auto good = [&](NorlVectorDbLayerBuild* layer, int k) {
            const point2_t p = {1.0 + k, 2.0};
            layer->addFeatureBegin();
            if (c.type == gtPoint) layer->setGeometry(const_cast<point2_t*>(&p), 0, ginPoint2);
            if (c.type == gtLineString) layer->setGeometry(const_cast<point2_t*>(line), 2, ginLineString);
            if (c.type == gtPolygon) layer->setGeometry(const_cast<char*>("POLYGON((1 1,2 1,2 2,1 1))"), 0, ginWKT);
            if (c.type == gtAny) layer->setGeometry(const_cast<point2_t*>(&p), sizeof p, ginRAW);
            layer->addFeatureEnd();
        };
        GeometryLayer g(c.type, c.format, c.boxes, 0, 0, 10, 10);
        good(g.layer, 0);
        // Feature 1 gets no setGeometry at all and feature 2 gets the input of another shape; both
        // print inside the capture so their warnings can be checked.
        const std::string out = printed([&] {
            g.layer->addFeatureBegin();
            g.layer->addFeatureEnd();
            g.layer->addFeatureBegin();
            if (c.type != gtAny) // raw layers take every input
                g.layer->setGeometry(const_cast<point2_t*>(line), 2, c.type == gtPoint ? ginLineString : ginPoint2);
            g.layer->addFeatureEnd();
        });
        good(g.layer, 1);
        // Only the cfTx24 point case is expected to print a message naming the layer; the other
        // empty chunks come silently.
        EXPECT_EQ(out.find("layer[g]") != std::string::npos, c.warns) << c.type << " " << c.format << out;

        // The two good chunks alone, to place the empty ones between them.
        GeometryLayer ref(c.type, c.format, c.boxes, 0, 0, 10, 10);
        good(ref.layer, 0);
        good(ref.layer, 1);
        const Bytes goods = ref.geometry();
        const long half = static_cast<long>(goods.size() / 2);
        Bytes expect(goods.begin(), goods.begin() + half);
        for (int k = 0; k < 2; ++k) expect.insert(expect.end(), c.empty.begin(), c.empty.end());
        expect.insert(expect.end(), goods.begin() + half, goods.end());
        EXPECT_EQ(g.geometry(), expect) << c.type << " " << c.format;
    }
}

// Vertex counts are stored in 16 bits. 65536 vertices are refused and leave a 2-byte empty chunk;
// 65535 fit and take 2 + 3 + 65535 * 8 bytes in cfF32.
TEST(NorlVectorDbLayerBuildGeometryTest, CountsBeyond16BitsAreRefused) {
    std::vector<point2_t> many(65536, point2_t{1, 1});
    GeometryLayer g(gtLineString, cfF32);
    EXPECT_EQ(printed([&] { g.add(many.data(), many.size(), ginLineString); }), kLineError);
    g.add(many.data(), 65535, ginLineString);
    EXPECT_EQ(g.geometry().size(), 2u + 2 + 3 + 65535u * 8);

    // Multi-line-strings of two-vertex parts, as WKB: 65535 parts fit, 65536
    // do not.
    auto multiLine = [](std::uint32_t parts) {
        Bytes wkb;
        putWkbHead(wkb, 5);
        putRaw<std::uint32_t>(wkb, parts);
        for (std::uint32_t i = 0; i < parts; ++i) {
            putWkbHead(wkb, 2);
            putRaw<std::uint32_t>(wkb, 2);
            for (int k = 0; k < 4; ++k) putRaw(wkb, 1.0 * k);
        }
        return wkb;
    };
    GeometryLayer p(gtLineString, cfF32);
    const Bytes fits = multiLine(65535), tooMany = multiLine(65536);
    EXPECT_EQ(printed([&] { p.add(fits.data(), fits.size(), ginWKB); }), "");
    EXPECT_EQ(printed([&] { p.add(tooMany.data(), tooMany.size(), ginWKB); }), kLineError);
    const Bytes geometry = p.geometry();
    // The first feature holds 65535 parts of 3 header bytes and two 8-byte vertices each; the
    // refused second feature follows as a zero part count.
    const size_t first = 2 + 65535u * (3 + 16);
    ASSERT_EQ(geometry.size(), first + 2);
    EXPECT_EQ(le<std::uint16_t>(geometry, 0), 65535);
    EXPECT_EQ(le<std::uint16_t>(geometry, first), 0);
}

// WKB whose counts claim more than its bytes hold is refused before the
// parser sees it: the parser would multiply a huge count into a small one,
// allocate for it and read far past the input.
TEST(NorlVectorDbLayerBuildGeometryTest, WkbWhoseCountsDoNotFitIsRefused) {
    // Writes a line string whose claimed vertex count need not match the doubles actually written,
    // which is what the refusal cases rely on. The big-endian form sets byte order 0 and reverses
    // the type, the count and every 8-byte double in place.
    auto line = [](std::uint32_t type, std::uint32_t count, int doubles, bool bigEndian = false) {
        Bytes wkb;
        putWkbHead(wkb, type);
        putRaw<std::uint32_t>(wkb, count);
        for (int k = 0; k < doubles; ++k) putRaw(wkb, 1.0 * k);
        if (bigEndian) {
            // Every value after the byte-order byte, reversed in place.
            wkb[0] = 0;
            std::reverse(wkb.begin() + 1, wkb.begin() + 5);
            std::reverse(wkb.begin() + 5, wkb.begin() + 9);
            for (size_t at = 9; at < wkb.size(); at += 8) std::reverse(wkb.begin() + at, wkb.begin() + at + 8);
        }
        return wkb;
    };
    // Wraps one member geometry in a collection of the given type with a member count of 1.
    auto collection = [](std::uint32_t type, const Bytes& member) {
        Bytes wkb;
        putWkbHead(wkb, type);
        putRaw<std::uint32_t>(wkb, 1);
        wkb.insert(wkb.end(), member.begin(), member.end());
        return wkb;
    };
    // A polygon whose outer ring is complete but whose second ring claims far more vertices than
    // the two that follow.
    Bytes polygon;
    putWkbHead(polygon, 3);
    putRaw<std::uint32_t>(polygon, 2);
    putRaw<std::uint32_t>(polygon, 4);
    for (double v : {0.0, 0.0, 4.0, 0.0, 4.0, 4.0, 0.0, 0.0}) putRaw(polygon, v);
    putRaw<std::uint32_t>(polygon, 0x20000004); // a hole of 2^29 vertices
    for (double v : {1.0, 1.0, 2.0, 1.0}) putRaw(polygon, v);

    struct Case {
        const char* what;
        GeometryLikeEnum type;
        Bytes wkb;
        std::string message;
    };
    // "One vertex more than given" claims 3 vertices over 4 doubles (2 vertices); the member of
    // type 1002 holds one vertex of three doubles inside a two-dimensional multi-line-string. The
    // last two cases are valid and must be stored.
    const Case cases[] = {
        {"2^28 vertices", gtLineString, line(2, 0x10000001, 4), kLineError},
        {"2^31 vertices", gtLineString, line(2, 0x80000001, 4), kLineError},
        {"2^28 vertices, big-endian", gtLineString, line(2, 0x10000001, 4, true), kLineError},
        {"one vertex more than given", gtLineString, line(2, 3, 4), kLineError},
        {"a member of 2^28 vertices", gtLineString, collection(5, line(2, 0x10000001, 4)), kLineError},
        {"a member with other dimensions", gtLineString, collection(5, line(1002, 1, 3)), kLineError},
        {"a hole of 2^29 vertices", gtPolygon, polygon, kPolygonError},
        {"two vertices", gtLineString, line(2, 2, 4), ""},
        {"a big-endian member", gtLineString, collection(5, line(2, 2, 4, true)), ""},
    };
    for (const Case& c : cases) {
        GeometryLayer g(c.type, cfF64);
        EXPECT_EQ(printed([&] { g.add(c.wkb.data(), c.wkb.size(), ginWKB); }), c.message) << c.what;
        const Bytes geometry = g.geometry();
        if (c.message.empty()) {
            // One part of two vertices: (0, 1) and (2, 3).
            ASSERT_EQ(geometry.size(), 2u + 3 + 32) << c.what;
            EXPECT_EQ(le<double>(geometry, 5 + 16), 2.0) << c.what;
        } else {
            // Refused input leaves the 2-byte zero count of a box-less line layer.
            EXPECT_EQ(geometry, Bytes(2, 0)) << c.what; // the empty chunk
        }
    }
}

// Null data is not read whatever the count, yet the feature still stores one part: an all-zero
// box, part count 1, then a part of kind 2 with zero vertices. Count 5 and count 0 give the same
// chunk.
TEST(NorlVectorDbLayerBuildGeometryTest, EmptyAndNullPointSequences) {
    GeometryLayer g(gtLineString, cfF64, true, 0, 0, 10, 10);
    g.add(nullptr, 5, ginLineString); // null data: no point is read
    g.add(nullptr, 0, ginLineString);
    const Bytes geometry = g.geometry();
    // Box (all zero without vertices), one part of kind 2 with no vertices.
    const Bytes chunk = bytesOf({0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 2, 0, 0});
    Bytes expect = chunk;
    expect.insert(expect.end(), chunk.begin(), chunk.end());
    EXPECT_EQ(geometry, expect);
}

// The box helper takes the minimum and maximum over the first n points only; one point gives a box
// of that point alone, and null input gives the all-zero box.
TEST(NorlVectorDbLayerBuildGeometryTest, LineStringBox) {
    const point2_t pts[3] = {{3, -1}, {-2, 5}, {1, 1}};
    aabbox_t box = get_line_string_aabbox(pts, 3);
    EXPECT_EQ(box.minEdge.x, -2);
    EXPECT_EQ(box.minEdge.y, -1);
    EXPECT_EQ(box.maxEdge.x, 3);
    EXPECT_EQ(box.maxEdge.y, 5);
    box = get_line_string_aabbox(pts, 1);
    EXPECT_EQ(box.minEdge.x, 3);
    EXPECT_EQ(box.maxEdge.y, -1);
    box = get_line_string_aabbox(nullptr, 4);
    EXPECT_EQ(box.maxEdge.x, 0);
}

// A layer built directly, with no owning build, warns at addFeatureBegin when it will quantise
// without an extent: a tx format, or boxes on even with float vertices, since box codes are
// quantised. Float formats without boxes stay silent, and once an extent is set no layer warns.
TEST(NorlVectorDbLayerBuildGeometryTest, LayersThatQuantiseWarnWithoutAnExtent) {
    struct Case {
        CoordinateFormatEnum format;
        bool boxes;
        bool warns;
    };
    const Case cases[] = {{cfF64, false, false}, {cfF32, false, false}, {cfF64, true, true}, {cfTx16, false, true}};
    for (const Case& c : cases) {
        NorlVectorDbLayerBuild layer(nullptr, "raw extent");
        layer.setGeometryType(gtLineString, c.format, c.boxes);
        EXPECT_EQ(printed([&] { layer.addFeatureBegin(); }),
                  c.warns ? "NorlDb WARNING:the layer[raw extent] extent has no been set!\n" : "");
        layer.setExtent(0, 0, 1, 1);
        EXPECT_EQ(printed([&] { layer.addFeatureBegin(); }), "");
    }
}

// A raw length of 2^32 cannot fit the u32 length field. The call passes one real byte with that
// length, so the test relies on the length being refused before any byte is read; the feature
// keeps the 4-byte zero length.
TEST(NorlVectorDbLayerBuildGeometryTest, RawChunksLongerThan32BitsAreRefusedUnread) {
    const std::uint8_t one = 1;
    GeometryLayer g(gtAny, cfF64);
    // The length would not fit the chunk's 32-bit length; the bytes are never read.
    const std::string out = printed([&] { g.add(&one, 0x100000000ull, ginRAW); });
    EXPECT_NE(out.find("layer[g]"), std::string::npos) << out;
    EXPECT_EQ(g.geometry(), Bytes(4, 0));
}

// The geometry_ingest fuzz target's kept inputs, with its checks: every
// layer type and format keeps the geometry or refuses it whole.
TEST(NorlVectorDbLayerBuildGeometryTest, KeptFuzzInputsIngestCleanly) {
    // faultsOf runs each kept input of the named target through ingestcheck::run; an empty result
    // means no input reported a fault.
    EXPECT_EQ(fuzzregressions::faultsOf("geometry_ingest", ingestcheck::run), "");
}

// Vertex arrays through the fuzz target's checks in every layer: whole, cut
// short by the bytes present, NaN, out of the extent, no parts, empty parts.
TEST(NorlVectorDbLayerBuildGeometryTest, PartsInputsIngestCleanly) {
    // Each input is the byte 2, then the head bytes, then the host-order bytes of the coordinates,
    // in the layout ingestcheck::run reads.
    auto input = [](Bytes head, std::vector<double> coords) {
        head.insert(head.begin(), 2);
        const std::uint8_t* p = reinterpret_cast<const std::uint8_t*>(coords.data());
        head.insert(head.end(), p, p + coords.size() * sizeof(double));
        return head;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<Bytes> inputs = {
        input({1, 3}, {0, 0, 10, 10, 20, 5}),
        input({2, 4, 4}, {0, 0, 10, 0, 10, 10, 0, 0, 1, 1, 2, 1, 2, 2, 1, 1}),
        input({2, 200, 9}, {0, 0, 10, 0, 10, 10}),
        input({1, 2}, {nan, 1, 5000, -9000}),
        input({0}, {}),
        input({3, 0, 2, 0}, {1, 2, 3, 4}),
        input({5}, {}),
    };
    // The input's size is printed to tell failing cases apart.
    for (const Bytes& b : inputs) EXPECT_EQ(ingestcheck::run(b.data(), b.size()), "") << b.size();
}

namespace {

// A geometry as parts (vertices back to back, one length per part) and the
// WKB of the same geometry: a line string, a multi-line-string or a polygon.
struct PartsInput {
    const char* name;
    GeometryLikeEnum type;
    std::vector<point2_t> points;
    std::vector<std::uint32_t> lengths;

    // Writes the WKB of the same geometry: a polygon as type 3 with one ring per length; a single
    // part as a bare line string; anything else, even zero parts, as a multi-line-string whose
    // members carry their own line-string headers. dimsCode 0 keeps every type two-dimensional.
    Bytes wkb() const {
        const std::uint32_t dimsCode = 0;
        Bytes out;
        auto part = [&](size_t first, std::uint32_t n) {
            putRaw<std::uint32_t>(out, n);
            for (std::uint32_t i = 0; i < n; ++i) {
                putRaw(out, points[first + i].x);
                putRaw(out, points[first + i].y);
            }
        };
        size_t at = 0;
        if (type == gtPolygon) {
            putWkbHead(out, 3 + dimsCode);
            putRaw<std::uint32_t>(out, static_cast<std::uint32_t>(lengths.size()));
            for (std::uint32_t n : lengths) {
                part(at, n);
                at += n;
            }
        } else if (lengths.size() == 1) {
            putWkbHead(out, 2 + dimsCode);
            part(0, lengths[0]);
        } else {
            putWkbHead(out, 5 + dimsCode);
            putRaw<std::uint32_t>(out, static_cast<std::uint32_t>(lengths.size()));
            for (std::uint32_t n : lengths) {
                putWkbHead(out, 2 + dimsCode);
                part(at, n);
                at += n;
            }
        }
        return out;
    }
};

// The image of a layer holding one feature per input, each given as parts
// (or as its WKB), and what the calls printed.
std::pair<Bytes, std::string> partsImage(const std::vector<PartsInput>& inputs, GeometryLikeEnum type,
                                         CoordinateFormatEnum format, bool boxes, bool asWkb) {
    // The extent is -10..90 by -20..80, 100 units on each axis, so the vertices placed on or
    // beyond its edges saturate. Features go through the build's own calls, and empty vectors are
    // passed as null arrays.
    NorlVectorDbBuild build;
    build.setGeometryType(type, format, boxes);
    build.setExtent(-10, -20, 90, 80);
    build.createLayerBegin("g");
    build.addField("id", ftU32);
    std::string out = printed([&] {
        for (size_t i = 0; i < inputs.size(); ++i) {
            const PartsInput& in = inputs[i];
            build.addFeatureBegin();
            build.setField(0u, static_cast<int>(i));
            if (asWkb) {
                Bytes wkb = in.wkb();
                build.setGeometry(wkb.data(), wkb.size(), ginWKB);
            } else {
                build.setGeometryParts(in.points.empty() ? nullptr : in.points.data(),
                                       in.lengths.empty() ? nullptr : in.lengths.data(),
                                       static_cast<u32>(in.lengths.size()));
            }
            build.addFeatureEnd();
        }
    });
    // out is computed first, so the image is posted only after every feature has been added.
    return std::make_pair(post(build), out);
}

} // namespace

// The parts input stores exactly what WKB of the same geometry stores, in
// every coordinate format, with and without boxes: part kinds, counts, the
// box (a polygon's from its outer ring only) and the empty geometries. Some
// vertices lie outside the extent, on its edges or are NaN, so that the
// quantised codes and the box saturate.
TEST(NorlVectorDbLayerBuildGeometryTest, PartsStoreWhatTheSameWkbStores) {
    const double nan = std::nan("");
    const std::vector<point2_t> walk = {{1.5, 2.25}, {3, -4}, {-10, -20}, {90, 80}, {89.999, 79.5}, {-0.0, 0.0}};
    const std::vector<point2_t> outside = {{-50, 10}, {200, 10}, {20, 1e300}, {nan, 5}, {5, nan}, {-1e-300, 0}};
    const std::vector<point2_t> ring = {{0, 0}, {40, 0}, {40, 30}, {0, 30}, {0, 0}};
    // Outer ring of 5 vertices, then two holes of 4; the second reaches (60, 70), outside the 40
    // by 30 outer ring.
    std::vector<point2_t> holed = ring;
    // The second hole reaches past the outer ring: the box ignores it.
    for (point2_t p : {point2_t{5, 5}, point2_t{6, 5}, point2_t{6, 6}, point2_t{5, 5}}) holed.push_back(p);
    for (point2_t p : {point2_t{35, 25}, point2_t{60, 25}, point2_t{60, 70}, point2_t{35, 25}}) holed.push_back(p);
    std::vector<point2_t> twoLines = walk;
    twoLines.insert(twoLines.end(), outside.begin(), outside.end());

    const std::vector<PartsInput> lines = {
        {"line", gtLineString, walk, {6}},
        {"line outside the extent", gtLineString, outside, {6}},
        {"two lines", gtLineString, twoLines, {6, 6}},
        {"one vertex", gtLineString, {{7, 7}}, {1}},
        {"a part of no vertex", gtLineString, {}, {0}},
        {"an empty part among others", gtLineString, walk, {3, 0, 3}},
        {"no parts", gtLineString, {}, {}},
    };
    const std::vector<PartsInput> polygons = {
        {"polygon", gtPolygon, ring, {5}},
        {"polygon with holes", gtPolygon, holed, {5, 4, 4}},
        {"polygon outside the extent", gtPolygon, outside, {6}},
        {"ring of no vertex", gtPolygon, {}, {0}},
        {"no rings", gtPolygon, {}, {}},
    };
    // The same comparison in every format, with and without boxes, for both layer types: first one
    // feature per layer, so a difference names its case, then all features of a set in a single
    // layer.
    for (CoordinateFormatEnum format : {cfF32, cfF64, cfTx16, cfTx24, cfTx32}) {
        for (bool boxes : {false, true}) {
            for (const std::vector<PartsInput>* set : {&lines, &polygons}) {
                const GeometryLikeEnum type = set->front().type;
                // Feature by feature, so that a difference names its case.
                for (const PartsInput& in : *set) {
                    SCOPED_TRACE(std::string(in.name) + " format " + std::to_string(format) +
                                 (boxes ? " with boxes" : ""));
                    const auto parts = partsImage({in}, type, format, boxes, false);
                    const auto wkb = partsImage({in}, type, format, boxes, true);
                    // Whole images are compared, so field data and layer headers must match as
                    // well as the geometry.
                    EXPECT_EQ(parts.first, wkb.first);
                    // The empty geometries are no error here.
                    EXPECT_EQ(parts.second, "");
                }
                // And all in one layer: every feature keeps exactly its chunk.
                EXPECT_EQ(partsImage(*set, type, format, boxes, false).first,
                          partsImage(*set, type, format, boxes, true).first);
            }
        }
    }
}

// Inputs the parts call cannot store print the layer's write-geometry error
// (as WKB of the same shape does) and leave the feature its empty chunk;
// null arrays are read only where a count asks for them.
TEST(NorlVectorDbLayerBuildGeometryTest, PartsThatCannotBeStoredAreRefused) {
    // In each case a stored feature is compared against a feature that never set a geometry: a
    // refused call must leave exactly that empty chunk, and a stored one must be larger. With
    // count 0 and null arrays nothing is read and nothing is printed.
    const point2_t pts[2] = {{1, 1}, {2, 2}};
    const u32 two[1] = {2};
    std::vector<point2_t> many(65536, point2_t{1, 1});
    std::vector<u32> manyParts(65536, 1);
    const u32 tooLong[1] = {65536};
    const u32 fits[1] = {65535};
    struct Case {
        const char* name;
        GeometryLikeEnum type;
        const point2_t* points;
        const u32* lengths;
        u32 count;
        std::string printed;
        bool stored;
    };
    const std::string kNotRaw = "\nWarning: geometry type is set to gtAny, but geometry input has set not ginRAW!\n";
    const Case cases[] = {
        {"into a point layer", gtPoint, pts, two, 1, kPointError, false},
        {"more than 65535 parts", gtLineString, many.data(), manyParts.data(), 65536, kLineError, false},
        {"65535 parts", gtLineString, many.data(), manyParts.data(), 65535, "", true},
        {"a part of 65536 vertices", gtPolygon, many.data(), tooLong, 1, kPolygonError, false},
        {"a part of 65535 vertices", gtPolygon, many.data(), fits, 1, "", true},
        {"null lengths", gtLineString, pts, nullptr, 1, kLineError, false},
        {"null points", gtPolygon, nullptr, two, 1, kPolygonError, false},
        {"nothing at all", gtLineString, nullptr, nullptr, 0, "", false},
        {"into a raw layer", gtAny, pts, two, 1, kNotRaw, false},
        {"into a layer without geometry", gtNone, pts, two, 1, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both layers share the type, format, boxes and extent, so their empty chunks are
        // identical.
        GeometryLayer stored(c.type, cfF32, true, 0, 0, 10, 10);
        EXPECT_EQ(printed([&] {
                      stored.layer->addFeatureBegin();
                      stored.layer->setGeometryParts(c.points, c.lengths, c.count);
                      stored.layer->addFeatureEnd();
                  }),
                  c.printed);
        GeometryLayer empty(c.type, cfF32, true, 0, 0, 10, 10);
        (void)printed([&] {
            empty.layer->addFeatureBegin();
            empty.layer->addFeatureEnd();
        });
        if (c.stored)
            EXPECT_GT(stored.geometry().size(), empty.geometry().size());
        else
            EXPECT_EQ(stored.geometry(), empty.geometry());
    }
}

// Vertices are encoded two lanes at a time where the machine allows, and the
// quantised codes are estimated without dividing where that is exact; every
// code must still be the one the mapping gives a single value: truncated
// (v - min) * scale / (max - min) with a correctly rounded division,
// saturated to 0 below and to the top code above, 0 for NaN, and for the
// float formats the value rounded to float. Besides the special values: many
// values spread over the extent, and values on and next to the code grid,
// where a quotient lies nearest to an integer.
TEST(NorlVectorDbLayerBuildGeometryTest, PartsVerticesFollowTheMappingOneByOne) {
    // Fixed extremes first (the extent's corners, values outside it, NaN, a negative zero and a
    // tiny negative), then random and grid values, each checked against a per-value reference.
    const double nan = std::nan("");
    std::vector<point2_t> pts = {{-10, -20},   {90, 80},         {1.5, 2.25},   {-50, 10},
                                 {200, 1e300}, {nan, 5},         {5, nan},      {-1e-300, 0},
                                 {-0.0, 33.3}, {89.9999, 79.99}, {1e10, -1e10}, {12.345678901, 45.678901234},
                                 {0.1, 0.2}};
    const double ext[4] = {-10, -20, 90, 80};
    std::uint64_t seed = 42;
    // A 64-bit linear congruential step; the top 53 bits over 2^53 give a double in [0, 1),
    // repeatable through the fixed seed.
    auto unit = [&seed] {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<double>(seed >> 11) / 9007199254740992.0;
    };
    for (int i = 0; i < 20000; ++i) pts.push_back(point2_t{ext[0] + 100 * unit(), ext[1] + 100 * unit()});
    for (double scale : {65535.0, 16777215.0, 4294967295.0}) {
        // For each quantised top code, values on its grid and the next double beside them, where
        // the quotient lies nearest an integer and an estimated code could land one off.
        for (int i = 0; i < 2000; ++i) {
            const double k = std::floor(unit() * scale);
            const double x = ext[0] + k * 100 / scale, y = ext[1] + k * 100 / scale;
            pts.push_back(point2_t{x, y});
            pts.push_back(point2_t{std::nextafter(x, -1e9), std::nextafter(y, 1e9)});
        }
    }
    // Reference mapping for one value: a non-positive or NaN quotient gives 0, and the truncated
    // quotient is capped at the 32-bit top code; each format case narrows it to its width.
    auto code = [&](double v, int axis, double scale) -> std::uint32_t {
        const double q = (v - ext[axis]) * scale / (ext[axis + 2] - ext[axis]);
        if (!(q > 0.0)) return 0;
        if (q >= 4294967295.0) return 0xFFFFFFFFu;
        return static_cast<std::uint32_t>(q);
    };
    for (CoordinateFormatEnum format : {cfF32, cfF64, cfTx16, cfTx24, cfTx32}) {
        SCOPED_TRACE(format);
        GeometryLayer g(gtLineString, format, false, ext[0], ext[1], ext[2], ext[3]);
        // Parts of at most 65535 vertices.
        const std::vector<u32> lengths = {30000, static_cast<u32>(pts.size() - 30000)};
        g.layer->addFeatureBegin();
        g.layer->setGeometryParts(pts.data(), lengths.data(), 2);
        g.layer->addFeatureEnd();
        const Bytes geometry = g.geometry();
        const size_t size = coordinateFormatPointSize(format);
        // 2 bytes of part count, 3 bytes of head for each of the two parts, then the vertices at
        // the format's point size.
        ASSERT_EQ(geometry.size(), 2 + 3 + 3 + pts.size() * size);
        for (size_t i = 0; i < pts.size(); ++i) {
            SCOPED_TRACE(i);
            // Vertices of the second part sit 3 bytes further, past its head.
            const size_t at = 5 + i * size + (i >= 30000 ? 3 : 0);
            const double v[2] = {pts[i].x, pts[i].y};
            for (int axis = 0; axis < 2; ++axis) {
                switch (format) {
                case cfF32: {
                    // Bytes are compared so that NaN matches NaN and a negative zero is told from
                    // zero.
                    const float expected = static_cast<float>(v[axis]), got = le<float>(geometry, at + 4 * axis);
                    EXPECT_EQ(std::memcmp(&expected, &got, 4), 0);
                    break;
                }
                case cfF64: {
                    const double got = le<double>(geometry, at + 8 * axis);
                    EXPECT_EQ(std::memcmp(&v[axis], &got, 8), 0);
                    break;
                }
                case cfTx16:
                    EXPECT_EQ(le<std::uint16_t>(geometry, at + 2 * axis),
                              static_cast<std::uint16_t>(code(v[axis], axis, 65535.0)));
                    break;
                case cfTx24: {
                    const size_t b = at + 3 * axis;
                    // The 24-bit code is assembled from three little-endian bytes.
                    const std::uint32_t got = geometry[b] | geometry[b + 1] << 8 | geometry[b + 2] << 16;
                    EXPECT_EQ(got, code(v[axis], axis, 16777215.0) & 0xFFFFFFu);
                    break;
                }
                default:
                    EXPECT_EQ(le<std::uint32_t>(geometry, at + 4 * axis), code(v[axis], axis, 4294967295.0));
                    break;
                }
            }
        }
    }
}

// The box is computed from the stored vertices: float vertices can round past
// the doubles they came from, and the box must still enclose them.
TEST(NorlVectorDbLayerBuildGeometryTest, BoxesEncloseTheStoredFloatVertices) {
    const CoordinateFormatEnum formats[] = {cfF32, cfF64, cfTx16, cfTx32};
    for (CoordinateFormatEnum format : formats) {
        // Random line strings over the whole -180..180 by -90..90 extent, read back through a
        // loaded database; for each feature the box handed to begin must contain every vertex the
        // reader decodes.
        GeometryLayer g(gtLineString, format, true, -180, -90, 180, 90);
        std::uint64_t state = 12345;
        auto uniform = [&state](double lo, double hi) {
            state = state * 6364136223846793005ull + 1442695040888963407ull;
            return lo + (hi - lo) * static_cast<double>(state >> 11) / 9007199254740992.0;
        };
        const int lines = 5000;
        for (int i = 0; i < lines; ++i) {
            point2_t line[3];
            for (point2_t& p : line) p = point2_t::make(uniform(-180, 180), uniform(-90, 90));
            g.add(line, 3, ginLineString);
        }
        Bytes image = post(g.build);
        std::unique_ptr<NorlVectorDb> db(NorlVectorDb::load(image.data(), image.size()));
        ASSERT_NE(db, nullptr);
        NorlVectorDbLayer* layer = db->getLayer(0);
        int outside = 0;
        while (layer->next()) {
            GeometryUtils geometry;
            double box[4];
            // Copies the four box doubles from begin, then calls the base begin so that the
            // decoded vertices are still collected in points.
            struct Boxed : GeometryUtils {
                double* box;
                bool begin(const double* b) override {
                    std::memcpy(box, b, 4 * sizeof(double));
                    return GeometryUtils::begin(b);
                }
            } sink;
            sink.box = box;
            layer->fetchGeometry(&sink);
            for (const point2_t& p : sink.points)
                outside += p.x < box[0] || p.y < box[1] || p.x > box[2] || p.y > box[3];
        }
        EXPECT_EQ(outside, 0) << "format " << format;
    }
}

// Resident bytes of the process, from /proc/self/statm.
size_t residentBytes() {
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    unsigned long pages = 0, resident = 0;
    if (f) {
        if (std::fscanf(f, "%lu %lu", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return static_cast<size_t>(resident) * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// Chunks of 1 to 2 MiB each must not take a whole 2 MiB huge page.
TEST(NorlVectorDbLayerBuildGeometryTest, LargeChunksDoNotDoubleTheirFootprint) {
    // 3 parts x 50000 vertices x 8 bytes of cfF32 is 1.2 MB, about 1.14 MiB, so each large chunk
    // lies between 1 and 2 MiB; 48 of them are added, each followed by a small chunk of 3
    // vertices.
    const size_t vertices = 50000, parts = 3; // 3 x 50000 x 8 bytes: 1.14 MiB a chunk
    std::vector<point2_t> points(vertices * parts);
    for (size_t i = 0; i < points.size(); ++i) points[i] = point2_t::make(i % 360 - 180.0, i % 180 - 90.0);
    const u32 lengths[parts] = {static_cast<u32>(vertices), static_cast<u32>(vertices), static_cast<u32>(vertices)};
    const u32 small[1] = {3};
    const int chunks = 48;
    const size_t before = residentBytes();
    {
        GeometryLayer g(gtLineString, cfF32, false, -180, -90, 180, 90);
        for (int i = 0; i < chunks; ++i) {
            g.layer->addFeatureBegin();
            g.layer->setGeometryParts(points.data(), lengths, parts);
            g.layer->addFeatureEnd();
            // A small chunk between the large ones.
            g.layer->addFeatureBegin();
            g.layer->setGeometryParts(points.data(), small, 1);
            g.layer->addFeatureEnd();
        }
        // The growth in resident memory must stay below 1.3 times the bytes the build holds, which
        // would fail if each large chunk took a whole 2 MiB page.
        const double stored = static_cast<double>(g.build.byteLength());
        const double grown = static_cast<double>(residentBytes() - before);
        EXPECT_LT(grown, 1.3 * stored) << "resident " << grown << " for " << stored << " bytes of geometry";
    }
}
