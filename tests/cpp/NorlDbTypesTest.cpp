/*
 * These tests pin down the core value types and helpers that the image format relies on. They
 * cover the five-byte packed feature reference and how it cuts oversized inputs, and the
 * two-corner box: its corner order, memory layout, border-inclusive intersection and containment,
 * and repair. They also fix the enum values and per-type row and list widths that the format
 * depends on, and the exact text the warning helper prints.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <norldb/norldb.h>

using namespace ky;

TEST(FeatureRef, PacksLayerAndFeatureIntoFiveBytes) {
    // Layer 3 and feature 70000 both fit their fields, so the expected bytes fix the packed
    // layout, and any change to field order or width fails this comparison.
    NorlVectorDbFeatureRef r = NorlVectorDbFeatureRef::make(3, 70000);
    unsigned char bytes[5];
    std::memcpy(bytes, &r, 5);
    const unsigned char expected[5] = {0x03, 0x00, 0x70, 0x11, 0x01};
    EXPECT_EQ(0, std::memcmp(bytes, expected, 5));
    // 70000 is below 2^24, so decoding returns it whole.
    EXPECT_EQ(70000u, r.decodeIFeature());
}

TEST(FeatureRef, DropsBitsThatDoNotFit) {
    // The layer keeps its low 16 bits (0x12345 becomes 0x2345) and the feature its low 24 bits
    // (0x1ABCDEF becomes 0xABCDEF), which are split into a low byte and a high 16-bit part.
    NorlVectorDbFeatureRef r = NorlVectorDbFeatureRef::make(0x12345, 0x1ABCDEF);
    // Packed members are read into values: a reference to one would be unaligned.
    EXPECT_EQ(0x2345, static_cast<int>(r.ilayer));
    EXPECT_EQ(0xEF, static_cast<int>(r.ifeature));
    EXPECT_EQ(0xABCD, static_cast<int>(r.ifeatureH));
    // Decoding joins the high part shifted by 8 with the low byte: 0xABCD << 8 | 0xEF = 0xABCDEF.
    EXPECT_EQ(0xABCDEFu, r.decodeIFeature());
}

TEST(Box, MakeOrdersCornersPerAxis) {
    // The corners are given crossed (x falls while y rises), and make sorts each axis on its own.
    aabbox_t b = aabbox_t::make(point2_t::make(5, 1), point2_t::make(2, 7));
    EXPECT_EQ(5, b.maxEdge.x);
    EXPECT_EQ(7, b.maxEdge.y);
    EXPECT_EQ(2, b.minEdge.x);
    EXPECT_EQ(1, b.minEdge.y);
    // The width is 5 - 2 = 3 and the height is 7 - 1 = 6.
    EXPECT_EQ(3, b.width());
    EXPECT_EQ(6, b.height());
    // The four-number form takes two corners as x, y pairs and must give the very same bytes as
    // the point form.
    aabbox_t c = aabbox_t::make(5, 1, 2, 7);
    EXPECT_EQ(0, std::memcmp(&b, &c, sizeof b));
    // Laid out as max x, max y, min x, min y.
    double raw[4];
    std::memcpy(raw, &b, sizeof raw);
    EXPECT_EQ(5, raw[0]);
    EXPECT_EQ(7, raw[1]);
    EXPECT_EQ(2, raw[2]);
    EXPECT_EQ(1, raw[3]);
}

TEST(Box, TouchingBoxesIntersectAndBordersAreContained) {
    aabbox_t a = aabbox_t::make(0, 0, 1, 1);
    // Intersection treats both boxes as closed, so touching counts.
    EXPECT_TRUE(a.intersects(aabbox_t::make(1, 0, 2, 1))); // shared edge
    EXPECT_TRUE(a.intersects(aabbox_t::make(1, 1, 2, 2))); // shared corner
    // A gap of 0.01 on x is enough to separate them.
    EXPECT_FALSE(a.intersects(aabbox_t::make(1.01, 0, 2, 1)));
    EXPECT_TRUE(a.contains(a));
    // A point on the right border at x = 1 counts as inside.
    EXPECT_TRUE(a.contains(point2_t::make(1, 0.5)));
    EXPECT_FALSE(a.contains(point2_t::make(1.5, 0.5)));
    // The box sticks out past x = 1 and so is not contained, even though it overlaps.
    EXPECT_FALSE(a.contains(aabbox_t::make(0.5, 0.5, 1.5, 1)));
}

TEST(Box, RepairSwapsOnlyReversedAxes) {
    aabbox_t b;
    b.maxEdge = point2_t::make(1, 9);
    b.minEdge = point2_t::make(4, 2);
    // Only x is reversed (1 < 4), so repair swaps x and leaves y, where 9 > 2 already.
    b.repair();
    EXPECT_EQ(4, b.maxEdge.x);
    EXPECT_EQ(1, b.minEdge.x);
    EXPECT_EQ(9, b.maxEdge.y);
    EXPECT_EQ(2, b.minEdge.y);
}

TEST(Enums, ValuesMatchTheImageFormat) {
    EXPECT_EQ(cfF32, cfDefault);
    EXPECT_EQ(ftFeatureRef, ftREF);
    EXPECT_EQ(-1, gtNone);
    EXPECT_EQ(4, sizeof(GeometryLikeEnum));
    // Type code 0 has no row width.
    EXPECT_EQ(0u, fieldTypeRowWidth(0));
    // A feature reference column takes the five packed bytes.
    EXPECT_EQ(5u, fieldTypeRowWidth(ftFeatureRef));
    EXPECT_EQ(8u, fieldTypeRowWidth(ftList));
    // Code 13 lies outside the known types and gives 0 rather than failing.
    EXPECT_EQ(0u, fieldTypeRowWidth(13));
    // Strings and nested lists have no fixed list-element width, while references keep their five
    // bytes.
    EXPECT_EQ(0u, fieldTypeListElementWidth(ftSTR));
    EXPECT_EQ(5u, fieldTypeListElementWidth(ftREF));
    EXPECT_EQ(0u, fieldTypeListElementWidth(ftList));
}

TEST(Warning, PrintsPrefixedLineToStdout) {
    testing::internal::CaptureStdout();
    warning("something odd");
    // The prefix is followed directly by the text, with no space, and ends in a newline.
    EXPECT_EQ("NorlDb WARNING:something odd\n", testing::internal::GetCapturedStdout());
}
