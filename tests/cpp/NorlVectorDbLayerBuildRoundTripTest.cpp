// Layer builder round trips: images built here load through the reader and
// give back every value and vertex they were given, and match the bytes of
// the test-only image writer where both can express the case.
#include <gtest/gtest.h>

#include <cmath>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <norldb/norldb.h>

#include "NorlVectorDbLayerBuildTestSupport.h"
#include "TestImageWriter.h"

using namespace ky;
using namespace layertest;

namespace {

// Posts the builder into a buffer of exactly byteLength() bytes.
Bytes postToVector(NorlVectorDbBuild& build) {
    Bytes image(build.byteLength());
    // The returned count must equal the buffer size; a short post records a failure, but the
    // vector is still returned and callers go on to load it.
    EXPECT_EQ(build.postToBuffer(image.data(), image.size()), image.size());
    return image;
}

// Holds a posted image together with the database loaded from it. image is declared before db, so
// it is built first and destroyed after db. Tests assert db is non-null before using it.
struct Loaded {
    Bytes image;
    std::unique_ptr<NorlVectorDb> db;
    explicit Loaded(NorlVectorDbBuild& build) : image(postToVector(build)) {
        db.reset(NorlVectorDb::load(image.data(), image.size()));
    }
};

// Copies zero-terminated 16-bit units into a u16string so wide fields can be compared with u""
// literals. A null pointer gives an empty string.
std::u16string wideOf(const u16* units) {
    std::u16string out;
    if (!units) return out;
    for (;; ++units) {
        u16 u;
        std::memcpy(&u, units, 2); // may be unaligned in the image
        if (u == 0) return out;
        out.push_back(static_cast<char16_t>(u));
    }
}

// Number of code steps per extent axis, indexed by the format value. The check below reads this
// table only for the quantised formats, which assumes cfTx16, cfTx24 and cfTx32 have the values 3,
// 4 and 5. Example: Tx16 over x from -180 to 180 gives one quantum of 360 / 65535, about 0.00549.
const double kScale[6] = {0, 0, 0, 65535.0, 16777215.0, 4294967295.0};

} // namespace

