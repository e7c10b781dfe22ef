// Geometries of blocks of rows as ragged arrays (GeoArrow layout): the
// builder's setGeometries stores exactly the chunks of the per-feature calls,
// the reader's getGeometries gives back what fetchGeometry gives, and the
// reads of listed rows give what the reads of one row give.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <norldb/norldb.h>

#include "GeometryIngestCheck.h"
#include "NorlVectorDbLayerBuildTestSupport.h"

using namespace ky;
using namespace layertest;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Ragged arrays owned by the test, with the view the builder reads.
struct Ragged {
    explicit Ragged(GeometryLikeEnum t) : type(t) {}
    GeometryLikeEnum type;
    std::vector<point2_t> coords;
    std::vector<std::int64_t> parts = {0};    // into coords
    std::vector<std::int64_t> polygons = {0}; // into parts
    std::vector<std::int64_t> rows = {0};     // into parts or polygons
    std::vector<u8> missing;

    u32 rowCount() const { return static_cast<u32>(type == gtPoint ? coords.size() : rows.size() - 1); }
    void part(std::initializer_list<point2_t> v) {
        coords.insert(coords.end(), v);
        parts.push_back(static_cast<std::int64_t>(coords.size()));
    }
    void closePolygon() { polygons.push_back(static_cast<std::int64_t>(parts.size() - 1)); }
    void closeRow(bool absent = false) {
        rows.push_back(static_cast<std::int64_t>(type == gtPolygon ? polygons.size() - 1 : parts.size() - 1));
        missing.push_back(absent ? 1 : 0);
    }
    void point(double x, double y, bool absent = false) {
        coords.push_back(point2_t{x, y});
        missing.push_back(absent ? 1 : 0);
    }
    // Rows [first, first + count) as a view: the offsets of a slice need not
    // start at 0.
    GeometryArraysView view(u32 first, u32 count) const {
        GeometryArraysView v;
        if (type == gtPoint) {
            v.coords = coords.data() + first;
            v.coordCount = count;
        } else {
            v.coords = coords.data();
            v.coordCount = coords.size();
            v.partOffsets = parts.data();
            v.partCount = parts.size() - 1;
            v.polygonOffsets = type == gtPolygon ? polygons.data() : nullptr;
            v.polygonCount = type == gtPolygon ? polygons.size() - 1 : 0;
            v.geometryOffsets = rows.data() + first;
        }
        v.missing = missing.data() + first;
        return v;
    }
};

// Line strings: several parts, an empty part, no parts, a missing row, one
// vertex; polygons: holes, two polygons, no polygons, a missing row.
Ragged lines() {
    Ragged g(gtLineString);
    g.part({{1, 2}, {3, 4}, {5.5, -6.25}});
    g.closeRow();
    g.part({{-100, -50}, {100, 50}});
    g.part({});
    g.part({{7, 7}});
    g.closeRow();
    g.closeRow(); // no parts
    g.closeRow(true);
    g.part({{0.1, 0.2}, {0.3, 0.4}, {1e3, -1e3}});
    g.closeRow();
    g.part({{2, 2}, {3, 3}});
    g.closeRow();
    return g;
}

Ragged polygons() {
    Ragged g(gtPolygon);
    g.part({{0, 0}, {10, 0}, {10, 10}, {0, 0}});
    g.part({{1, 1}, {2, 1}, {2, 2}, {1, 1}});
    g.part({{5, 5}, {30, 5}, {30, 30}, {5, 5}}); // a hole past the outer ring
    g.closePolygon();
    g.closeRow();
    g.part({{-20, -20}, {-10, -20}, {-10, -10}, {-20, -20}});
    g.closePolygon();
    g.part({{20, 20}, {40, 20}, {40, 40}, {20, 20}});
    g.part({{25, 25}, {26, 25}, {26, 26}, {25, 25}});
    g.closePolygon();
    g.closeRow();
    g.closeRow(); // no polygons
    g.closeRow(true);
    g.part({{-1, -1}, {1, -1}, {0, 1}, {-1, -1}});
    g.closePolygon();
    g.closeRow();
    return g;
}

Ragged points() {
    Ragged g(gtPoint);
    g.point(1.5, -2.25);
    g.point(-179.9, 89.9);
    g.point(0, 0, true);
    g.point(123.456, -7.5);
    return g;
}

