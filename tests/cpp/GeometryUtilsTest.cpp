/*
 * Tests of the reader's geometry decoding on one-layer images built by testimg: each test loads an
 * image, walks the features with next, and checks chunk sizes and positions or what fetchGeometry
 * delivers to a sink. RecordingSink logs every begin, part and end call in order, and it can
 * refuse at begin. The GeometryUtils collector gathers the parts into points, parts and polygons.
 * Chunk pointers point into Db's own image bytes, so the image must stay alive as long as the
 * loaded database.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include <norldb/norldb.h>

#include "TestImageWriter.h"

using namespace ky;
using testimg::Bytes;
using testimg::Part;

namespace {

// Records every call it receives.
class RecordingSink : public GeometryReturn {
public:
    // This is the value begin returns. When it is false, the reader stops right after begin, as
    // the refusal case in BoxIsDecodedAndPassedMinFirst shows.
    bool accept = true;
    std::vector<std::string> calls;
    std::vector<double> box;
    std::vector<std::vector<point2_t>> parts;

    bool begin(const double* b) override {
        calls.push_back(b ? "begin(box)" : "begin");
        // With no box the assignment gets an empty range, so box stays empty rather than holding
        // stale values.
        box.assign(b ? b : nullptr, b ? b + 4 : nullptr);
        return accept;
    }
    void returnGeomrtryPart(GeometryPartEnum kind, point2_t* pts, int count) override {
        calls.push_back("part" + std::to_string(kind));
        parts.emplace_back(pts, pts + count);
    }
    void end() override { calls.push_back("end"); }
};

// The image member is declared before db, so it is built before load reads it. The destructor
// deletes db while image is still alive.
struct Db {
    Bytes image;
    NorlVectorDb* db;
    explicit Db(const testimg::Layer& l) : image(testimg::image({l})) {
        db = NorlVectorDb::load(image.data(), image.size());
    }
    ~Db() { delete db; }
    NorlVectorDbLayer* layer() const { return db->getLayer(0); }
};

// The extent runs from 0 to 100 on both axes. A quantised code therefore decodes to 100 * code /
// max; for example, 65535 in cfTx16 gives 100.
testimg::Layer geometryLayer(int type, int format, bool box = false) {
    testimg::Layer l;
    l.geometryType = static_cast<std::uint16_t>(type);
    l.coordinateFormat = static_cast<std::uint16_t>(format);
    l.boxFlag = box ? 1 : 0;
    l.extent[0] = 0;
    l.extent[1] = 0;
    l.extent[2] = 100;
    l.extent[3] = 100;
    return l;
}

} // namespace

TEST(GeometryDecoding, ChunkSizesFollowTheirCounts) {
    std::vector<std::pair<double, double>> three = {{1, 2}, {3, 4}, {5, 6}};
    // Three cfF64 vertices take 48 bytes, so this chunk has 5 bytes of header. The box case adds
    // four 16-bit codes, which is 8 bytes. All the sizes below fit this pattern: 2 bytes, plus 3
    // per part, plus the vertex bytes, plus 8 for a box. For example, the two-ring cfTx16 case is
    // 2 + 6 + 9 * 4 = 44.
    EXPECT_EQ(53u, testimg::partsChunk(cfF64, {{gptLineString, three}}).size());
    const std::uint16_t box[4] = {0, 0, 1, 1};
    EXPECT_EQ(61u, testimg::partsChunk(cfF64, {{gptLineString, three}}, box).size());

    struct Case {
        testimg::Layer layer;
        Bytes chunk;
        size_t size;
    } cases[] = {
        {geometryLayer(gtLineString, cfF64), testimg::partsChunk(cfF64, {{gptLineString, three}}), 53},
        {geometryLayer(gtLineString, cfF64, true), testimg::partsChunk(cfF64, {{gptLineString, three}}, box), 61},
        {geometryLayer(gtPolygon, cfTx16),
         testimg::partsChunk(cfTx16, {{gptRingExternal, {{0, 0}, {9, 0}, {9, 9}, {0, 9}, {0, 0}}},
                                      {gptRingInternal, {{1, 1}, {2, 1}, {2, 2}, {1, 1}}}}),
         44},
        {geometryLayer(gtLineString, cfTx24), testimg::partsChunk(cfTx24, {}), 2},
        {geometryLayer(gtPolygon, cfTx32, true), testimg::partsChunk(cfTx32, {}, box), 10},
    };
    for (Case& c : cases) {
        c.layer.geometry = c.chunk;
        // The second feature's chunk must start exactly c.size bytes after the first. This shows
        // that the walk steps by the size the counts give.
        testimg::append(c.layer.geometry, c.chunk); // two features, to see the walk step
        c.layer.featureCount = 2;
        Db d(c.layer);
        NorlVectorDbLayer* l = d.layer();
        ASSERT_TRUE(l->next());
        chunk_data_t first = l->getGeometryLikeChunk();
        EXPECT_EQ(c.size, first.size);
        ASSERT_TRUE(l->next());
        EXPECT_EQ(first.pdata + c.size, l->getGeometryLikeChunk().pdata);
        EXPECT_FALSE(l->next());
    }
}

TEST(GeometryDecoding, AnyChunksAreReturnedButNeverDecoded) {
    testimg::Layer l = geometryLayer(gtAny, cfF32);
    Bytes payload(10, 0xAB);
    testimg::append(l.geometry, testimg::anyChunk(payload));
    testimg::append(l.geometry, testimg::anyChunk({1, 2, 3}));
    l.featureCount = 2;
    Db d(l);
    NorlVectorDbLayer* layer = d.layer();
    ASSERT_TRUE(layer->next());
    chunk_data_t c = layer->getGeometryLikeChunk();
    EXPECT_EQ(10u, c.size);
    EXPECT_EQ(d.image.data() + 20 + 144 + 4, c.pdata);
    RecordingSink sink;
    layer->fetchGeometry(&sink);
    EXPECT_TRUE(sink.calls.empty());
    ASSERT_TRUE(layer->next());
    EXPECT_EQ(3u, layer->getGeometryLikeChunk().size);
    // The next payload sits 14 bytes further on. That is the 10 payload bytes plus the 4 bytes
    // that come before each raw payload, as the +4 in the offset above shows.
    EXPECT_EQ(c.pdata + 14, layer->getGeometryLikeChunk().pdata);
}

TEST(GeometryDecoding, QuantisedPointDecodesOnTheExtent) {
    testimg::Layer l = geometryLayer(gtPoint, cfTx16);
    testimg::putVertex(l.geometry, cfTx16, 65535, 0);
    l.featureCount = 1;
    Db d(l);
    NorlVectorDbLayer* layer = d.layer();
    RecordingSink sink;
    // Before the first next there is no current feature, so the sink receives no calls at all.
    layer->fetchGeometry(&sink); // before the first next: nothing
    EXPECT_TRUE(sink.calls.empty());
    ASSERT_TRUE(layer->next());
    layer->fetchGeometry(&sink);
    EXPECT_EQ((std::vector<std::string>{"begin", "part1", "end"}), sink.calls);
    // Code 65535 is the top cfTx16 code, so x decodes to the extent's maximum of 100. The y code
    // of 0 decodes to the minimum.
    EXPECT_EQ(100.0, sink.parts[0][0].x);
    EXPECT_EQ(0.0, sink.parts[0][0].y);

    GeometryUtils g;
    layer->fetchGeometry(&g);
    EXPECT_EQ(gtPoint, g.gtype);
    EXPECT_EQ(100.0, g.point.x);
    // The collector keeps a point in its point member, not as a part. After a fetch its bounds
    // read NaN, while a fresh collector starts at 0 (see CollectorRules).
    EXPECT_EQ(0, g.get_part_count());
    EXPECT_EQ(0, g.np());
    EXPECT_TRUE(std::isnan(g.minx) && std::isnan(g.maxy));
}

TEST(GeometryDecoding, EveryCoordinateFormatDecodes) {
    const double extentMax = 100.0;
    struct Case {
        int format;
        double code; // stored value (the coordinate itself for float formats)
        double expect;
    } cases[] = {
        {cfF32, 12.5, 12.5},
        {cfF64, 0.1, 0.1},
        {cfTx16, 65535, extentMax},
        {cfTx24, 16777215, extentMax},
        {cfTx32, 4294967295.0, extentMax},
        {cfTx24, 0, 0.0},
    };
    // Each case is a two-vertex line. Only the first vertex is checked, and the top code of each
    // quantised format must land on 100.
    for (const Case& c : cases) {
        testimg::Layer l = geometryLayer(gtLineString, c.format);
        l.geometry = testimg::partsChunk(c.format, {{gptLineString, {{c.code, c.code}, {0, 0}}}});
        l.featureCount = 1;
        Db d(l);
        NorlVectorDbLayer* layer = d.layer();
        ASSERT_TRUE(layer->next());
        GeometryUtils g;
        layer->fetchGeometry(&g);
        ASSERT_EQ(2, g.np()) << c.format;
        EXPECT_DOUBLE_EQ(c.expect, g.get_point_at(0)->x) << c.format;
        EXPECT_DOUBLE_EQ(c.expect, g.get_point_at(0)->y) << c.format;
        EXPECT_EQ(gtLineString, g.gtype);
    }
}

TEST(GeometryDecoding, BoxIsDecodedAndPassedMinFirst) {
    testimg::Layer l = geometryLayer(gtLineString, cfF32, true);
    const std::uint16_t box[4] = {0, 6553, 65535, 32767};
    l.geometry = testimg::partsChunk(cfF32, {{gptLineString, {{1, 2}}}}, box);
    l.featureCount = 1;
    Db d(l);
    NorlVectorDbLayer* layer = d.layer();
    ASSERT_TRUE(layer->next());
    RecordingSink sink;
    layer->fetchGeometry(&sink);
    ASSERT_EQ(4u, sink.box.size());
    EXPECT_EQ(0.0, sink.box[0]);
    // The box codes are 16-bit codes scaled onto the extent even though the layer stores cfF32
    // vertices. For example, 6553 becomes 100 * 6553 / 65535. Minimums come first, then maximums.
    EXPECT_EQ(100.0 * 6553 / 65535, sink.box[1]);
    EXPECT_EQ(100.0, sink.box[2]);
    EXPECT_EQ(100.0 * 32767 / 65535, sink.box[3]);

    RecordingSink refuse;
    refuse.accept = false;
    // When begin refuses, the sink gets no parts and no end call.
    layer->fetchGeometry(&refuse);
    EXPECT_EQ((std::vector<std::string>{"begin(box)"}), refuse.calls);
}

TEST(GeometryDecoding, PolygonsAreCollectedWithTheirRings) {
    testimg::Layer l = geometryLayer(gtPolygon, cfF64);
    l.geometry = testimg::partsChunk(cfF64, {{gptRingExternal, {{0, 0}, {4, 0}, {4, 4}, {0, 0}}},
                                             {gptRingInternal, {{1, 1}, {2, 1}, {1, 1}}},
                                             {gptRingInternal, {{3, 3}, {3.5, 3}, {3, 3}}},
                                             {gptRingExternal, {{10, 10}, {11, 10}, {11, 11}, {10, 10}}}});
    testimg::append(l.geometry, testimg::partsChunk(cfF64, {}));
    l.featureCount = 2;
    Db d(l);
    NorlVectorDbLayer* layer = d.layer();
    ASSERT_TRUE(layer->next());
    GeometryUtils g;
    layer->fetchGeometry(&g);
    EXPECT_EQ(gtPolygon, g.gtype);
    ASSERT_EQ(4, g.get_part_count());
    ASSERT_EQ(2, g.get_polygon_count());
    // Each external ring opens a polygon. Rings 0 to 2 make the first polygon and ring 3 the
    // second. With ring sizes 4, 3, 3 and 4, the parts start at points 0, 4, 7 and 10, and there
    // are 14 points in all.
    EXPECT_EQ(0, g.get_polygon_first_part(0));
    EXPECT_EQ(3, g.get_polygon_first_part(1));
    EXPECT_EQ(3, g.get_polygon_part_count(0));
    EXPECT_EQ(1, g.get_polygon_part_count(1));
    EXPECT_EQ(0, g.get_part_first_point(0));
    EXPECT_EQ(4, g.get_part_first_point(1));
    EXPECT_EQ(7, g.get_part_first_point(2));
    EXPECT_EQ(10, g.get_part_first_point(3));
    EXPECT_EQ(14, g.np());
    EXPECT_EQ(4, g.part_data()[0]);
    EXPECT_EQ(gptRingInternal, g.part_type[2]);

    // An empty geometry clears the parts and keeps the previous kind.
    ASSERT_TRUE(layer->next());
    RecordingSink sink;
    layer->fetchGeometry(&sink);
    EXPECT_EQ((std::vector<std::string>{"begin", "end"}), sink.calls);
    layer->fetchGeometry(&g);
    EXPECT_EQ(0, g.np());
    EXPECT_EQ(0, g.get_part_count());
    EXPECT_EQ(gtPolygon, g.gtype);
}

TEST(GeometryUtils, CollectorRules) {
    GeometryUtils g;
    EXPECT_EQ(0, g.gtype);
    EXPECT_EQ(0.0, g.minx);
    point2_t pts[3] = {{3, 1}, {-2, 5}, {0, 0}};
    g.begin(nullptr);
    g.returnGeomrtryPart(gptRingInternal, pts, 2); // no polygon started: only a part
    EXPECT_EQ(0, g.get_polygon_count());
    EXPECT_EQ(1, g.get_part_count());
    g.returnGeomrtryPart(gptLineString, pts, 3);
    // The bounds cover every point collected since begin, from both parts. This gives min x -2
    // from (-2, 5), min y 0 from (0, 0), and maxima 3 and 5.
    g.udpate_bounding_box();
    EXPECT_EQ(-2, g.minx);
    EXPECT_EQ(0, g.miny);
    EXPECT_EQ(3, g.maxx);
    EXPECT_EQ(5, g.maxy);

    // After a point part, inner rings and unknown kinds are not recorded.
    g.begin(nullptr);
    g.returnGeomrtryPart(gptPoint2, pts + 1, 1);
    g.returnGeomrtryPart(gptRingInternal, pts, 3);
    g.returnGeomrtryPart(static_cast<GeometryPartEnum>(9), pts, 3);
    EXPECT_EQ(gtPoint, g.gtype);
    // The point is taken from the point part's single vertex, pts[1] = (-2, 5).
    EXPECT_EQ(-2, g.point.x);
    EXPECT_EQ(0, g.get_part_count());
    EXPECT_EQ(0, g.np());
}

TEST(GeometryDecoding, HandlesDecodeThroughTheChunkIndex) {
    testimg::Layer l = geometryLayer(gtLineString, cfF32);
    for (int i = 0; i < 4; ++i) {
        testimg::append(l.geometry, testimg::partsChunk(cfF32, {{gptLineString, {{double(i), 0}, {double(i), 1}}}}));
    }
    l.featureCount = 4;
    Db d(l);
    NorlVectorDbLayer* layer = d.layer();
    GeometryUtils g;
    // tryGetFeatureAt reaches the fourth feature by index without any call to next. Its line is
    // (3, 0) to (3, 1).
    layer->tryGetFeatureAt(3)->fetchGeometry(&g);
    ASSERT_EQ(2, g.np());
    EXPECT_EQ(3.0, g.get_point_at(1)->x);
    EXPECT_EQ(1.0, g.get_point_at(1)->y);
}