// Layer 0 "target" holds one feature with no fields, so references to (0, 0) have something to
// resolve to. Layer 1 "all" has the 11 scalar fields at indices 0..10 and the 10 list fields after
// them.
TEST(NorlVectorDbLayerBuildRoundTripTest, EveryFieldTypeReadsBack) {
    NorlVectorDbBuild build;
    build.setGeometryType(static_cast<GeometryLikeEnum>(gtNone));
    build.createLayerBegin("target")->addFeatureBegin();
    build.addFeatureEnd();
    NorlVectorDbLayerBuild* layer = build.createLayerBegin("all");
    layer->enableStringTableU32(true);
    const unsigned int types[] = {ftU8, ftU16, ftU32, ftI32, ftU8n, ftU16n, ftF32, ftF64, ftSTR, ftWSTR, ftFeatureRef};
    // Each field is named "f" plus its type value, and its index is its position in types. The
    // -10..10 range matters only for the normalised types.
    for (unsigned int t : types) layer->addField(("f" + std::to_string(t)).c_str(), t, -10.0, 10.0);
    // The list fields are numbered after the scalar ones, so the first of them is index 11.
    const unsigned int firstList = static_cast<unsigned int>(std::size(types));
    const unsigned int elementTypes[] = {ftU8, ftU16, ftU32, ftI32, ftU8n, ftU16n, ftF32, ftF64, ftFeatureRef, ftSTR};
    for (unsigned int t : elementTypes) layer->add_list_field(("l" + std::to_string(t)).c_str(), t);

    const int rows = 5;
    for (int r = 0; r < rows; ++r) {
        layer->addFeatureBegin();
        // Each value stays inside its type's range at every row. For example, 200 + r tops out at
        // 204 for u8, and 4000000000 + r fits u32 but not i32.
        layer->setField(0, 200 + r);
        layer->setField(1, 60000 + r);
        layer->setField(2, 4000000000.0 + r);
        layer->setField(3, -1000 * r);
        // -10 + 5r runs from -10 to 10 over rows 0..4, so both ends of the normalised range are
        // written.
        layer->setField(4, -10.0 + 5 * r);
        layer->setField(5, 2.5 * r);
        // Multiples of 0.25 are exact in float, so the F32 field can be compared exactly.
        layer->setField(6, 0.25 * r);
        // 1 / (r + 3) is not exact in float, so the exact comparison on read shows the F64 field
        // keeps full double precision.
        layer->setField(7, 1.0 / (r + 3));
        // Only two distinct strings occur across the five rows, so equal values repeat in
        // different rows.
        layer->setField(8, ("text " + std::to_string(r % 2)).c_str());
        // Contains a non-ASCII character. Since r stays below 10, the reader side rebuilds the
        // expected text with a single digit u'0' + r.
        layer->setField(9, (L"wide \u00e9" + std::to_wstring(r)).c_str());
        // Every row first points at the one feature of layer 0; row 0 is repatched after the loop.
        NorlVectorDbFeatureRef ref = NorlVectorDbFeatureRef::make(0, 0);
        layer->setField(10, &ref);
        // List r holds r + 1 elements of each element type.
        std::vector<std::uint8_t> bytes(8 * (r + 1));
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i + r);
        for (unsigned int k = 0; k < std::size(elementTypes); ++k) {
            const unsigned int width = fieldTypeListElementWidth(elementTypes[k]);
            if (elementTypes[k] == ftFeatureRef) {
                std::vector<NorlVectorDbFeatureRef> refs;
                // List references point into layer 1, at features 0..r of this same layer.
                for (int i = 0; i <= r; ++i) refs.push_back(NorlVectorDbFeatureRef::make(1, static_cast<u32>(i)));
                layer->set_field_list_refs(firstList + k, refs.data(), static_cast<unsigned int>(refs.size()));
            } else {
                // The length is given in bytes, not elements. A type whose list element width is 0
                // passes zero bytes, and the reader check expects an empty view for it.
                layer->set_field_list_numeric(firstList + k, bytes.data(), width * (r + 1));
            }
        }
        layer->addFeatureEnd();
    }
    // A reference to a later feature of this layer, patched in row 0.
    layer->update_feature_ref(0, 10, layer->createFeatureRef(4));

    Loaded loaded(build);
    ASSERT_TRUE(loaded.db);
    // Index 1, because "target" was created first and is layer 0.
    NorlVectorDbLayer* l = loaded.db->getLayer(1);
    ASSERT_TRUE(l);
    EXPECT_STREQ(l->name(), "all");
    ASSERT_EQ(l->getFeatureCount(), static_cast<u32>(rows));
    FieldTypeEnum type;
    double min, max;
    // getFieldDefn returns the field name and fills type, min and max through its reference
    // arguments.
    EXPECT_STREQ(l->getFieldDefn(5, type, min, max), "f6");
    EXPECT_EQ(type, ftU16n);
    EXPECT_EQ(min, -10.0);
    EXPECT_EQ(max, 10.0);
    for (int r = 0; r < rows; ++r) {
        ASSERT_TRUE(l->next());
        EXPECT_EQ(l->getFieldAsInt(0), 200 + r);
        EXPECT_EQ(l->getFieldAsInt(1), 60000 + r);
        // 4000000000 + r exceeds the int range, so it is read as a float.
        EXPECT_EQ(l->getFieldAsFloat(2), 4000000000.0 + r);
        EXPECT_EQ(l->getFieldAsInt(3), -1000 * r);
        EXPECT_NEAR(l->getFieldAsFloat(4), -10.0 + 5 * r, 20.0 / 255);
        EXPECT_NEAR(l->getFieldAsFloat(5), 2.5 * r, 20.0 / 65535);
        EXPECT_EQ(l->getFieldAsFloat(6), 0.25 * r);
        EXPECT_EQ(l->getFieldAsFloat(7), 1.0 / (r + 3));
        EXPECT_EQ(std::string(l->getFieldAsString(8)), "text " + std::to_string(r % 2));
        EXPECT_EQ(wideOf(l->getFieldAsWString(9)), u"wide \u00e9" + std::u16string(1, u'0' + r));
        NorlVectorDbFeatureRef* ref = l->getFieldAsFeatureRef(10);
        ASSERT_TRUE(ref);
        NorlVectorDbFeature* target = loaded.db->tryGetFeature(ref);
        ASSERT_TRUE(target);
        // Row 0 was repatched to a feature of "all"; every other row still points at "target".
        EXPECT_STREQ(target->layer()->name(), r == 0 ? "all" : "target");
        if (r == 0) {
            EXPECT_EQ(target->getFieldAsInt(0), 204);
        }

        // List fields are read through a feature fetched by index, alongside the next() cursor
        // used for the scalar fields.
        NorlVectorDbFeature* feature = l->tryGetFeatureAt(static_cast<u32>(r));
        ASSERT_TRUE(feature);
        for (unsigned int k = 0; k < std::size(elementTypes); ++k) {
            const unsigned int width = fieldTypeListElementWidth(elementTypes[k]);
            const chunk_data_t view = feature->getFieldAsListView(firstList + k);
            if (width == 0) {
                EXPECT_EQ(view.size, 0u);
                continue;
            }
            // The list size is counted in elements (r + 1), while view.size below is in bytes.
            EXPECT_EQ(feature->getFieldListSize(firstList + k), static_cast<u32>(r + 1));
            ASSERT_EQ(view.size, static_cast<size_t>(width * (r + 1))) << k;
            if (elementTypes[k] == ftFeatureRef) {
                // The last reference sits at index r and was made with feature index i = r.
                NorlVectorDbFeatureRef* last = feature->getFieldListRefAt(firstList + k, static_cast<u32>(r));
                ASSERT_TRUE(last);
                EXPECT_EQ(last->decodeIFeature(), static_cast<u32>(r));
            } else {
                for (size_t i = 0; i < view.size; ++i) EXPECT_EQ(view.pdata[i], static_cast<std::uint8_t>(i + r));
            }
        }
    }
    // After the five rows, the cursor reports no further feature.
    EXPECT_FALSE(l->next());
}