// A row's geometry as WKB: a multi-polygon (the per-feature path for more
// than one polygon).
std::vector<std::uint8_t> multiPolygonWkb(const Ragged& g, u32 r) {
    ingestcheck::detail::Decoded d;
    for (std::int64_t p = g.rows[r]; p < g.rows[r + 1]; ++p) {
        for (std::int64_t k = g.polygons[static_cast<size_t>(p)]; k < g.polygons[static_cast<size_t>(p) + 1]; ++k) {
            d.kinds.push_back(k == g.polygons[static_cast<size_t>(p)] ? gptRingExternal : gptRingInternal);
            const std::int64_t a = g.parts[static_cast<size_t>(k)], b = g.parts[static_cast<size_t>(k) + 1];
            d.counts.push_back(static_cast<int>(b - a));
            d.points.insert(d.points.end(), g.coords.begin() + a, g.coords.begin() + b);
        }
    }
    return ingestcheck::detail::wkbOf(gtPolygon, d);
}

// Row r through the per-feature calls.
void setRow(NorlVectorDbLayerBuild* layer, const Ragged& g, u32 r) {
    if (g.missing[r]) return;
    if (g.type == gtPoint) {
        point2_t p = g.coords[r];
        layer->setGeometry(&p, 1, ginPoint2);
        return;
    }
    std::vector<u32> lengths;
    const std::int64_t first = g.rows[r], last = g.rows[r + 1];
    if (g.type == gtPolygon && last - first > 1) {
        std::vector<std::uint8_t> wkb = multiPolygonWkb(g, r);
        layer->setGeometry(wkb.data(), wkb.size(), ginWKB);
        return;
    }
    std::int64_t partFirst = first, partLast = last;
    if (g.type == gtPolygon) {
        if (first == last) return;
        partFirst = g.polygons[static_cast<size_t>(first)];
        partLast = g.polygons[static_cast<size_t>(first) + 1];
    }
    for (std::int64_t k = partFirst; k < partLast; ++k)
        lengths.push_back(static_cast<u32>(g.parts[static_cast<size_t>(k) + 1] - g.parts[static_cast<size_t>(k)]));
    const point2_t* pts =
        partFirst < partLast ? &g.coords[static_cast<size_t>(g.parts[static_cast<size_t>(partFirst)])] : nullptr;
    layer->setGeometryParts(pts, lengths.data(), static_cast<u32>(lengths.size()));
}

struct Built {
    NorlVectorDbBuild build;
    NorlVectorDbLayerBuild* layer;
    Built(GeometryLikeEnum type, CoordinateFormatEnum format, bool boxes) {
        build.setGeometryType(type, format, boxes);
        build.setExtent(-200, -100, 200, 100);
        layer = build.createLayerBegin("g");
        layer->addField("id", ftU32);
    }
    void addRows(u32 first, u32 count) {
        for (u32 r = first; r < first + count; ++r) {
            layer->addFeatureBegin();
            layer->setField(0, static_cast<int>(r));
            layer->addFeatureEnd();
        }
    }
};

Bytes perFeature(const Ragged& g, CoordinateFormatEnum format, bool boxes) {
    Built b(g.type, format, boxes);
    for (u32 r = 0; r < g.rowCount(); ++r) {
        b.layer->addFeatureBegin();
        b.layer->setField(0, static_cast<int>(r));
        setRow(b.layer, g, r);
        b.layer->addFeatureEnd();
    }
    return post(b.build);
}

// Rows added in blocks of `block`, each block's geometries set in one call.
Bytes inBlocks(const Ragged& g, CoordinateFormatEnum format, bool boxes, u32 block) {
    Built b(g.type, format, boxes);
    for (u32 first = 0; first < g.rowCount(); first += block) {
        const u32 count = std::min(block, g.rowCount() - first);
        b.addRows(first, count);
        EXPECT_EQ(b.layer->setGeometries(first, count, g.type, g.view(first, count)), count);
    }
    return post(b.build);
}

