// The layer's spatial query (getRowsInBox) against a brute-force scan of the
// decoded bounds: every geometry type and coordinate format, with and without
// per-feature boxes, rows without geometry, NaN coordinates, damaged chunks.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include <norldb/norldb.h>

#include "RowsInBoxCheck.h"
#include "TestImageWriter.h"

using namespace ky;
using rowsinbox::Box;
using testimg::Bytes;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const CoordinateFormatEnum kFormats[] = {cfF32, cfF64, cfTx16, cfTx24, cfTx32};

// A vertex on a grid of quarter units over a little more than the extent
// (-100, -50)-(100, 50), so that edges of different rows coincide; with
// `nan`, one coordinate is NaN.
point2_t gridVertex(std::mt19937& rng, bool nan) {
    std::uniform_int_distribution<int> x(-440, 440), y(-220, 220), axis(0, 1);
    point2_t p = point2_t::make(x(rng) * 0.25, y(rng) * 0.25);
    if (nan) (axis(rng) ? p.x : p.y) = kNaN;
    return p;
}

// A layer "q" of random geometries: one row in twenty has none, one in twenty
// an empty geometry, one in twenty a NaN coordinate; the rest one to three
// parts of up to six vertices near each other (a part may be empty).
Bytes randomLayer(GeometryLikeEnum type, CoordinateFormatEnum format, bool boxes, u32 rows, std::mt19937& rng) {
    testing::internal::CaptureStdout(); // warnings about points stored as codes (0, 0)
    NorlVectorDbBuild build;
    build.setExtent(-100, -50, 100, 50);
    build.setGeometryType(type, format, boxes);
    NorlVectorDbLayerBuild* layer = build.createLayerBegin("q");
    layer->addField("id", ftU32);
    std::uniform_int_distribution<int> kind(0, 19), parts(1, 3), length(0, 6), step(-8, 8);
    std::vector<point2_t> points;
    std::vector<u32> lengths;
    for (u32 i = 0; i < rows; ++i) {
        layer->addFeatureBegin();
        layer->setField(0, static_cast<int>(i));
        const int k = kind(rng);
        if (k == 0) {
            // no geometry
        } else if (type == gtPoint) {
            point2_t p = gridVertex(rng, k == 1);
            layer->setGeometry(&p, 1, ginPoint2);
        } else if (k == 2) {
            layer->setGeometryParts(nullptr, nullptr, 0);
        } else {
            points.clear();
            lengths.clear();
            const point2_t at = gridVertex(rng, false);
            for (int part = parts(rng); part > 0; --part) {
                lengths.push_back(static_cast<u32>(length(rng)));
                for (u32 v = 0; v < lengths.back(); ++v)
                    points.push_back(point2_t::make(at.x + step(rng) * 0.25, at.y + step(rng) * 0.25));
            }
            if (k == 1 && !points.empty()) points[points.size() / 2].y = kNaN;
            layer->setGeometryParts(points.data(), lengths.data(), static_cast<u32>(lengths.size()));
        }
        layer->addFeatureEnd();
    }
    build.createLayerEnd();
    Bytes image(build.byteLength());
    EXPECT_EQ(image.size(), build.postToBuffer(image.data(), image.size()));
    testing::internal::GetCapturedStdout();
    return image;
}

// Random boxes over the grid (edges on it, so some touch rows exactly), from
// single points to most of the extent.
std::vector<Box> randomBoxes(std::mt19937& rng, int count) {
    std::vector<Box> boxes;
    std::uniform_int_distribution<int> size(0, 3);
    for (int i = 0; i < count; ++i) {
        const point2_t a = gridVertex(rng, false);
        const double w[4] = {0, 0.25, 5, 120};
        boxes.push_back({a.x, a.y, a.x + w[size(rng)], a.y + w[size(rng)] / 2});
    }
    return boxes;
}

// rowsinbox::checkFirst on the first layer of `image`, loaded anew for every
// query.
std::string checkFirstQueries(Bytes& image, const std::vector<rowsinbox::RowBounds>& rows,
                              const std::vector<Box>& queries) {
    std::unique_ptr<NorlVectorDb> fresh;
    return rowsinbox::checkFirst(
        [&image, &fresh] {
            fresh.reset(NorlVectorDb::load(image.data(), image.size()));
            return fresh->getLayer(0);
        },
        rows, queries);
}