TEST(NorlVectorDbLayerBuildRoundTripTest, BulkColumnsReadBack) {
    NorlVectorDbBuild build;
    build.setGeometryType(static_cast<GeometryLikeEnum>(gtNone));
    NorlVectorDbLayerBuild* layer = build.createLayerBegin("bulk");
    layer->addField("id", ftU32);
    layer->addField("name", ftSTR);
    layer->addField("h", ftU16n, 0, 100);
    layer->addField("note", ftSTR);
    // The row count comes from truncate, and every column is then filled wholesale, with no
    // per-feature calls.
    layer->setTableBufferMaterialized(false);
    build.truncate("bulk", 3);
    const std::uint32_t ids[3] = {7, 8, 9};
    // These codes cover the bottom, middle and top of the 16-bit range. Over 0..100 they read back
    // as 0, about 49.9992, and 100.
    const std::uint16_t codes[3] = {0, 32767, 65535};
    // The size is passed in bytes: sizeof ids is 12, that is 3 rows of 4 bytes.
    layer->setNumericColumnBulk(0, ids, sizeof ids);
    layer->setNumericColumnBulk(2, codes, sizeof codes);
    // Four offsets bound three rows. Row r spans offsets[r]..offsets[r+1] in "alphaxyz": 0..5 is
    // "alpha", 5..5 is empty, and 5..8 is "xyz".
    const unsigned int offsets[4] = {0, 5, 5, 8};
    layer->setStringColumnBulk(1, offsets, 4, reinterpret_cast<const unsigned char*>("alphaxyz"), 8);
    const utf8_view_t notes[3] = {{"n0", 2}, {"n1", 2}, {"n2", 2}};
    // Row 1 is flagged invalid; expectNotes shows it reads back as an empty string, not "n1".
    const u8 valid[3] = {1, 0, 1};
    layer->setStringColumnFromViews(3, notes, 3, valid);

    Loaded loaded(build);
    ASSERT_TRUE(loaded.db);
    NorlVectorDbLayer* l = loaded.db->getLayer(0);
    const char* names[3] = {"alpha", "", "xyz"};
    const char* expectNotes[3] = {"n0", "", "n2"};
    for (int r = 0; r < 3; ++r) {
        ASSERT_TRUE(l->next());
        EXPECT_EQ(l->getFieldAsInt(0), static_cast<int>(ids[r]));
        EXPECT_NEAR(l->getFieldAsFloat(2), 100.0 * codes[r] / 65535, 1e-9);
        const chunk_data_t name = l->getFieldAsStringView(1);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(name.pdata), name.size), names[r]);
        const chunk_data_t note = l->getFieldAsStringView(3);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(note.pdata), note.size), expectNotes[r]);
    }
}