// Rows made by truncate, the field set column-wise, the geometries in one
// call per block, the blocks in the order given.
Bytes truncated(const Ragged& g, CoordinateFormatEnum format, bool boxes, const std::vector<u32>& blockStarts) {
    Built b(g.type, format, boxes);
    b.build.truncate("g", g.rowCount());
    std::vector<u32> ids(g.rowCount());
    for (u32 r = 0; r < g.rowCount(); ++r) ids[r] = r;
    b.layer->setNumericColumnBulk(0, ids.data(), 4ull * ids.size());
    for (size_t i = 0; i < blockStarts.size(); ++i) {
        const u32 first = blockStarts[i];
        const u32 next = i + 1 < blockStarts.size() && blockStarts[i + 1] > first ? blockStarts[i + 1] : g.rowCount();
        EXPECT_EQ(b.layer->setGeometries(first, next - first, g.type, g.view(first, next - first)), next - first);
    }
    return post(b.build);
}

// What getGeometries gives for a block, and fetchGeometry row by row.
struct Read {
    GeometryArraySizes sizes;
    std::vector<point2_t> coords;
    std::vector<std::int64_t> parts, polygons, rows;
    std::vector<u8> missing;
};

Read readBlock(NorlVectorDbLayer* layer, u32 first, u32 count, const std::vector<u32>* listed = nullptr) {
    Read r;
    r.sizes = listed ? layer->getGeometrySizesOfRows(listed->data(), count) : layer->getGeometrySizes(first, count);
    r.coords.resize(r.sizes.coords);
    r.parts.resize(r.sizes.parts + 1, -1);
    r.polygons.resize(r.sizes.polygons + 1, -1);
    r.rows.resize(r.sizes.rows + 1, -1);
    r.missing.resize(r.sizes.rows, 7);
    GeometryArrays out;
    out.coords = r.coords.data();
    out.partOffsets = r.parts.data();
    out.polygonOffsets = r.polygons.data();
    out.geometryOffsets = r.rows.data();
    out.missing = r.missing.data();
    const u32 n =
        listed ? layer->getGeometriesOfRows(listed->data(), count, out) : layer->getGeometries(first, count, out);
    EXPECT_EQ(n, r.sizes.rows);
    return r;
}

// Row i of a read as a sink would have had it (kinds aside).
ingestcheck::detail::Decoded rowOf(const Read& read, GeometryLikeEnum type, u32 i) {
    ingestcheck::detail::Decoded d;
    if (read.missing[i]) return d;
    d.begins = d.ends = 1;
    if (type == gtPoint) {
        d.kinds.push_back(gptPoint2);
        d.counts.push_back(1);
        d.points.push_back(read.coords[i]);
        return d;
    }
    std::vector<std::int64_t> ringsOf;
    if (type == gtPolygon) {
        for (std::int64_t p = read.rows[i]; p < read.rows[i + 1]; ++p)
            for (std::int64_t k = read.polygons[static_cast<size_t>(p)]; k < read.polygons[static_cast<size_t>(p) + 1];
                 ++k)
                ringsOf.push_back(k);
    } else {
        for (std::int64_t k = read.rows[i]; k < read.rows[i + 1]; ++k) ringsOf.push_back(k);
    }
    for (std::int64_t k : ringsOf) {
        const std::int64_t a = read.parts[static_cast<size_t>(k)], b = read.parts[static_cast<size_t>(k) + 1];
        d.counts.push_back(static_cast<int>(b - a));
        d.points.insert(d.points.end(), read.coords.begin() + a, read.coords.begin() + b);
    }
    return d;
}

// fetchGeometry of a row through its handle, kinds and box left out.
ingestcheck::detail::Decoded fetched(NorlVectorDbLayer* layer, u32 row) {
    ingestcheck::detail::Decoded d;
    NorlVectorDbFeature* f = layer->tryGetFeatureAt(row);
    if (f) f->fetchGeometry(&d);
    d.kinds.clear();
    d.hasBox = false;
    std::memset(d.box, 0, sizeof d.box);
    return d;
}

bool same(const ingestcheck::detail::Decoded& a, ingestcheck::detail::Decoded b) {
    b.kinds = a.kinds;
    return ingestcheck::detail::sameDecoded(a, b);
}

const CoordinateFormatEnum kFormats[] = {cfF32, cfF64, cfTx16, cfTx24, cfTx32};

} // namespace