// Loads `image` (kept alive by the caller) and checks the probes and `extra`
// queries of its first layer against the scan: one after another on the
// layer, and each as the first query on a freshly loaded one.
void expectMatchesScan(Bytes& image, const std::vector<Box>& extra) {
    NorlVectorDb* db = NorlVectorDb::load(image.data(), image.size());
    ASSERT_NE(nullptr, db);
    NorlVectorDbLayer* layer = db->getLayer(0);
    const std::vector<rowsinbox::RowBounds> rows = rowsinbox::scan(layer);
    std::vector<Box> queries = rowsinbox::probes(layer, rows);
    queries.insert(queries.end(), extra.begin(), extra.end());
    EXPECT_EQ("", rowsinbox::check(layer, rows, queries));
    delete db;
    EXPECT_EQ("", checkFirstQueries(image, rows, queries));
}

std::vector<u32> rowsInBox(NorlVectorDbLayer* layer, const Box& q, bool exact = false) {
    std::vector<u32> rows(layer->getFeatureCount());
    rows.resize(layer->getRowsInBox(q.minx, q.miny, q.maxx, q.maxy, rows.data(), layer->getFeatureCount(), exact));
    return rows;
}

const Box kEverywhere = {-1e300, -1e300, 1e300, 1e300};

} // namespace

TEST(NorlVectorDbLayerQuery, EveryTypeAndFormatMatchesTheScan) {
    std::mt19937 rng(7);
    for (GeometryLikeEnum type : {gtPoint, gtLineString, gtPolygon}) {
        for (CoordinateFormatEnum format : kFormats) {
            for (bool boxes : {false, true}) {
                SCOPED_TRACE(testing::Message() << "type " << type << " format " << format << " boxes " << boxes);
                Bytes image = randomLayer(type, format, boxes, 300, rng);
                expectMatchesScan(image, randomBoxes(rng, 40));
            }
        }
    }
}

// Enough rows for trees of several levels.
TEST(NorlVectorDbLayerQuery, LargeLayersMatchTheScan) {
    std::mt19937 rng(8);
    const std::vector<Box> boxes = {{10, 20, 46, 38}, {-100, -50, 100, 50}, {0, 0, 0.25, 0.25}, {-3, -3, 3, 3}};
    for (CoordinateFormatEnum format : {cfF32, cfTx24}) {
        SCOPED_TRACE(format);
        Bytes points = randomLayer(gtPoint, format, false, 40000, rng);
        expectMatchesScan(points, boxes);
        Bytes lines = randomLayer(gtLineString, format, true, 8000, rng);
        expectMatchesScan(lines, boxes);
    }
}

// A box of 16-bit codes widened by a code step: on the extent (0, 0)-(65535,
// 65535) a code is one unit, so the line (10, 10)-(20, 20) is stored with the
// box (9, 9)-(21, 21), which meets boxes its exact bounds miss.
TEST(NorlVectorDbLayerQuery, StoredBoxesAreConservativeAndExactIsNot) {
    testing::internal::CaptureStdout(); // the layer's summary
    NorlVectorDbBuild build;
    build.setExtent(0, 0, 65535, 65535);
    build.setGeometryType(gtLineString, cfF64, true);
    NorlVectorDbLayerBuild* layer = build.createLayerBegin("boxed");
    const point2_t line[2] = {{10, 10}, {20, 20}};
    const u32 length = 2;
    layer->addFeatureBegin();
    layer->setGeometryParts(line, &length, 1);
    layer->addFeatureEnd();
    build.createLayerEnd();
    Bytes image(build.byteLength());
    build.postToBuffer(image.data(), image.size());
    testing::internal::GetCapturedStdout();
    NorlVectorDb* db = NorlVectorDb::load(image.data(), image.size());
    ASSERT_NE(nullptr, db);
    NorlVectorDbLayer* boxed = db->getLayer(0);
    const Box beside = {20.5, 0, 30, 30}, touching = {20, 20, 30, 30};
    EXPECT_EQ(std::vector<u32>{0}, rowsInBox(boxed, beside));
    EXPECT_EQ(std::vector<u32>{}, rowsInBox(boxed, beside, true));
    EXPECT_EQ(std::vector<u32>{0}, rowsInBox(boxed, touching, true));
    delete db;
}