TEST(NorlVectorDbLayerBuildRoundTripTest, EveryGeometryTypeAndFormatReadsBack) {
    const double extent[4] = {-180, -90, 180, 90};
    const CoordinateFormatEnum formats[] = {cfF32, cfF64, cfTx16, cfTx24, cfTx32};
    // Coordinates on and inside the extent, including its corners.
    const std::vector<point2_t> line = {{-180, -90}, {-12.345678, 45.678901}, {0.1, -0.1}, {179.999, 89.5}, {180, 90}};
    // The first polygon has an outer ring and one inner ring; the second has a single ring. Each
    // ring repeats its first vertex at the end.
    const char* polygonWkt = "MULTIPOLYGON(((-10 -10,10 -10,10 10,-10 10,-10 -10),(-1 -1,1 -1,1 1,-1 -1)),"
                             "((100.25 50.5,120 50.5,120 60,100.25 50.5)))";
    for (CoordinateFormatEnum format : formats) {
        for (bool boxes : {false, true}) {
            // Labels any failure with the numeric format value and the box flag.
            SCOPED_TRACE(std::to_string(format) + (boxes ? " with boxes" : ""));
            NorlVectorDbBuild build;
            // Each layer is ended before the defaults change for the next.
            testing::internal::CaptureStdout();
            build.setExtent(extent[0], extent[1], extent[2], extent[3]);
            // The geometry type, format and box flag apply to layers begun after this call.
            build.setGeometryType(gtPoint, format, boxes);
            NorlVectorDbLayerBuild* points = build.createLayerBegin("points");
            for (const point2_t& p : line) {
                points->addFeatureBegin();
                // A count of 0 is passed for a single point; the linestring at 216 passes its
                // vertex count, and raw input at 231 passes its byte length.
                points->setGeometry(const_cast<point2_t*>(&p), 0, ginPoint2);
                points->addFeatureEnd();
            }
            build.createLayerEnd();
            build.setGeometryType(gtLineString, format, boxes);
            NorlVectorDbLayerBuild* lines = build.createLayerBegin("lines");
            lines->addFeatureBegin();
            lines->setGeometry(const_cast<point2_t*>(line.data()), line.size(), ginLineString);
            lines->addFeatureEnd();
            lines->addFeatureBegin();
            lines->setGeometry(const_cast<char*>("MULTILINESTRING((0 0,1 1),(2 2,3 3,4 4))"), 0, ginWKT);
            lines->addFeatureEnd();
            build.createLayerEnd();
            build.setGeometryType(gtPolygon, format, boxes);
            NorlVectorDbLayerBuild* polygons = build.createLayerBegin("polygons");
            polygons->addFeatureBegin();
            polygons->setGeometry(const_cast<char*>(polygonWkt), 0, ginWKT);
            polygons->addFeatureEnd();
            build.createLayerEnd();
            build.setGeometryType(gtAny, format, boxes);
            NorlVectorDbLayerBuild* raw = build.createLayerBegin("raw");
            raw->addFeatureBegin();
            raw->setGeometry(const_cast<char*>("opaque"), 6, ginRAW);
            raw->addFeatureEnd();
            build.createLayerEnd();
            testing::internal::GetCapturedStdout();

            Loaded loaded(build);
            ASSERT_TRUE(loaded.db);
            // Allowed error per axis: none for F64, float rounding for F32,
            // one quantum (codes are truncated) for the quantised formats.
            auto check = [&](double got, double want, int axis) {
                // Axis 0 uses extent[0]..extent[2] and axis 1 uses extent[1]..extent[3], matching
                // the x and y halves of the extent.
                const double min = extent[axis], max = extent[axis + 2];
                if (format == cfF64)
                    EXPECT_EQ(got, want);
                else if (format == cfF32)
                    EXPECT_EQ(got, static_cast<double>(static_cast<float>(want)));
                else
                    EXPECT_NEAR(got, want, (max - min) / kScale[format] * 1.000001);
            };
            // Vertices from all parts and rings are compared as one flat sequence.
            auto checkPoints = [&](const GeometryUtils& g, const std::vector<point2_t>& want) {
                ASSERT_EQ(g.points.size(), want.size());
                for (size_t i = 0; i < want.size(); ++i) {
                    check(g.points[i].x, want[i].x, 0);
                    check(g.points[i].y, want[i].y, 1);
                }
                if (boxes) { // the decoded box encloses the vertices
                    for (const point2_t& p : g.points) {
                        EXPECT_LE(g.minx, p.x);
                        EXPECT_LE(g.miny, p.y);
                        EXPECT_GE(g.maxx, p.x);
                        EXPECT_GE(g.maxy, p.y);
                    }
                }
            };

            // Layers load in creation order: points, lines, polygons, raw.
            NorlVectorDbLayer* l = loaded.db->getLayer(0);
            for (const point2_t& p : line) {
                ASSERT_TRUE(l->next());
                GeometryUtils g;
                l->fetchGeometry(&g);
                EXPECT_EQ(g.gtype, gtPoint);
                check(g.point.x, p.x, 0);
                check(g.point.y, p.y, 1);
            }

            l = loaded.db->getLayer(1);
            ASSERT_TRUE(l->next());
            GeometryUtils g;
            l->fetchGeometry(&g);
            // A plain linestring decodes as one part.
            ASSERT_EQ(g.get_part_count(), 1);
            checkPoints(g, line);
            ASSERT_TRUE(l->next());
            l->fetchGeometry(&g);
            // The multilinestring gives two parts; the second has 3 vertices, and the flat list
            // holds all 5.
            ASSERT_EQ(g.get_part_count(), 2);
            EXPECT_EQ(g.get_part_length(1), 3);
            checkPoints(g, {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}});

            l = loaded.db->getLayer(2);
            ASSERT_TRUE(l->next());
            l->fetchGeometry(&g);
            EXPECT_EQ(g.gtype, gtPolygon);
            // Two polygons, with two rings in the first (outer and hole) and one in the second.
            ASSERT_EQ(g.get_polygon_count(), 2);
            EXPECT_EQ(g.get_polygon_part_count(0), 2);
            EXPECT_EQ(g.get_polygon_part_count(1), 1);
            // The 13 vertices are 5 + 4 + 4, in ring order, with each ring's closing vertex
            // included.
            checkPoints(g, {{-10, -10},
                            {10, -10},
                            {10, 10},
                            {-10, 10},
                            {-10, -10},
                            {-1, -1},
                            {1, -1},
                            {1, 1},
                            {-1, -1},
                            {100.25, 50.5},
                            {120, 50.5},
                            {120, 60},
                            {100.25, 50.5}});

            l = loaded.db->getLayer(3);
            ASSERT_TRUE(l->next());
            const chunk_data_t chunk = l->getGeometryLikeChunk();
            ASSERT_EQ(chunk.size, 6u); // the reader hands out the payload of a raw chunk
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(chunk.pdata), 6), "opaque");
        }
    }
}