// The block call stores the per-feature chunks byte for byte, whether the
// rows came from truncate (blocks in any order) or were added in blocks.
TEST(NorlVectorDbGeometryArraysTest, BlockCallStoresThePerFeatureChunks) {
    for (const Ragged& g : {points(), lines(), polygons()}) {
        for (CoordinateFormatEnum format : kFormats) {
            for (bool boxes : {false, true}) {
                SCOPED_TRACE("type " + std::to_string(g.type) + " format " + std::to_string(format) +
                             (boxes ? " boxes" : ""));
                std::string warnings;
                testing::internal::CaptureStdout();
                const Bytes expected = perFeature(g, format, boxes);
                const std::string perFeatureWarnings = testing::internal::GetCapturedStdout();
                testing::internal::CaptureStdout();
                EXPECT_EQ(truncated(g, format, boxes, {0}), expected);
                EXPECT_EQ(truncated(g, format, boxes, {2, 0, 1}), expected);
                EXPECT_EQ(truncated(g, format, boxes, {3, 1, 0}), expected);
                EXPECT_EQ(inBlocks(g, format, boxes, 1), expected);
                EXPECT_EQ(inBlocks(g, format, boxes, 2), expected);
                EXPECT_EQ(inBlocks(g, format, boxes, 100), expected);
                warnings = testing::internal::GetCapturedStdout();
                // Only the quantised point without a point warns, as a
                // feature without one does.
                if (perFeatureWarnings.empty()) {
                    EXPECT_EQ(warnings, "");
                }
            }
        }
    }
}

// Setting a block again replaces only its rows; an open feature keeps its
// geometry, and ending the last feature again repeats its new chunk.
TEST(NorlVectorDbGeometryArraysTest, BlocksReplaceOnlyTheirRows) {
    const Ragged g = lines();
    Built twice(gtLineString, cfF32, true);
    twice.addRows(0, g.rowCount());
    Ragged other = polygons();
    other.type = gtLineString; // polygons' rings read as line strings
    other.rows = {0, 3, 4, 4, 4, 5};
    EXPECT_EQ(twice.layer->setGeometries(1, 3, gtLineString, other.view(0, 3)), 3u);
    EXPECT_EQ(twice.layer->setGeometries(0, g.rowCount(), gtLineString, g.view(0, g.rowCount())), g.rowCount());
    EXPECT_EQ(post(twice.build), perFeature(g, cfF32, true));

    // The last row set by a block, then ended again; a feature open meanwhile.
    Built again(gtLineString, cfF64, false);
    Built expected(gtLineString, cfF64, false);
    again.addRows(0, g.rowCount());
    again.layer->addFeatureBegin();
    const point2_t open[2] = {{9, 9}, {8, 8}};
    const u32 two = 2;
    again.layer->setGeometryParts(open, &two, 1);
    EXPECT_EQ(again.layer->setGeometries(0, g.rowCount(), gtLineString, g.view(0, g.rowCount())), g.rowCount());
    again.layer->setField(0, static_cast<int>(g.rowCount()));
    again.layer->addFeatureEnd();
    again.layer->addFeatureEnd();
    for (u32 r = 0; r < g.rowCount(); ++r) {
        expected.layer->addFeatureBegin();
        expected.layer->setField(0, static_cast<int>(r));
        setRow(expected.layer, g, r);
        expected.layer->addFeatureEnd();
    }
    expected.layer->addFeatureBegin();
    expected.layer->setField(0, static_cast<int>(g.rowCount()));
    expected.layer->setGeometryParts(open, &two, 1);
    expected.layer->addFeatureEnd();
    expected.layer->addFeatureEnd();
    EXPECT_EQ(post(again.build), post(expected.build));
}