// Hand-made layers for what the builder never writes.
TEST(NorlVectorDbLayerQuery, RowsWithoutUsableBoundsAreNeverSelected) {
    const std::uint16_t reversed[4] = {50, 50, 10, 10}, tight[4] = {0, 0, 1, 1};
    struct Case {
        const char* what;
        testimg::Layer layer;
        std::vector<u32> found;      // by a query of everything
        std::vector<u32> foundExact; // the same, exact
    } cases[4];
    {
        // The second chunk claims more vertices than the area holds: it and
        // every later row have no geometry, as for the cursor.
        testimg::Layer& l = cases[0].layer;
        cases[0].what = "a chunk past the area";
        l.geometryType = gtLineString;
        l.coordinateFormat = cfF64;
        l.addField("id", ftU8);
        for (int i = 0; i < 3; ++i) {
            l.addRow();
            testimg::append(l.geometry, testimg::partsChunk(cfF64, {{gptLineString, {{1, 1}, {2, 2}}}}));
        }
        testimg::poke<std::uint16_t>(l.geometry, 37 + 3, 1000);
        cases[0].found = cases[0].foundExact = {0};
    }
    {
        // A point layer filled in bulk has rows beyond its points.
        testimg::Layer& l = cases[1].layer;
        cases[1].what = "rows beyond the points";
        l.geometryType = gtPoint;
        l.addField("id", ftU8);
        for (int i = 0; i < 4; ++i) l.addRow();
        testimg::putVertex(l.geometry, cfF32, 3, 4);
        testimg::putVertex(l.geometry, cfF32, kNaN, 4);
        cases[1].found = cases[1].foundExact = {0};
    }
    {
        // Stored boxes with min above max (row 0) or that do not hold their
        // geometry (row 1, whose vertices lie far outside the extent).
        testimg::Layer& l = cases[2].layer;
        cases[2].what = "damaged stored boxes";
        l.geometryType = gtPolygon;
        l.coordinateFormat = cfF32;
        l.boxFlag = 1;
        l.extent[2] = l.extent[3] = 65535;
        l.addField("id", ftU8);
        l.addRow();
        testimg::append(l.geometry, testimg::partsChunk(cfF32, {{gptRingExternal, {{20, 20}, {30, 30}}}}, reversed));
        l.addRow();
        testimg::append(l.geometry, testimg::partsChunk(cfF32, {{gptRingExternal, {{-5e6, 0}, {-4e6, 1}}}}, tight));
        cases[2].found = {1};
        cases[2].foundExact = {0, 1};
    }
    {
        // Coordinates on a NaN extent decode to NaN.
        testimg::Layer& l = cases[3].layer;
        cases[3].what = "a NaN extent";
        l.geometryType = gtPoint;
        l.coordinateFormat = cfTx16;
        l.extent[0] = kNaN;
        l.addField("id", ftU8);
        l.addRow();
        testimg::putVertex(l.geometry, cfTx16, 5, 5);
    }
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes image = testimg::image({c.layer});
        NorlVectorDb* db = NorlVectorDb::load(image.data(), image.size());
        ASSERT_NE(nullptr, db);
        NorlVectorDbLayer* layer = db->getLayer(0);
        const double inf = std::numeric_limits<double>::infinity();
        EXPECT_EQ(c.found, rowsInBox(layer, {-inf, -inf, inf, inf}));
        EXPECT_EQ(c.foundExact, rowsInBox(layer, {-inf, -inf, inf, inf}, true));
        const std::vector<rowsinbox::RowBounds> rows = rowsinbox::scan(layer);
        const std::vector<Box> queries = rowsinbox::probes(layer, rows);
        EXPECT_EQ("", rowsinbox::check(layer, rows, queries));
        delete db;
        EXPECT_EQ("", checkFirstQueries(image, rows, queries));
    }
}