// Feature 0 gets no geometry and feature 1 gets unparseable WKT. The check is that feature 2 still
// decodes its own geometry afterwards.
TEST(NorlVectorDbLayerBuildRoundTripTest, FeaturesAfterAMissingGeometryKeepTheirOwn) {
    for (GeometryLikeEnum type : {gtPoint, gtLineString, gtPolygon}) {
        NorlVectorDbBuild build;
        build.setExtent(0, 0, 100, 100);
        build.setGeometryType(type, cfTx16, true);
        NorlVectorDbLayerBuild* layer = build.createLayerBegin("m");
        const point2_t p = {40, 60};
        const point2_t pts[2] = {{10, 20}, {30, 40}};
        testing::internal::CaptureStdout();
        for (int k = 0; k < 3; ++k) {
            layer->addFeatureBegin();
            if (k == 2) {
                if (type == gtPoint) layer->setGeometry(const_cast<point2_t*>(&p), 0, ginPoint2);
                if (type == gtLineString) layer->setGeometry(const_cast<point2_t*>(pts), 2, ginLineString);
                if (type == gtPolygon)
                    layer->setGeometry(const_cast<char*>("POLYGON((10 20,30 40,10 40,10 20))"), 0, ginWKT);
            }
            if (k == 1) layer->setGeometry(const_cast<char*>("garbage"), 0, ginWKT);
            layer->addFeatureEnd();
        }
        testing::internal::GetCapturedStdout();
        Loaded loaded(build);
        ASSERT_TRUE(loaded.db);
        NorlVectorDbFeature* f = loaded.db->getLayer(0)->tryGetFeatureAt(2);
        ASSERT_TRUE(f);
        GeometryUtils g;
        f->fetchGeometry(&g);
        if (type == gtPoint) {
            // The tolerance of 100 / 65535 is one Tx16 quantum over the 0..100 extent.
            EXPECT_NEAR(g.point.x, 40, 100.0 / 65535);
            EXPECT_NEAR(g.point.y, 60, 100.0 / 65535);
        } else {
            ASSERT_GE(g.points.size(), 2u);
            // The line and the polygon ring both have (30, 40) as their second vertex, so one
            // check covers both.
            EXPECT_NEAR(g.points[1].x, 30, 100.0 / 65535);
            EXPECT_NEAR(g.points[1].y, 40, 100.0 / 65535);
        }
    }
}