// What the block call refuses changes nothing and says why; per row, what
// setGeometryParts refuses leaves that row empty with the same warning.
TEST(NorlVectorDbGeometryArraysTest, RefusalsLeaveTheLayerAsItWas) {
    const Ragged g = lines();
    const u32 n = g.rowCount();
    Ragged decreasing = g;
    decreasing.parts[2] = 1;
    Ragged pastCoords = g;
    pastCoords.parts.back() += 1;
    Ragged pastParts = g;
    pastParts.rows.back() += 1;
    GeometryArraysView nullOffsets = g.view(0, n);
    nullOffsets.partOffsets = nullptr;
    const std::string past = "NorlDb WARNING:the layer[g] has 6 features, the rows 2 to 7 are not all among them; "
                             "no geometry is set!\n";
    const std::string apart = "NorlDb WARNING:the layer[g] geometry arrays do not hold together (an offset decreases "
                              "or runs past the level below, or an array is missing); no geometry is set!\n";
    struct Case {
        const char* name;
        u32 first, count;
        GeometryLikeEnum type;
        GeometryArraysView view;
        std::string printed;
    };
    const Case cases[] = {
        {"past the rows", 2, n, gtLineString, g.view(0, n), past},
        {"decreasing offsets", 0, n, gtLineString, decreasing.view(0, n), apart},
        {"offsets past the vertices", 0, n, gtLineString, pastCoords.view(0, n), apart},
        {"rows past the parts", 0, n, gtLineString, pastParts.view(0, n), apart},
        {"null part offsets", 0, n, gtLineString, nullOffsets, apart},
        {"another kind", 0, n, gtPolygon, g.view(0, n), "NorlDb WARNING:write geometry error,type=linestring!\n"},
    };
    Built untouched(gtLineString, cfF32, true);
    untouched.addRows(0, n);
    const Bytes before = post(untouched.build);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStdout();
        EXPECT_EQ(untouched.layer->setGeometries(c.first, c.count, c.type, c.view), 0u);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
        EXPECT_EQ(post(untouched.build), before);
    }
    // A part of 65536 vertices: that row alone is refused.
    Ragged big(gtLineString);
    big.part({{1, 1}, {2, 2}});
    big.closeRow();
    big.coords.resize(big.coords.size() + 65536, point2_t{3, 3});
    big.parts.push_back(static_cast<std::int64_t>(big.coords.size()));
    big.closeRow();
    Built block(gtLineString, cfF32, true);
    block.addRows(0, 2);
    testing::internal::CaptureStdout();
    EXPECT_EQ(block.layer->setGeometries(0, 2, gtLineString, big.view(0, 2)), 2u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "NorlDb WARNING:write geometry error,type=linestring!\n");
    testing::internal::CaptureStdout();
    EXPECT_EQ(post(block.build), perFeature(big, cfF32, true));
    testing::internal::GetCapturedStdout();
}

// getGeometries gives every vertex bit for bit as fetchGeometry, whole or in
// blocks (the last cut at the feature count), and the listed-row reads give
// what the one-row reads give; rows past the layer read as missing.
TEST(NorlVectorDbGeometryArraysTest, ReadsGiveWhatFetchGeometryGives) {
    for (const Ragged& g : {points(), lines(), polygons()}) {
        for (CoordinateFormatEnum format : kFormats) {
            for (bool boxes : {false, true}) {
                SCOPED_TRACE("type " + std::to_string(g.type) + " format " + std::to_string(format));
                testing::internal::CaptureStdout();
                const Bytes image = perFeature(g, format, boxes);
                testing::internal::GetCapturedStdout();
                std::unique_ptr<NorlVectorDb> db(NorlVectorDb::load(const_cast<u8*>(image.data()), image.size()));
                ASSERT_TRUE(db);
                NorlVectorDbLayer* layer = db->getLayer(0);
                EXPECT_EQ(layer->getCoordinateFormat(), format);
                EXPECT_EQ(layer->hasFeatureBoxes(), boxes && g.type != gtPoint);
                const u32 n = g.rowCount();
                const Read all = readBlock(layer, 0, n + 5);
                ASSERT_EQ(all.sizes.rows, n);
                EXPECT_EQ(all.rows.front(), g.type == gtPoint ? -1 : 0);
                for (u32 r = 0; r < n; ++r) {
                    EXPECT_TRUE(same(rowOf(all, g.type, r), fetched(layer, r))) << "row " << r;
                    EXPECT_EQ(all.missing[r], 0) << "every row has a chunk";
                }
                if (format == cfF64) {
                    for (size_t i = 0; i < g.coords.size() && g.type != gtPoint; ++i) {
                        EXPECT_EQ(all.coords[i].x, g.coords[i].x);
                        EXPECT_EQ(all.coords[i].y, g.coords[i].y);
                    }
                }
                // Blocks in order and out of order.
                for (u32 first : {3u, 1u, 4u, 0u, 5u, 2u}) {
                    const Read part = readBlock(layer, first, 2);
                    ASSERT_EQ(part.sizes.rows, std::min(2u, n - std::min(first, n)));
                    for (u32 r = 0; r < part.sizes.rows; ++r)
                        EXPECT_TRUE(same(rowOf(part, g.type, r), rowOf(all, g.type, first + r)));
                }
                EXPECT_EQ(readBlock(layer, n, 3).sizes.rows, 0u);
                const std::vector<u32> listed = {n - 1, 0, 2, n + 7, 2, 1};
                const Read picked = readBlock(layer, 0, static_cast<u32>(listed.size()), &listed);
                ASSERT_EQ(picked.sizes.rows, listed.size());
                for (u32 i = 0; i < listed.size(); ++i) {
                    if (listed[i] >= n) {
                        EXPECT_EQ(picked.missing[i], 1);
                        if (g.type == gtPoint) {
                            EXPECT_TRUE(std::isnan(picked.coords[i].x));
                        }
                        continue;
                    }
                    EXPECT_EQ(picked.missing[i], 0);
                    EXPECT_TRUE(same(rowOf(picked, g.type, i), rowOf(all, g.type, listed[i])));
                }
            }
        }
    }
}