TEST(NorlVectorDbLayerQuery, LayersWithoutGeometryAndEmptyBoxesSelectNothing) {
    testimg::Layer table;
    table.addField("v", ftU32);
    for (int i = 0; i < 5; ++i) table.addRow();
    testimg::Layer opaque;
    opaque.geometryType = gtAny;
    opaque.addField("v", ftU32);
    for (int i = 0; i < 5; ++i) {
        opaque.addRow();
        testimg::append(opaque.geometry, testimg::anyChunk(Bytes(16, 0)));
    }
    testimg::Layer badFormat;
    badFormat.geometryType = gtLineString;
    badFormat.coordinateFormat = 9;
    badFormat.addField("v", ftU32);
    for (int i = 0; i < 5; ++i) badFormat.addRow();
    testimg::Layer points;
    points.geometryType = gtPoint;
    points.addField("v", ftU32);
    points.addRow();
    testimg::putVertex(points.geometry, cfF32, 0, 0);
    Bytes image = testimg::image({table, opaque, badFormat, points});
    NorlVectorDb* db = NorlVectorDb::load(image.data(), image.size());
    ASSERT_NE(nullptr, db);
    for (u32 l = 0; l < 3; ++l) {
        EXPECT_EQ(std::vector<u32>{}, rowsInBox(db->getLayer(l), kEverywhere)) << l;
        EXPECT_EQ(std::vector<u32>{}, rowsInBox(db->getLayer(l), kEverywhere, true)) << l;
    }
    NorlVectorDbLayer* layer = db->getLayer(3);
    EXPECT_EQ(std::vector<u32>{0}, rowsInBox(layer, {0, 0, 0, 0}));
    const Box empty[] = {{0.5, 0, -0.5, 0}, {0, 0.5, 0, -0.5}, {kNaN, 0, 0, 0}, {0, 0, 0, kNaN}};
    for (const Box& q : empty) EXPECT_EQ(std::vector<u32>{}, rowsInBox(layer, q));
    delete db;
}

// The index is made once and kept: field writes in place, the cursor and
// queries of both kinds in any order leave the answers as they were.
TEST(NorlVectorDbLayerQuery, RepeatedQueriesAgreeAcrossWritesAndTheCursor) {
    std::mt19937 rng(9);
    Bytes image = randomLayer(gtPolygon, cfTx24, true, 500, rng);
    NorlVectorDb* db = NorlVectorDb::load(image.data(), image.size());
    ASSERT_NE(nullptr, db);
    NorlVectorDbLayer* layer = db->getLayer(0);
    const Box q = {-20, -10, 30, 20};
    const std::vector<u32> first = rowsInBox(layer, q), firstExact = rowsInBox(layer, q, true);
    EXPECT_FALSE(first.empty());
    ASSERT_TRUE(layer->next() && layer->next());
    for (u32 r = 0; r < layer->getFeatureCount(); ++r) layer->tryGetFeatureAt(r)->setField(0, 7);
    EXPECT_EQ(first, rowsInBox(layer, q));
    EXPECT_EQ(firstExact, rowsInBox(layer, q, true));
    EXPECT_EQ(1, layer->row());
    delete db;
}

// The first query walks the chunks and indexes them on the way for the reads
// of the rows it finds: geometries read by handle after it are the cursor's,
// row for row (a wrong or missing chunk shows).
TEST(NorlVectorDbLayerQuery, ReadsAfterAFirstQueryAreTheCursors) {
    std::mt19937 rng(11);
    const auto same = [](const Box& a, const Box& b) { return std::memcmp(&a, &b, sizeof(Box)) == 0; };
    for (GeometryLikeEnum type : {gtLineString, gtPolygon}) {
        for (bool boxes : {false, true}) {
            for (bool exact : {false, true}) {
                SCOPED_TRACE(testing::Message() << "type " << type << " boxes " << boxes << " exact " << exact);
                Bytes image = randomLayer(type, cfF32, boxes, 300, rng);
                std::unique_ptr<NorlVectorDb> scanned(NorlVectorDb::load(image.data(), image.size()));
                const std::vector<rowsinbox::RowBounds> rows = rowsinbox::scan(scanned->getLayer(0));
                std::unique_ptr<NorlVectorDb> db(NorlVectorDb::load(image.data(), image.size()));
                NorlVectorDbLayer* layer = db->getLayer(0);
                rowsInBox(layer, kEverywhere, exact);
                rowsinbox::detail::BoundsSink sink;
                for (u32 r = 0; r < layer->getFeatureCount(); ++r) {
                    layer->tryGetFeatureAt(r)->fetchGeometry(&sink);
                    const rowsinbox::RowBounds got = sink.take();
                    EXPECT_TRUE(got.hasStoredBox == rows[r].hasStoredBox && same(got.stored, rows[r].stored) &&
                                same(got.decoded, rows[r].decoded))
                        << "row " << r;
                }
            }
        }
    }
}