TEST(NorlVectorDbLayerBuildRoundTripTest, ImagesMatchTheTestWriterByteForByte) {
    // Builder side.
    NorlVectorDbBuild build;
    // Every quantised value below follows from these spans: x over 0..1000 and y over 0..500.
    build.setExtent(0, 0, 1000, 500);
    build.setGeometryType(gtLineString, cfTx16, true);
    NorlVectorDbLayerBuild* roads = build.createLayerBegin("roads");
    roads->addField("lanes", ftU8);
    roads->addField("speed", ftU16n, 0, 200);
    roads->addField("name", ftSTR);
    roads->addField("wname", ftWSTR);
    roads->addField("next", ftFeatureRef);
    roads->add_list_field("ids", ftU32);
    const point2_t a[2] = {{0, 0}, {1000, 500}};
    const point2_t b[3] = {{250, 125}, {500, 250}, {750, 375}};
    const std::uint32_t ids[3] = {11, 12, 13};
    roads->addFeatureBegin();
    roads->setField(0, 2);
    roads->setField(1, 100.0);
    roads->setField(2, "Main");
    roads->setField(3, L"M\u00e4in");
    roads->set_field_list_numeric(5, ids, 8);
    roads->setGeometry(const_cast<point2_t*>(a), 2, ginLineString);
    roads->addFeatureEnd();
    // Made after the first feature ended. The writer side stores it as five zero bytes in row 1's
    // field 4.
    NorlVectorDbFeatureRef* first = roads->createFeatureRef();
    roads->addFeatureBegin();
    roads->setField(0, 4);
    roads->setField(1, 50.0);
    roads->setField(2, "Side");
    roads->setField(3, L"M\u00e4in");
    roads->setField(4, first);
    roads->set_field_list_numeric(5, ids + 2, 4);
    roads->setGeometry(const_cast<point2_t*>(b), 3, ginLineString);
    roads->addFeatureEnd();
    testing::internal::CaptureStdout();
    build.createLayerEnd();
    testing::internal::GetCapturedStdout();
    build.setGeometryType(static_cast<GeometryLikeEnum>(gtNone));
    NorlVectorDbLayerBuild* tags = build.createLayerBegin("tags");
    tags->addField("k", ftU32);
    tags->addField("v", ftSTR);
    // The tags layer fills two rows through bulk columns, as in BulkColumnsReadBack.
    build.truncate("tags", 2);
    // Rows read "ab" (0..2) and "cde" (2..5).
    const unsigned int offsets[3] = {0, 2, 5};
    tags->setStringColumnBulk(1, offsets, 3, reinterpret_cast<const unsigned char*>("abcde"), 5);
    const std::uint32_t ks[2] = {5, 6};
    tags->setNumericColumnBulk(0, ks, 8);
    const Bytes built = postToVector(build);

    // The same image from the test writer.
    testimg::Layer r;
    r.name = "roads";
    r.geometryType = gtLineString;
    r.coordinateFormat = cfTx16;
    r.boxFlag = 1;
    r.extent[0] = 0;
    r.extent[1] = 0;
    r.extent[2] = 1000;
    r.extent[3] = 500;
    r.addField("lanes", ftU8);
    r.addField("speed", ftU16n, 0, 200);
    r.addField("name", ftSTR);
    r.addField("wname", ftWSTR);
    r.addField("next", ftFeatureRef);
    r.addField("ids", ftList, 0, 0, -1, ftU32);
    // Box codes: the bounds widened by one quantum, limited to 0..65535.
    const std::uint16_t boxA[4] = {0, 0, 65535, 65535};
    // For b, x 250..750 over 0..1000 and y 125..375 over 0..500 both give codes
    // 16383.75..49151.25. Widening by one and truncating gives 16382 and 49152. For a, 0 - 1 is
    // limited to 0 and 65535 + 1 to 65535.
    const std::uint16_t boxB[4] = {16382, 16382, 49152, 49152};
    // Vertex codes are value / span * 65535; for example, 250 / 1000 * 65535 = 16383.75.
    testimg::append(r.geometry, testimg::partsChunk(cfTx16, {{2, {{0, 0}, {65535, 65535}}}}, boxA));
    testimg::append(
        r.geometry,
        testimg::partsChunk(cfTx16, {{2, {{16383.75, 16383.75}, {32767.5, 32767.5}, {49151.25, 49151.25}}}}, boxB));
    size_t row = r.addRow();
    r.set<std::uint8_t>(row, 0, 2);
    r.set<std::uint16_t>(row, 1, 32767);
    // String fields hold indices into r.strings: 0 is "Main" here and 1 is "Side" in row 1.
    r.set<std::uint16_t>(row, 2, 0);
    // Both rows' wide text is the same, so it appears once in wideStrings and both rows use index
    // 0.
    r.set<std::uint16_t>(row, 3, 0);
    // The list field starts at element 0; the four bytes after that hold the element count, 2 for
    // the 8 bytes set on the builder.
    r.set<std::uint32_t>(row, 5, 0);
    std::memcpy(r.rows.data() + row * r.rowSize() + r.fields[5].offset + 4, "\x02\0\0\0", 4);
    row = r.addRow();
    r.set<std::uint8_t>(row, 0, 4);
    r.set<std::uint16_t>(row, 1, 16383);
    r.set<std::uint16_t>(row, 2, 1);
    r.set<std::uint16_t>(row, 3, 0);
    std::memcpy(r.rows.data() + row * r.rowSize() + r.fields[4].offset, "\0\0\0\0\0", 5);
    // Row 1's list starts at element 2 of the shared block, which holds 13, with a count of 1.
    r.set<std::uint32_t>(row, 5, 2);
    std::memcpy(r.rows.data() + row * r.rowSize() + r.fields[5].offset + 4, "\x01\0\0\0", 4);
    r.strings = {"Main", "Side"};
    r.wideStrings = {u"M\u00e4in"};
    testimg::ListBlock list{5, 4, 3, {}};
    // All three ids sit back to back in one block, addressed by each row's start and count.
    for (std::uint32_t id : ids) testimg::put<std::uint32_t>(list.data, id);
    r.lists.push_back(list);

    testimg::Layer t;
    t.name = "tags";
    t.geometryType = 0xFFFF;
    t.coordinateFormat = cfF32; // the builder's default format
    // The tags layer carries the same extent, since setExtent was called only once on the builder.
    t.extent[0] = 0;
    t.extent[1] = 0;
    t.extent[2] = 1000;
    t.extent[3] = 500;
    t.addField("k", ftU32);
    t.addField("v", ftSTR, 0.0, 1.0, 0);
    t.addRow();
    t.addRow();
    t.set<std::uint32_t>(0, 0, 5);
    t.set<std::uint32_t>(1, 0, 6);
    // Mirrors the builder's setStringColumnBulk call for field 1.
    t.columns.push_back(testimg::StringColumn{1, {0, 2, 5}, "abcde"});

    const Bytes expected = testimg::image({r, t});
    ASSERT_EQ(built.size(), expected.size());
    // Stops at the first differing byte and reports its index.
    for (size_t i = 0; i < built.size(); ++i) ASSERT_EQ(built[i], expected[i]) << "first difference at byte " << i;
}