// Rows after a damaged chunk have no geometry: marked missing, empty.
TEST(NorlVectorDbGeometryArraysTest, RowsWithoutChunksAreMarkedMissing) {
    const Ragged g = lines();
    Bytes image = perFeature(g, cfF32, false);
    // Row 4's part count made too large for the area: the walk ends there.
    const Block b = block(image);
    size_t at = b.geometry();
    for (int r = 0; r < 4; ++r) {
        const u32 parts = le<std::uint16_t>(image, at);
        at += 2;
        for (u32 k = 0; k < parts; ++k) at += 3 + 8u * le<std::uint16_t>(image, at + 1);
    }
    image[at] = 0xFF;
    image[at + 1] = 0xFF;
    std::unique_ptr<NorlVectorDb> db(NorlVectorDb::load(image.data(), image.size()));
    ASSERT_TRUE(db);
    NorlVectorDbLayer* layer = db->getLayer(0);
    const Read all = readBlock(layer, 0, g.rowCount());
    EXPECT_EQ(all.missing, (std::vector<u8>{0, 0, 0, 0, 1, 1}));
    EXPECT_EQ(all.rows[4], all.rows[6]);
    const std::vector<u32> listed = {5, 0};
    EXPECT_EQ(readBlock(layer, 0, 2, &listed).missing, (std::vector<u8>{1, 0}));
    // Layers with nothing to decode report no rows.
    NorlVectorDbBuild none;
    none.setGeometryType(gtNone);
    none.createLayerBegin("t")->addField("a", ftU8);
    none.truncate("t", 3);
    const Bytes table = post(none);
    std::unique_ptr<NorlVectorDb> tdb(NorlVectorDb::load(const_cast<u8*>(table.data()), table.size()));
    EXPECT_EQ(tdb->getLayer(0)->getGeometrySizes(0, 3).rows, 0u);
    EXPECT_EQ(tdb->getLayer(0)->getGeometriesOfRows(listed.data(), 2, GeometryArrays()), 0u);
}

// A chunk whose first parts fit and whose last runs past the area: the row
// and all after it are missing, none of its parts is counted or written,
// whether the sizes were counted first or not.
TEST(NorlVectorDbGeometryArraysTest, ChunkCutInItsLastPartIsMissingWhole) {
    const Ragged g = lines();
    Bytes image = perFeature(g, cfF32, false);
    const Block b = block(image);
    size_t at = b.geometry();
    at += 2 + 3 + 8u * le<std::uint16_t>(image, at + 3); // row 0: one part
    at += 2;                                             // row 1: three parts
    for (int k = 0; k < 2; ++k) at += 3 + 8u * le<std::uint16_t>(image, at + 1);
    image[at + 1] = 0xFF;
    image[at + 2] = 0xFF;
    for (const bool countFirst : {true, false}) {
        std::unique_ptr<NorlVectorDb> db(NorlVectorDb::load(image.data(), image.size()));
        ASSERT_TRUE(db);
        NorlVectorDbLayer* layer = db->getLayer(0);
        Read all;
        if (countFirst) {
            all = readBlock(layer, 0, g.rowCount());
        } else {
            // Arrays with room for everything, written without a count.
            all.coords.resize(64);
            all.parts.assign(64, -1);
            all.polygons.assign(64, -1);
            all.rows.assign(g.rowCount() + 1, -1);
            all.missing.assign(g.rowCount(), 7);
            GeometryArrays out;
            out.coords = all.coords.data();
            out.partOffsets = all.parts.data();
            out.polygonOffsets = all.polygons.data();
            out.geometryOffsets = all.rows.data();
            out.missing = all.missing.data();
            EXPECT_EQ(layer->getGeometries(0, g.rowCount(), out), g.rowCount());
        }
        EXPECT_EQ(all.missing, (std::vector<u8>{0, 1, 1, 1, 1, 1})) << countFirst;
        EXPECT_EQ(all.rows, (std::vector<std::int64_t>{0, 1, 1, 1, 1, 1, 1})) << countFirst;
        EXPECT_EQ(all.parts[1], 3) << countFirst;
    }
}

// The listed-row field reads give what the one-row reads give, and 0.0 or
// {0, null} for rows past the layer.
TEST(NorlVectorDbGeometryArraysTest, ListedRowFieldReads) {
    NorlVectorDbBuild build;
    build.setGeometryType(gtPoint, cfF32);
    NorlVectorDbLayerBuild* layer = build.createLayerBegin("p");
    layer->addField("id", ftU32);
    layer->addField("h", ftU16n, 0, 100);
    layer->addField("name", ftSTR);
    for (int r = 0; r < 5; ++r) {
        layer->addFeatureBegin();
        layer->setField(0, r * 10);
        layer->setField(1, r * 7.5);
        layer->setField(2, (std::string("n") + std::to_string(r % 3)).c_str());
        point2_t p{static_cast<double>(r), -static_cast<double>(r)};
        layer->setGeometry(&p, 1, ginPoint2);
        layer->addFeatureEnd();
    }
    const Bytes image = post(build);
    std::unique_ptr<NorlVectorDb> db(NorlVectorDb::load(const_cast<u8*>(image.data()), image.size()));
    NorlVectorDbLayer* l = db->getLayer(0);
    const std::vector<u32> rows = {4, 0, 9, 2, 2};
    const u32 fields[3] = {1, 7, 0};
    std::vector<double> values(3 * rows.size());
    std::vector<chunk_data_t> names(rows.size());
    std::vector<point2_t> pts(rows.size());
    EXPECT_EQ(l->getFieldsAsDoublesOfRows(rows.data(), 5, fields, 3, values.data()), 5u);
    EXPECT_EQ(l->getFieldAsStringViewsOfRows(2, rows.data(), 5, names.data()), 5u);
    EXPECT_EQ(l->getPointsOfRows(rows.data(), 5, pts.data()), 5u);
    for (size_t i = 0; i < rows.size(); ++i) {
        double one[3] = {-1, -1, -1};
        chunk_data_t name = {1, nullptr};
        point2_t p{-1, -1};
        if (rows[i] < 5) {
            l->getFieldsAsDoubles(rows[i], 1, fields, 3, one);
            l->getFieldAsStringViews(2, rows[i], 1, &name);
            l->getPoints(rows[i], 1, &p);
        } else {
            one[0] = one[1] = one[2] = 0.0;
            name = chunk_data_t{0, nullptr};
            p = point2_t{kNaN, kNaN};
        }
        for (int k = 0; k < 3; ++k) EXPECT_EQ(values[3 * i + static_cast<size_t>(k)], one[k]);
        EXPECT_EQ(names[i].size, name.size);
        EXPECT_EQ(names[i].pdata, name.pdata);
        EXPECT_TRUE(ingestcheck::detail::sameBits(pts[i].x, p.x) && ingestcheck::detail::sameBits(pts[i].y, p.y));
    }
    // A layer that is no point layer has no points to give.
    EXPECT_EQ(l->getFieldAsStringViewsOfRows(2, rows.data(), 0, names.data()), 0u);
}

// Truncate makes rows to be filled: in a quantised point layer they hold the
// codes (0,0) without the warning of a feature ended without a point, and
// setGeometries then fills them without one either.
TEST(NorlVectorDbGeometryArraysTest, TruncatedPointRowsAreFilledQuietly) {
    const Ragged g = points();
    Built b(gtPoint, cfTx16, false);
    testing::internal::CaptureStdout();
    b.build.truncate("g", 3);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    Ragged present(gtPoint);
    present.point(1, 2);
    present.point(3, 4);
    present.point(5, 6);
    testing::internal::CaptureStdout();
    EXPECT_EQ(b.layer->setGeometries(0, 3, gtPoint, present.view(0, 3)), 3u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // A feature ended without a point still says so.
    testing::internal::CaptureStdout();
    b.layer->addFeatureBegin();
    b.layer->addFeatureEnd();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "NorlDb WARNING:the layer[g] feature[3] has no point, it is stored as the codes (0,0)!\n");
}
