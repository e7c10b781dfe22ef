// Layer builder: schema, summary, rows and values, strings, references, lists,
// bulk columns, the table buffer and the bytes of the layer block.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <norldb/norldb.h>

#include "NorlVectorDbLayerBuildTestSupport.h"

using namespace ky;
using namespace layertest;

namespace {

// A builder with one open layer without geometry.
struct Fixture {
    // The builder that owns the layer under test; each test reaches the layer only through this
    // Fixture and posts the whole builder to read the layer block back.
    NorlVectorDbBuild build;
    // Returned by createLayerBegin and never deleted here, so it is used only while the Fixture
    // and its builder live.
    NorlVectorDbLayerBuild* layer;
    // The default name "t" matters: later tests pass the same string to truncate, which picks the
    // layer by name, so a Fixture built with another name must be truncated under that name.
    explicit Fixture(const char* name = "t") {
        // Geometry type and coordinate format are set on the builder before the layer is begun;
        // the empty-layer test reads cfF32 back from the layer block, so the layer takes the
        // builder's format at creation.
        build.setGeometryType(static_cast<GeometryLikeEnum>(gtNone), cfF32);
        layer = build.createLayerBegin(name);
    }
};

} // namespace

// ---------------------------------------------------------------- schema

TEST(NorlVectorDbLayerBuildTest, FieldsArePackedInDefinitionOrder) {
    // One case per string-index width: the expected offset of each of the four fields and the
    // resulting row size.
    struct Case {
        bool u32Indexes;
        std::uint64_t offsets[4];
        std::uint64_t rowSize;
    };
    // Worked numbers: u8 takes 1 byte, f64 8, a feature reference 5, and a string index 2 or 4. So
    // the offsets are 0, 1, 9, 11 with a 16-byte row for 16-bit indexes, and 0, 1, 9, 13 with an
    // 18-byte row for 32-bit ones.
    const Case cases[] = {{false, {0, 1, 9, 11}, 16}, {true, {0, 1, 9, 13}, 18}};
    for (const Case& c : cases) {
        Fixture f;
        // Set before any field is added, so the ftSTR field is sized by the chosen width; setting
        // it after a field exists only warns (see the widening test).
        f.layer->enableStringTableU32(c.u32Indexes);
        EXPECT_EQ(f.layer->addField("a", ftU8), 1);
        EXPECT_EQ(f.layer->addField("b", ftF64), 2);
        EXPECT_EQ(f.layer->addField("c", ftSTR), 3);
        EXPECT_EQ(f.layer->addField("d", ftFeatureRef), 4);
        // One ended feature makes the table exactly one row long, so the header span checked below
        // equals the row size.
        f.layer->addFeatureBegin();
        f.layer->addFeatureEnd();
        Bytes image = post(f.build);
        Block b = block(image);
        ASSERT_EQ(b.fieldCount(), 4);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(b.fieldOffset(i), c.offsets[i]) << i;
        // Fields are packed with no padding, so the last field's offset plus its size is the row
        // size.
        EXPECT_EQ(b.fieldOffset(3) + b.fieldSize(3), c.rowSize);
        // Two header words bracket the row table; their difference is rows times row size, here
        // one row.
        EXPECT_EQ(b.value64(120) - b.value64(112), c.rowSize); // one row
        // The byte at offset 75 of the layer block follows the index width: 1 for 32-bit indexes,
        // 0 for 16-bit.
        EXPECT_EQ(image[b.start + 75], c.u32Indexes ? 1 : 0);
    }
}

TEST(NorlVectorDbLayerBuildTest, FieldRecordsHoldNameTypeRangeSizeAndOffset) {
    Fixture f;
    // Each field record stores the name in its first 16 bytes, the type at 16, the element type at
    // 18, a 32-bit word at 20, and the range as doubles at 24 and 32, as read below.
    f.layer->addField("height", ftU16n, -5.0, 100.0);
    // An unknown type is still added and counted (the return is the new field count, 2), but it
    // gets a size of 0 and takes no room in the row.
    EXPECT_EQ(f.layer->addField("n", 99), 2); // undefined type: no room in the row
    // A list field is stored with type ftList and the element type in the second slot; its row
    // cell is 8 bytes and its range stays 0.
    f.layer->add_list_field("ids", ftFeatureRef);
    // An unknown element type still makes a list field; its list record gets element width 0.
    f.layer->add_list_field("x", 20);
    // The type does not fit in 16 bits, so the record's type slot reads 0 and the field has no
    // size.
    f.layer->addField("big", 0x10009); // not a 16-bit type: stored as 0, not as ftSTR
    Bytes image = post(f.build);
    Block b = block(image);
    ASSERT_EQ(b.fieldCount(), 5);
    size_t r = b.field(0);
    EXPECT_STREQ(reinterpret_cast<const char*>(&image[r]), "height");
    EXPECT_EQ(le<std::uint16_t>(image, r + 16), ftU16n);
    EXPECT_EQ(le<std::uint16_t>(image, r + 18), 0);
    EXPECT_EQ(le<std::uint32_t>(image, r + 20), 0u);
    EXPECT_EQ(le<double>(image, r + 24), -5.0);
    EXPECT_EQ(le<double>(image, r + 32), 100.0);
    EXPECT_EQ(b.fieldSize(0), 2u);
    EXPECT_EQ(b.fieldSize(1), 0u);
    // The list field sits at offset 2 because field 1, of unknown type, takes no bytes after the
    // 2-byte ftU16n field.
    EXPECT_EQ(b.fieldOffset(2), 2u);
    r = b.field(2);
    EXPECT_EQ(le<std::uint16_t>(image, r + 16), ftList);
    EXPECT_EQ(le<std::uint16_t>(image, r + 18), ftFeatureRef);
    EXPECT_EQ(le<double>(image, r + 24), 0.0);
    EXPECT_EQ(le<double>(image, r + 32), 0.0);
    EXPECT_EQ(b.fieldSize(2), 8u);
    EXPECT_EQ(le<std::uint16_t>(image, b.field(4) + 16), 0);
    EXPECT_EQ(b.fieldSize(4), 0u);
    // Two list blocks: element widths 5 and 0, no elements.
    EXPECT_EQ(le<std::uint16_t>(image, b.start + 76), 2);
    // List records begin 4 bytes past the start of the wide-string table, which here holds only
    // its zero count. Each record is a 32-bit word, the element width, a 64-bit element count and
    // then the elements: 16 bytes when empty.
    size_t lists = b.wideTable() + 4;
    // The first record's leading word reads 2 and the second's reads 3, the indexes of the two
    // list fields.
    EXPECT_EQ(le<std::uint32_t>(image, lists), 2u);
    // A feature-reference list has 5-byte elements, the same width as a single reference cell.
    EXPECT_EQ(le<std::uint32_t>(image, lists + 4), 5u);
    EXPECT_EQ(le<std::uint64_t>(image, lists + 8), 0u);
    EXPECT_EQ(le<std::uint32_t>(image, lists + 16), 3u);
    EXPECT_EQ(le<std::uint32_t>(image, lists + 20), 0u);
    // Two empty 16-byte records end the block, so no other data follows the lists.
    EXPECT_EQ(lists + 32, b.end());
}

TEST(NorlVectorDbLayerBuildTest, WideningIndexesAfterAFieldWarnsAndKeepsItsSize) {
    Fixture f;
    // Added while indexes are 16-bit, so this field is fixed at 2 bytes.
    f.layer->addField("s", ftSTR);
    testing::internal::CaptureStdout();
    // Switching the width once a field exists only warns; the call still takes effect, as the flag
    // byte and the next field's size show.
    f.layer->enableStringTableU32(true);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "NorlDb WARNING:resetting string table offset size is dangerous\n,when the field count is not zero!\n");
    f.layer->addField("w", ftWSTR);
    Bytes image = post(f.build);
    Block b = block(image);
    // The earlier string field keeps its 2-byte cell even though the layer's flag now says 32-bit.
    EXPECT_EQ(b.fieldSize(0), 2u);
    // A wide-string field added after the switch gets a 4-byte index.
    EXPECT_EQ(b.fieldSize(1), 4u);
    EXPECT_EQ(image[b.start + 75], 1);
}

TEST(NorlVectorDbLayerBuildTest, PointLayersNeverCarryBoxes) {
    NorlVectorDbBuild build;
    // Both layers ask for boxes with the third argument; the point layer's byte 74 stays 0 while
    // the polygon layer's is 1.
    build.createLayerBegin("p")->setGeometryType(gtPoint, cfTx16, true);
    build.createLayerBegin("q")->setGeometryType(gtPolygon, cfTx16, true);
    Bytes image = post(build);
    EXPECT_EQ(image[block(image, 0).start + 74], 0);
    EXPECT_EQ(image[block(image, 1).start + 74], 1);
}

TEST(NorlVectorDbLayerBuildTest, EmptyLayerIs152BytesWithItsHeader) {
    // A layer builder made on its own, with a null owner, already reports 152 bytes: a 144-byte
    // header plus the two 32-bit string-table counts read at offsets 144 and 148.
    NorlVectorDbLayerBuild layer(nullptr, "empty");
    layer.setGeometryType(static_cast<GeometryLikeEnum>(gtNone), cfF64);
    EXPECT_EQ(layer.byteLength(), 152u);

    Fixture f("empty");
    // The extent is stored as four doubles from offset 80; the first value is read at 80 and the
    // fourth at 104.
    f.layer->setExtent(1, 2, 3, 4);
    Bytes image = post(f.build);
    // The posted image is a 20-byte prefix followed by the single 152-byte layer block.
    ASSERT_EQ(image.size(), 20u + 152u);
    Block b = block(image);
    EXPECT_STREQ(reinterpret_cast<const char*>(&image[b.start]), "empty");
    EXPECT_EQ(le<std::uint16_t>(image, b.start + 68), 0xFFFF);
    // The layer was created without a format of its own, so it carries the builder's cfF32 from
    // the Fixture.
    EXPECT_EQ(le<std::uint16_t>(image, b.start + 72), cfF32);
    EXPECT_EQ(le<double>(image, b.start + 80), 1.0);
    EXPECT_EQ(le<double>(image, b.start + 104), 4.0);
    EXPECT_EQ(b.value64(112), 0u);
    EXPECT_EQ(b.value64(120), 0u);
    EXPECT_EQ(b.value64(128), 4u);
    EXPECT_EQ(b.size(), 152u);
    EXPECT_EQ(le<std::uint32_t>(image, b.start + 144), 0u);
    EXPECT_EQ(le<std::uint32_t>(image, b.start + 148), 0u);
}

TEST(NorlVectorDbLayerBuildTest, LongNamesAreCutAtAWholeUtf8Character) {
    // 14 ASCII bytes then a two-byte character: 16 bytes, cut to 14.
    const std::string field = std::string(14, 'f') + "\xC3\xA9";
    // 62 ASCII bytes then a three-byte character: cut to 62.
    const std::string name = std::string(62, 'n') + "\xE2\x82\xAC";
    testing::internal::CaptureStdout();
    NorlVectorDbBuild build;
    NorlVectorDbLayerBuild* layer = build.createLayerBegin(name.c_str());
    // A field name has a 16-byte slot, so at most 15 bytes plus a terminator. This name is 16
    // bytes; cutting at 15 would split the two-byte character, so it is cut to 14.
    layer->addField(field.c_str(), ftU8);
    // Exactly 15 bytes fits the slot with its terminator and is kept whole, without a warning of
    // its own being required.
    layer->addField("exactly15bytes!", ftU8);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("NorlDb WARNING:layer name"), std::string::npos) << out;
    EXPECT_NE(out.find("NorlDb WARNING:field name"), std::string::npos) << out;
    // name() reports the name after the cut, so callers see what will be written.
    EXPECT_EQ(std::string(layer->name()), std::string(62, 'n'));
    Bytes image = post(build);
    Block b = block(image);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&image[b.start])), std::string(62, 'n'));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&image[b.field(0)])), std::string(14, 'f'));
    // Byte 15 of the slot is zero: the slot is zero-filled after the cut name and the terminator.
    EXPECT_EQ(image[b.field(0) + 15], 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&image[b.field(1)])), "exactly15bytes!");
    // The name slot is bounded at 16 bytes, so the type at offset 16 still reads ftU8.
    EXPECT_EQ(le<std::uint16_t>(image, b.field(0) + 16), ftU8); // nothing spilled into the type
}

TEST(NorlVectorDbLayerBuildTest, SummaryIsPrintedAsGiven) {
    NorlVectorDbBuild build;
    build.setGeometryType(gtPoint, cfTx24);
    NorlVectorDbLayerBuild* layer = build.createLayerBegin("cities");
    layer->setExtent(-180, -90, 180, 90);
    layer->addField("h", ftU16n, 0.0, 100.0);
    layer->addField("name", ftSTR);
    layer->add_list_field("ids", ftU32);
    point2_t p = point2_t::make(1, 2);
    for (int i = 0; i < 3; ++i) {
        layer->addFeatureBegin();
        layer->setGeometry(&p, 0, ginPoint2);
        layer->addFeatureEnd();
    }
    testing::internal::CaptureStdout();
    // createLayerEnd prints the summary of the open layer; the expected text is compared exactly,
    // spelling and tabs included. The list field is printed with type ftUnknown, and the feature
    // count is the three ended features.
    build.createLayerEnd();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\nlayer [cities] has been created with the fellowing params:\n"
                                                      "geometry type:Point, coord format:Tx24, aabbox:no\n"
                                                      "extent:(-180.000000,-90.000000,180.000000,90.000000)\n"
                                                      "feature count:3\n"
                                                      "string table:u16\n"
                                                      "field[0]: h \ttype:U16n range:(0.000000,100.000000)\n"
                                                      "field[1]: name \ttype:STR\n"
                                                      "field[2]: ids \ttype:ftUnknown\n");
}

// ---------------------------------------------------------------- values

TEST(NorlVectorDbLayerBuildTest, NumbersAreConvertedByFieldType) {
    // Each case gives a field type, its range (used only by the normalised types), whether the
    // value goes in as int or double, and the bytes expected in the row.
    struct Case {
        unsigned int type;
        double min, max;
        bool fromInt;
        double value;
        std::uint64_t stored; // the stored bytes, little-endian
    };
    // Worked numbers: 300 wraps to 44 in a u8 and 70000 to 4464 in a u16, while 1e12 saturates a
    // u32 and NaN gives 0. A negative double gives 0 in a u8 but -1 as int gives 255; 2.9 and -5.7
    // truncate toward zero. For ftU8n over 0..100, 50 gives 127.5 cut to 127 and 101 gives 257
    // wrapped to 1. ftU16n over -1..1 maps 0 to 32767. String types store the number as an index:
    // 0x12345 keeps its low 16 bits.
    const Case cases[] = {
        {ftU8, 0, 1, false, 300.0, 44},
        {ftU8, 0, 1, false, -1.0, 0},
        {ftU8, 0, 1, false, 2.9, 2},
        {ftU8, 0, 1, true, 300, 44},
        {ftU8, 0, 1, true, -1, 255},
        {ftU16, 0, 1, false, 70000.0, 70000 & 0xFFFF},
        {ftU32, 0, 1, false, 1e12, 0xFFFFFFFFu},
        {ftU32, 0, 1, false, NAN, 0},
        {ftI32, 0, 1, false, -5.7, static_cast<std::uint32_t>(-5)},
        {ftI32, 0, 1, true, -5, static_cast<std::uint32_t>(-5)},
        {ftU8n, 0, 100, false, 0, 0},
        {ftU8n, 0, 100, false, 50, 127},
        {ftU8n, 0, 100, false, 100, 255},
        {ftU8n, 0, 100, false, 101, 1},
        {ftU8n, 0, 100, false, -3, 0},
        {ftU8n, 0, 100, true, 50, 127},
        {ftU16n, -1, 1, false, 0.0, 32767},
        {ftSTR, 0, 1, false, 7.9, 7},
        {ftWSTR, 0, 1, true, 0x12345, 0x2345},
    };
    for (const Case& c : cases) {
        Fixture f;
        f.layer->addField("v", c.type, c.min, c.max);
        f.layer->addFeatureBegin();
        if (c.fromInt)
            f.layer->setField(0, static_cast<int>(c.value));
        else
            f.layer->setField(0, c.value);
        f.layer->addFeatureEnd();
        Bytes image = post(f.build);
        Block b = block(image);
        std::uint64_t stored = 0;
        // Only the field's own bytes are copied into a zeroed 64-bit value, so narrow types
        // compare as their unsigned little-endian value.
        std::memcpy(&stored, &image[b.rows()], static_cast<size_t>(b.fieldSize(0)));
        EXPECT_EQ(stored, c.stored) << "type " << c.type << " value " << c.value;
    }
}

TEST(NorlVectorDbLayerBuildTest, FloatsKeepTheirValue) {
    Fixture f;
    f.layer->addField("f", ftF32);
    f.layer->addField("d", ftF64);
    f.layer->addFeatureBegin();
    // A double into an f32 field is narrowed once, so it reads back equal to 0.1f.
    f.layer->setField(0, 0.1);
    // An int into an f64 field is widened to 3.0.
    f.layer->setField(1, 3);
    f.layer->addFeatureEnd();
    Bytes image = post(f.build);
    Block b = block(image);
    EXPECT_EQ(le<float>(image, b.rows()), 0.1f);
    EXPECT_EQ(le<double>(image, b.rows() + 4), 3.0);
}

TEST(NorlVectorDbLayerBuildTest, StringsAreStoredOncePerLayer) {
    Fixture f;
    f.layer->addField("a", ftSTR);
    f.layer->addField("b", ftSTR);
    f.layer->addField("w", ftWSTR);
    // A null text is stored as the empty string, which becomes the third table entry, index 2.
    const char* texts[3][2] = {{"a", "b"}, {"b", "a"}, {nullptr, "a"}};
    for (auto& row : texts) {
        f.layer->addFeatureBegin();
        f.layer->setField(0, row[0]);
        f.layer->setField(1, row[1]);
        f.layer->setField(2, L"abc");
        // A wide text given to a UTF-8 field is ignored, leaving the earlier value.
        f.layer->setField(0u, L"x"); // wrong kind: nothing
        // A UTF-8 text given to a wide field is likewise ignored.
        f.layer->setField(2u, "x");  // wrong kind: nothing
        f.layer->addFeatureEnd();
    }
    Bytes image = post(f.build);
    Block b = block(image);
    // Equal texts share one table index: "a" is 0 and "b" is 1 in both fields, and the one wide
    // text is 0 in every row.
    const std::uint16_t expect[3][3] = {{0, 1, 0}, {1, 0, 0}, {2, 0, 0}};
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) EXPECT_EQ(le<std::uint16_t>(image, b.rows() + 6 * r + 2 * c), expect[r][c]);
    // "a", "b" and the empty string: 2 + 2 + 1 bytes.
    EXPECT_EQ(le<std::uint32_t>(image, b.utf8Table()), 3u);
    // The UTF-8 table is a 32-bit count followed by the NUL-terminated texts: 4 + 5 bytes here.
    EXPECT_EQ(b.wideTable() - b.utf8Table(), 4u + 5u);
    EXPECT_EQ(std::memcmp(&image[b.utf8Table() + 4], "a\0b\0\0", 5), 0);
    // One wide string of three characters: 8 bytes.
    EXPECT_EQ(le<std::uint32_t>(image, b.wideTable()), 1u);
    // Wide texts are 16-bit little-endian units with a 16-bit terminator: "abc" takes 8 bytes.
    EXPECT_EQ(Bytes(image.begin() + static_cast<long>(b.wideTable() + 4), image.begin() + static_cast<long>(b.end())),
              bytesOf({'a', 0, 'b', 0, 'c', 0, 0, 0}));
}

TEST(NorlVectorDbLayerBuildTest, SixteenBitIndexesWidenBeyond65535) {
    Fixture f;
    f.layer->addField("s", ftSTR);
    char text[16];
    f.layer->addFeatureBegin();
    // Each call overwrites the same cell but adds a new distinct text, so the table fills indexes
    // 0 to 65535.
    for (int i = 0; i < 65536; ++i) {
        std::snprintf(text, sizeof text, "%d", i);
        f.layer->setField(0, text);
    }
    testing::internal::CaptureStdout();
    // The 65537th distinct text has no 16-bit index, so the layer switches to 32-bit indexes and
    // warns once.
    f.layer->setField(0, "one more");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "NorlDb WARNING:the layer[t] holds more than 65536 strings, its string indexes are widened to 32 "
              "bits!\n");
    f.layer->addFeatureEnd();
    Bytes image = post(f.build);
    Block b = block(image);
    EXPECT_EQ(image[b.start + 75], 1);
    // Unlike enabling the width by hand after a field exists, this automatic switch resizes the
    // existing field to 4 bytes.
    EXPECT_EQ(b.fieldSize(0), 4u);
    // The cell holds the index of the last text set, 65536, which needs the wider cell.
    EXPECT_EQ(le<std::uint32_t>(image, b.rows()), 65536u);
    EXPECT_EQ(le<std::uint32_t>(image, b.utf8Table()), 65537u);
}

TEST(NorlVectorDbLayerBuildTest, SettersBeforeTheFirstFeatureDoNothing) {
    Fixture f;
    f.layer->addField("s", ftSTR);
    f.layer->addField("n", ftU32);
    f.layer->add_list_field("l", ftU8);
    const std::uint8_t elements[3] = {1, 2, 3};
    // Snapshot of the whole builder's size; setters with no open feature must not grow it.
    const size_t before = f.build.byteLength();
    f.layer->setField(0, "never");
    f.layer->setField(1, 5);
    f.layer->set_field_list_numeric(2, elements, 3);
    // No text, number or list was stored before a feature was begun.
    EXPECT_EQ(f.build.byteLength(), before);
    // A field index past the fields changes nothing either.
    f.layer->addFeatureBegin();
    // Index 7 is past the three fields, so the call changes nothing.
    f.layer->setField(7, 1.0);
    f.layer->addFeatureEnd();
    Bytes image = post(f.build);
    Block b = block(image);
    EXPECT_EQ(le<std::uint32_t>(image, b.utf8Table()), 0u);
    // The u32 field sits at offset 2, after the 2-byte string index, and is still zero.
    EXPECT_EQ(le<std::uint32_t>(image, b.rows() + 2), 0u);
}

TEST(NorlVectorDbLayerBuildTest, EveryEndedRowIsOneWholeRow) {
    // Ending a feature that was never begun still appends one whole row, so
    // the rows after it stay in place.
    Fixture f;
    f.layer->addField("a", ftU16);
    f.layer->addField("b", ftU8);
    // Ending with no begun feature still appends a zeroed 3-byte row.
    f.layer->addFeatureEnd();
    f.layer->addFeatureBegin();
    f.layer->setField(0, 7);
    f.layer->setField(1, 8);
    f.layer->addFeatureEnd();
    Bytes image = post(f.build);
    Block b = block(image);
    EXPECT_EQ(b.featureCount(), 2u);
    // Rows are 3 bytes each, a little-endian u16 then a u8: the zero row, then 7, 0, 8.
    EXPECT_EQ(Bytes(image.begin() + static_cast<long>(b.rows()), image.begin() + static_cast<long>(b.utf8Table())),
              bytesOf({0, 0, 0, 7, 0, 8}));
}

TEST(NorlVectorDbLayerBuildTest, FieldsAddedDuringARowHaveNoCellInIt) {
    Fixture f;
    f.layer->addField("a", ftU8);
    f.layer->addFeatureBegin();
    // Fields added while a feature is open have no cell in that feature's row.
    f.layer->addField("b", ftF64);
    f.layer->addField("s", ftSTR);
    f.layer->setField(1, 1.0);
    // So this text is never stored, and the UTF-8 table count stays 0.
    f.layer->setField(2, "never stored");
    f.layer->addFeatureEnd();
    Bytes image = post(f.build);
    EXPECT_EQ(le<std::uint32_t>(image, block(image).utf8Table()), 0u);
}

// ---------------------------------------------------------------- references and lists

TEST(NorlVectorDbLayerBuildTest, ReferencesAndTheirPatching) {
    NorlVectorDbBuild build;
    // No coordinate format is passed here, so the builder's default is used.
    build.setGeometryType(static_cast<GeometryLikeEnum>(gtNone));
    build.createLayerBegin("a");
    build.createLayerBegin("b");
    // The third layer created, so its references carry layer index 2.
    NorlVectorDbLayerBuild* layer = build.createLayerBegin("c");
    layer->addField("n", ftU8);
    layer->addField("r", ftFeatureRef);
    for (int i = 0; i < 3; ++i) {
        layer->addFeatureBegin();
        layer->setField(0, i);
        layer->addFeatureEnd();
    }
    // Without an argument the reference points at the last ended feature, row 2 of layer 2.
    NorlVectorDbFeatureRef* last = layer->createFeatureRef();
    EXPECT_EQ(last->ilayer, 2);
    EXPECT_EQ(last->decodeIFeature(), 2u);
    // An index beyond the rows added so far is accepted, so a reference can name a feature yet to
    // come.
    NorlVectorDbFeatureRef* future = layer->createFeatureRef(70000);
    EXPECT_EQ(future->decodeIFeature(), 70000u);
    // The reference was made by the layer builder, and its content stays readable after this call,
    // as the next check shows.
    layer->freeFeatureRef(future); // the layer builder keeps it
    EXPECT_EQ(future->decodeIFeature(), 70000u);

    // Image before patching, to prove that only the patched cell changes.
    const Bytes before = post(build);
    // Row 1, field 1 is a reference field, so this writes the reference into that cell.
    layer->update_feature_ref(1, 1, future);
    layer->update_feature_ref(3, 1, future); // no such row
    layer->update_feature_ref(1, 0, future); // not a reference field
    layer->update_feature_ref(1, 9, future); // no such field
    // A null reference changes nothing: the cell still holds the bytes written by the valid call.
    layer->update_feature_ref(1, 1, nullptr);
    const Bytes after = post(build);
    ASSERT_EQ(before.size(), after.size());
    Block b = block(after, 2);
    // Rows are 6 bytes, a u8 then a 5-byte reference, so row 1's reference starts at 6 + 1.
    const size_t at = b.rows() + 1 * 6 + 1;
    for (size_t i = 0; i < after.size(); ++i) {
        if (i >= at && i < at + 5) continue;
        ASSERT_EQ(before[i], after[i]) << i;
    }
    // Worked bytes: layer 2 as 0x02 0x00, then feature 70000 = 0x011170 as 0x70 0x11 0x01.
    EXPECT_EQ(Bytes(after.begin() + static_cast<long>(at), after.begin() + static_cast<long>(at + 5)),
              bytesOf({0x02, 0x00, 0x70, 0x11, 0x01}));
}

TEST(NorlVectorDbLayerBuildTest, ListsKeepWholeElementsInOnePool) {
    Fixture f;
    f.layer->add_list_field("v", ftU16);
    f.layer->add_list_field("s", ftSTR);
    f.layer->add_list_field("r", ftFeatureRef);
    const std::uint16_t values[4] = {1, 2, 3, 4};
    // Two 5-byte references to layer 0, features 1 and 2.
    const NorlVectorDbFeatureRef refs[2] = {NorlVectorDbFeatureRef::make(0, 1), NorlVectorDbFeatureRef::make(0, 2)};
    f.layer->addFeatureBegin();
    // The count is in bytes: 6 bytes make 3 u16 elements.
    f.layer->set_field_list_numeric(0, values, 6);
    // A string list has element width 0, so this stores nothing and the cell stays 0, 0.
    f.layer->set_field_list_numeric(1, "abcdef", 6);
    f.layer->set_field_list_refs(2, refs, 2);
    f.layer->addFeatureEnd();
    f.layer->addFeatureBegin();
    // Only whole elements are kept: 5 bytes give 2 u16 elements.
    f.layer->set_field_list_numeric(0, values + 2, 5); // 2.5 elements: cut to 2
    f.layer->set_field_list_numeric(1, nullptr, 4);    // null data: empty list
    f.layer->addFeatureEnd();
    const NorlVectorDbFeatureRef patch = NorlVectorDbFeatureRef::make(3, 9);
    // Patches element 1 of row 0's reference list in the pool.
    f.layer->update_list_ref_at(0, 2, 1, &patch);
    f.layer->update_list_ref_at(0, 2, 2, &patch); // past the row's list
    f.layer->update_list_ref_at(1, 2, 0, &patch); // the second row's list is empty
    f.layer->update_list_ref_at(0, 0, 0, &patch); // not a list of references
    Bytes image = post(f.build);
    Block b = block(image);
    // Each list cell is two u32: the element's start in the field's pool and the count. Row 1's
    // numbers start at 3, after row 0's 3 elements.
    const std::uint32_t cells[2][3][2] = {{{0, 3}, {0, 0}, {0, 2}}, {{3, 2}, {0, 0}, {0, 0}}};
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 3; ++c) {
            EXPECT_EQ(le<std::uint32_t>(image, b.rows() + 24 * r + 8 * c), cells[r][c][0]) << r << c;
            EXPECT_EQ(le<std::uint32_t>(image, b.rows() + 24 * r + 8 * c + 4), cells[r][c][1]) << r << c;
        }
    size_t list = b.wideTable() + 4;
    // The u16 pool holds 5 elements from both rows back to back.
    EXPECT_EQ(le<std::uint64_t>(image, list + 8), 5u);
    EXPECT_EQ(Bytes(image.begin() + static_cast<long>(list + 16), image.begin() + static_cast<long>(list + 26)),
              bytesOf({1, 0, 2, 0, 3, 0, 3, 0, 4, 0}));
    // 16-byte record head plus 10 bytes of elements.
    list += 26;
    EXPECT_EQ(le<std::uint32_t>(image, list + 4), 0u);
    EXPECT_EQ(le<std::uint64_t>(image, list + 8), 0u);
    // The empty string-list record is 16 bytes.
    list += 16;
    EXPECT_EQ(le<std::uint64_t>(image, list + 8), 2u);
    EXPECT_EQ(Bytes(image.begin() + static_cast<long>(list + 16), image.begin() + static_cast<long>(list + 26)),
              bytesOf({0, 0, 1, 0, 0, 3, 0, 9, 0, 0}));
    EXPECT_EQ(list + 26, b.end());
}

// ---------------------------------------------------------------- bulk columns

TEST(NorlVectorDbLayerBuildTest, TruncateTurnsStringFieldsIntoColumns) {
    Fixture f("bulk");
    f.layer->addField("n", ftU32);
    f.layer->addField("s", ftSTR);
    // Truncating to 4 rows moves the string field out of the row into a column, so a row holds
    // only the u32: 4 rows times 4 bytes = 16.
    f.build.truncate("bulk", 4);
    EXPECT_EQ(f.layer->tableBufferBytes(), 16u);
    Bytes image = post(f.build);
    Block b = block(image);
    EXPECT_EQ(b.fieldSize(1), 0u);
    EXPECT_EQ(b.fieldOffset(1), 4u);
    EXPECT_EQ(b.value64(120) - b.value64(112), 16u);
    // A column is a 20-byte head then rows + 1 offsets and the text bytes. The third word is 5 (4
    // rows + 1) and the 64-bit byte count at +12 is 0.
    const size_t column = b.wideTable() + 4;
    EXPECT_EQ(le<std::uint32_t>(image, column), 1u);
    EXPECT_EQ(le<std::uint32_t>(image, column + 4), 1u);
    EXPECT_EQ(le<std::uint32_t>(image, column + 8), 5u);
    EXPECT_EQ(le<std::uint64_t>(image, column + 12), 0u);
    // Head plus five 4-byte offsets, with no text bytes.
    EXPECT_EQ(column + 20 + 20, b.end());

    // A string field defined now is a column from the start.
    f.layer->addField("t", ftSTR);
    f.build.truncate("bulk", 4);
    image = post(f.build);
    b = block(image);
    EXPECT_EQ(b.fieldSize(2), 0u);
    // Two columns of 40 bytes each, with no text.
    EXPECT_EQ(b.wideTable() + 4 + 2 * 40, b.end());
}

TEST(NorlVectorDbLayerBuildTest, NumericColumnsNeedOneValuePerRow) {
    Fixture f("bulk");
    f.layer->addField("n", ftU32);
    f.layer->addField("s", ftSTR);
    f.layer->addField("h", ftU16n, 0, 1);
    f.build.truncate("bulk", 4);
    const std::uint32_t values[4] = {10, 20, 30, 40};
    const std::uint16_t codes[4] = {1, 2, 3, 65535};
    // 12 bytes is not one u32 per row (4 × 4 = 16), so the call is refused and the rows stay 0.
    f.layer->setNumericColumnBulk(0, values, 12); // wrong byte count
    // A string column cannot take numeric data.
    f.layer->setNumericColumnBulk(1, values, 0);  // string column
    Bytes image = post(f.build);
    Block b = block(image);
    // A row here is 6 bytes: u32 n, no bytes for s, u16 h.
    for (int r = 0; r < 4; ++r) EXPECT_EQ(le<std::uint32_t>(image, b.rows() + 6 * r), 0u);
    f.layer->setNumericColumnBulk(0, values, 16);
    // Values are copied raw, not normalised by the range: 65535 reads back as given.
    f.layer->setNumericColumnBulk(2, codes, 8);
    image = post(f.build);
    b = block(image);
    for (int r = 0; r < 4; ++r) {
        EXPECT_EQ(le<std::uint32_t>(image, b.rows() + 6 * r), values[r]);
        EXPECT_EQ(le<std::uint16_t>(image, b.rows() + 6 * r + 4), codes[r]);
    }
}

TEST(NorlVectorDbLayerBuildTest, StringColumnsAcceptOnlyConsistentInput) {
    struct Case {
        std::vector<unsigned int> offsets;
        unsigned long long byteCount;
        bool accepted;
    };
    // Accepted offsets have rows + 1 entries, start at 0, never decrease and end at the byte
    // count; each rejected case breaks one of these.
    const Case cases[] = {
        {{0, 1, 1, 3, 6}, 6, true},  {{0, 2, 1, 3, 6}, 6, false}, // decreasing
        {{0, 1, 1, 3, 5}, 6, false},                              // last offset short of the bytes
        {{0, 1, 1, 3}, 3, false},                                 // one offset too few
        {{1, 1, 1, 3, 6}, 6, false},                              // not starting at 0
    };
    for (const Case& c : cases) {
        Fixture f("bulk");
        f.layer->addField("s", ftSTR);
        f.build.truncate("bulk", 4);
        f.layer->setStringColumnBulk(0, c.offsets.data(), static_cast<unsigned int>(c.offsets.size()),
                                     reinterpret_cast<const unsigned char*>("abcdef"), c.byteCount);
        Bytes image = post(f.build);
        Block b = block(image);
        const size_t column = b.wideTable() + 4;
        // The five offsets follow the 20-byte column head.
        const std::vector<unsigned int> stored = {
            le<std::uint32_t>(image, column + 20), le<std::uint32_t>(image, column + 24),
            le<std::uint32_t>(image, column + 28), le<std::uint32_t>(image, column + 32),
            le<std::uint32_t>(image, column + 36)};
        if (c.accepted) {
            EXPECT_EQ(stored, c.offsets);
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(&image[column + 40]), 6), "abcdef");
            EXPECT_EQ(column + 46, b.end());
        } else {
            // A rejected call leaves the zeroed offsets and adds no bytes.
            EXPECT_EQ(stored, std::vector<unsigned int>(5, 0));
            EXPECT_EQ(column + 40, b.end());
        }
    }
    Fixture f("bulk");
    f.layer->addField("n", ftU8);
    f.build.truncate("bulk", 1);
    const unsigned int offsets[2] = {0, 1};
    // Field 0 is a u8 with no column, so the call is ignored.
    f.layer->setStringColumnBulk(0, offsets, 2, reinterpret_cast<const unsigned char*>("a"), 1); // no column: nothing
    // Worked size: 20 before the block, 144 header, 56 for the field record, 1 row byte, and 8 for
    // the two empty table counts.
    EXPECT_EQ(post(f.build).size(), 20u + 144 + 56 + 1 + 8);
}

TEST(NorlVectorDbLayerBuildTest, StringColumnsFromViews) {
    Fixture f("bulk");
    f.layer->addField("s", ftSTR);
    f.build.truncate("bulk", 3);
    const utf8_view_t views[3] = {{"x", 1}, {"", 0}, {"yz", 2}};
    const u8 valid[3] = {1, 1, 0};
    // Two views for three rows is refused.
    f.layer->setStringColumnFromViews(0, views, 2); // count differs from the rows
    // The third view is marked invalid, so it becomes an empty entry.
    f.layer->setStringColumnFromViews(0, views, 3, valid);
    Bytes image = post(f.build);
    Block b = block(image);
    const size_t column = b.wideTable() + 4;
    EXPECT_EQ(le<std::uint64_t>(image, column + 12), 1u);
    // Offsets 0, 1, 1, 1: "x", the empty view, and the empty invalid entry.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(le<std::uint32_t>(image, column + 20 + 4 * i), i == 0 ? 0u : 1u);
    EXPECT_EQ(image[column + 36], 'x');

    const utf8_view_t broken[3] = {{"x", 1}, {nullptr, 3}, {"yz", 2}};
    // A view with no data but a size makes the whole call fail, leaving the column unchanged.
    f.layer->setStringColumnFromViews(0, broken, 3); // a view without data: nothing changes
    EXPECT_EQ(post(f.build), image);
    // Null views with a zero count are refused while the layer holds rows.
    f.layer->setStringColumnFromViews(0, nullptr, 0); // rows exist: nothing changes
    EXPECT_EQ(post(f.build), image);

    Fixture g("none");
    g.layer->addField("s", ftSTR);
    // Truncating to zero rows switches the string field into column mode without adding rows.
    g.build.truncate("none", 0);
    // With no rows, null views and a zero count are accepted: the column keeps its single 0
    // offset.
    g.layer->setStringColumnFromViews(0, nullptr, 0);
    image = post(g.build);
    EXPECT_EQ(le<std::uint32_t>(image, block(image).wideTable() + 4 + 8), 1u);
}

TEST(NorlVectorDbLayerBuildTest, StringColumnEntriesOnePerFeature) {
    Fixture f;
    f.layer->addField("n", ftU8);
    f.layer->addField("s", ftSTR);
    // Zero rows, but "s" is now a column that takes one entry per feature.
    f.build.truncate("t", 0);
    const char* values[3] = {"a", nullptr, "bc"};
    for (const char* v : values) {
        f.layer->addFeatureBegin();
        f.layer->setField(0, 1);
        // A null text gives an empty entry.
        f.layer->setField(1, v);
        f.layer->addFeatureEnd();
    }
    f.layer->addFeatureBegin();
    // Refused, yet the feature still gets its one entry when it ends.
    f.layer->setFieldStringView(1, nullptr, 2); // refused: no entry
    f.layer->setFieldStringView(1, "xyz", 0);   // an empty entry
    f.layer->addFeatureEnd();
    Bytes image = post(f.build);
    Block b = block(image);
    const size_t column = b.wideTable() + 4;
    // Five offsets for four features.
    EXPECT_EQ(le<std::uint32_t>(image, column + 8), 5u);
    // "a", "", "bc" and two empty entries: 0, 1, 1, 3, 3.
    const std::uint32_t offsets[5] = {0, 1, 1, 3, 3};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(le<std::uint32_t>(image, column + 20 + 4 * i), offsets[i]);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&image[column + 40]), 3), "abc");
    EXPECT_EQ(column + 43, b.end());
    // byteLength already accounts for the column entries.
    EXPECT_EQ(image.size(), f.build.byteLength());
}

TEST(NorlVectorDbLayerBuildTest, UnmaterialisedTableHoldsNoRows) {
    Fixture f("big");
    f.layer->addField("a", ftU32);
    f.layer->addField("b", ftU16);
    // Must come before truncate so the new rows are not allocated.
    f.layer->setTableBufferMaterialized(false);
    f.build.truncate("big", 1000000);
    EXPECT_EQ(f.layer->tableBufferBytes(), 0u);
    // Worked size: 152 + 2 field records of 56 + 1,000,000 rows of 6 bytes, though the buffer
    // holds none of them.
    EXPECT_EQ(f.layer->byteLength(), 152u + 2 * 56 + 6000000u);
    // Refused because the data is null, but the table buffer is allocated first.
    f.layer->setNumericColumnBulk(1, nullptr, 0); // refused, but materialises
    EXPECT_EQ(f.layer->tableBufferBytes(), 6000000u);

    Fixture g;
    g.layer->addField("a", ftU8);
    g.layer->addFeatureBegin();
    g.layer->addFeatureEnd();
    // The layer already holds a row, so it stays materialised and truncate grows real rows: 3 × 1
    // byte.
    g.layer->setTableBufferMaterialized(false); // rows are held: stays materialised
    g.build.truncate("t", 3);
    EXPECT_EQ(g.layer->tableBufferBytes(), 3u);
}

TEST(NorlVectorDbLayerBuildTest, ZeroRowsAreWrittenIn8192BytePieces) {
    Fixture f("z");
    f.layer->addField("a", ftU32);
    f.layer->addField("b", ftU8);
    f.layer->setTableBufferMaterialized(false);
    // 4000 rows of 5 bytes each = 20,000 bytes of rows.
    f.build.truncate("z", 4000); // 20000 bytes of rows
    CollectStream s;
    f.build.post(&s);
    // magic, count, header, two field records, then the rows.
    ASSERT_GE(s.pieces.size(), 8u);
    // Pieces 0 to 4 are the prefix, the count, the header and the two field records; the rows
    // follow.
    EXPECT_EQ(s.pieces[5], 8192u);
    EXPECT_EQ(s.pieces[6], 8192u);
    // 20,000 − 2 × 8192 = 3616 bytes in the last piece.
    EXPECT_EQ(s.pieces[7], 3616u);
    EXPECT_EQ(s.bytes.size(), f.build.byteLength());
    Block b = block(s.bytes);
    // Every unallocated row is posted as zeros.
    for (size_t i = b.rows(); i < b.utf8Table(); ++i) ASSERT_EQ(s.bytes[i], 0) << i;
}

TEST(NorlVectorDbLayerBuildTest, TruncateKeepsRowsAndGeometry) {
    NorlVectorDbBuild build;
    build.setGeometryType(gtPoint, cfF64);
    NorlVectorDbLayerBuild* layer = build.createLayerBegin("p");
    layer->addField("n", ftU16);
    for (int i = 0; i < 5; ++i) {
        layer->addFeatureBegin();
        layer->setField(0, 100 + i);
        point2_t p = point2_t::make(i, i);
        layer->setGeometry(&p, 0, ginPoint2);
        layer->addFeatureEnd();
    }
    // Shrinking keeps the first two rows and drops their geometry with them.
    build.truncate("p", 2);
    Bytes image = post(build);
    Block b = block(image);
    EXPECT_EQ(b.featureCount(), 2u);
    // An F64 point chunk is two doubles, 16 bytes per row.
    EXPECT_EQ(b.geometrySize(), 2u * 16); // the dropped rows' chunks go with them
    EXPECT_EQ(le<std::uint16_t>(image, b.rows()), 100);
    EXPECT_EQ(le<std::uint16_t>(image, b.rows() + 2), 101);
    // Two rows of 2 bytes each.
    EXPECT_EQ(b.utf8Table() - b.rows(), 4u);
}

// ---------------------------------------------------------------- posting

TEST(NorlVectorDbLayerBuildTest, ByteLengthMatchesTheBlockInEveryState) {
    NorlVectorDbBuild build;
    build.setGeometryType(gtLineString, cfTx24, true);
    NorlVectorDbLayerBuild* layer = build.createLayerBegin("all");
    layer->addField("s", ftSTR);
    layer->addField("w", ftWSTR);
    layer->add_list_field("l", ftF64);
    const double values[2] = {1.5, 2.5};
    const point2_t line[2] = {point2_t::make(0, 0), point2_t::make(1, 1)};
    // Checks that the posted size matches the builder's size, that the block size matches the
    // layer's size, and that the block ends the image.
    auto check = [&] {
        Bytes image = post(build);
        EXPECT_EQ(image.size(), build.byteLength());
        EXPECT_EQ(block(image).size(), layer->byteLength());
        EXPECT_EQ(block(image).end(), image.size());
    };
    // Checked before any feature, after each feature, and after truncate.
    check();
    for (int i = 0; i < 3; ++i) {
        layer->addFeatureBegin();
        layer->setField(0, i == 1 ? "x" : "yy");
        layer->setField(1, L"wide");
        // 16 bytes make two f64 elements.
        layer->set_field_list_numeric(2, values, 16);
        layer->setGeometry(const_cast<point2_t*>(line), 2, ginLineString);
        layer->addFeatureEnd();
        check();
    }
    // Shrinks to two rows, which must drop their strings, lists and lines from the count as well.
    build.truncate("all", 2);
    check();
}

TEST(NorlVectorDbLayerBuildTest, DifferentBuildersPostOnDifferentThreads) {
    auto make = [](NorlVectorDbBuild& build, int seed) {
        NorlVectorDbLayerBuild* layer = build.createLayerBegin("w");
        layer->addField("w", ftWSTR);
        layer->addField("s", ftSTR);
        for (int i = 0; i < 2000; ++i) {
            // A distinct wide text per row, depending on the seed, so the two images differ.
            std::wstring w = L"wide" + std::to_wstring(i * seed);
            // Only 97 distinct UTF-8 texts, so most rows share indexes.
            std::string s = "s" + std::to_string(i % 97);
            layer->addFeatureBegin();
            layer->setField(0, w.c_str());
            layer->setField(1, s.c_str());
            point2_t p = point2_t::make(i, seed);
            layer->setGeometry(&p, 0, ginPoint2);
            layer->addFeatureEnd();
        }
    };
    NorlVectorDbBuild a, b;
    make(a, 1);
    make(b, 2);
    // Single-threaded images used as the expected result.
    const Bytes expectA = post(a), expectB = post(b);
    Bytes gotA, gotB;
    // Each thread posts only its own builder; the images must match the single-threaded ones.
    std::thread ta([&] {
        for (int i = 0; i < 20; ++i) gotA = post(a);
    });
    std::thread tb([&] {
        for (int i = 0; i < 20; ++i) gotB = post(b);
    });
    ta.join();
    tb.join();
    EXPECT_EQ(gotA, expectA);
    EXPECT_EQ(gotB, expectB);
}

// ---------------------------------------------------------------- call orders

namespace {

// A posted image and the database loaded over it.
struct Loaded {
    // Declared before db so that it is destroyed after it, since db is loaded over these bytes.
    Bytes image;
    std::unique_ptr<NorlVectorDb> db;
    // Null when the load failed.
    NorlVectorDbLayer* layer(u32 i = 0) const { return db ? db->getLayer(i) : nullptr; }
};

Loaded postAndLoad(NorlVectorDbBuild& build) {
    Loaded l;
    l.image.resize(build.byteLength());
    // A short write leaves db empty; the tests assert on db.
    if (build.postToBuffer(l.image.data(), l.image.size()) != l.image.size()) return l;
    l.db.reset(NorlVectorDb::load(l.image.data(), l.image.size()));
    return l;
}

// The units lie at any address: read byte-wise.
std::vector<u16> unitsOf(const u16* s) {
    // Reads little-endian units up to the first zero unit; a null pointer yields an empty list.
    std::vector<u16> out;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(s);
    for (; p && (p[0] | p[1]); p += 2) out.push_back(static_cast<u16>(p[0] | p[1] << 8));
    return out;
}

point2_t pointOf(NorlVectorDbLayer* layer, u32 row) {
    // Starts at -1, -1 so a read that writes nothing is visible.
    point2_t p = point2_t::make(-1, -1);
    layer->getPoints(row, 1, &p);
    return p;
}

} // namespace

TEST(NorlVectorDbLayerBuildTest, WideTextAboveUffffIsStoredAsSurrogatePairs) {
    struct Case {
        const wchar_t* text;
        std::vector<u16> units;
    };
    const Case cases[] = {
        {L"A\U00020000B", {0x41, 0xD840, 0xDC00, 0x42}},
        {L"\U00010000", {0xD800, 0xDC00}},
        {L"\U0010FFFF\u00e9", {0xDBFF, 0xDFFF, 0xE9}},
        {L"", {}},
    };
    Fixture f;
    f.layer->addField("w", ftWSTR);
    f.layer->add_list_field("l", ftU32);
    const u32 elements[2] = {7, 8};
    for (const Case& c : cases) {
        f.layer->addFeatureBegin();
        f.layer->setField(0, c.text);
        // The count is in bytes; each row's list must read back as 8 bytes.
        f.layer->set_field_list_numeric(1, elements, sizeof elements);
        f.layer->addFeatureEnd();
    }
    // No character: U+FFFD.
    const wchar_t beyond[] = {static_cast<wchar_t>(0x110000), L'x', 0};
    f.layer->addFeatureBegin();
    // 0x110000 is past the last code point, so it is stored as U+FFFD, followed by 'x'.
    f.layer->setField(0, beyond);
    f.layer->addFeatureEnd();

    Loaded l = postAndLoad(f.build);
    ASSERT_TRUE(l.db);
    NorlVectorDbLayer* layer = l.layer();
    for (u32 r = 0; r < 4; ++r) {
        ASSERT_TRUE(layer->next());
        EXPECT_EQ(unitsOf(layer->getFieldAsWString(0)), cases[r].units) << r;
        EXPECT_EQ(layer->tryGetFeatureAt(r)->getFieldAsListView(1).size, sizeof elements) << r;
    }
    ASSERT_TRUE(layer->next());
    EXPECT_EQ(unitsOf(layer->getFieldAsWString(0)), (std::vector<u16>{0xFFFD, 'x'}));
}

TEST(NorlVectorDbLayerBuildTest, TruncateKeepsOneChunkPerRow) {
    // Rows added by truncate get the empty chunk; a feature added after
    // them keeps its own point.
    NorlVectorDbBuild build;
    build.setGeometryType(gtPoint, cfF32);
    NorlVectorDbLayerBuild* layer = build.createLayerBegin("pts");
    layer->addField("id", ftU32);
    // Two rows added before any feature, with no geometry set.
    build.truncate("pts", 2);
    const u32 ids[2] = {10, 20};
    // 8 bytes: one u32 per truncated row.
    layer->setNumericColumnBulk(0, ids, sizeof ids);
    layer->addFeatureBegin();
    layer->setField(0, 30);
    point2_t p = point2_t::make(5, 6);
    // A point count of 1.
    layer->setGeometry(&p, 1, ginPoint2);
    layer->addFeatureEnd();
    {
        Loaded l = postAndLoad(build);
        ASSERT_TRUE(l.db);
        ASSERT_EQ(l.layer()->getFeatureCount(), 3u);
        // The truncated rows read back as NaN points.
        EXPECT_TRUE(std::isnan(pointOf(l.layer(), 0).x));
        EXPECT_TRUE(std::isnan(pointOf(l.layer(), 1).x));
        EXPECT_EQ(pointOf(l.layer(), 2).x, 5.0);
        EXPECT_EQ(pointOf(l.layer(), 2).y, 6.0);
    }

    // Shrinking drops the chunks of the rows dropped.
    NorlVectorDbBuild lines;
    lines.setGeometryType(gtLineString, cfF64, true);
    lines.setExtent(0, 0, 100, 100);
    NorlVectorDbLayerBuild* l2 = lines.createLayerBegin("l");
    l2->addField("id", ftU8);
    for (int i = 0; i < 5; ++i) {
        const point2_t line[3] = {point2_t::make(i, i), point2_t::make(i + 1, i), point2_t::make(i, i + 2)};
        l2->addFeatureBegin();
        l2->setField(0, i);
        // Features get 1, 2, 3, 1 and 2 points.
        l2->setGeometry(const_cast<point2_t*>(line), static_cast<size_t>(1 + i % 3), ginLineString);
        l2->addFeatureEnd();
    }
    // Keeps features 0 and 1.
    lines.truncate("l", 2);
    const point2_t last[2] = {point2_t::make(50, 50), point2_t::make(60, 60)};
    l2->addFeatureBegin();
    l2->setField(0, 9);
    l2->setGeometry(const_cast<point2_t*>(last), 2, ginLineString);
    l2->addFeatureEnd();
    Loaded l = postAndLoad(lines);
    ASSERT_TRUE(l.db);
    // The feature added after the shrink is index 2 and must hold its own two points.
    NorlVectorDbFeature* h = l.layer()->tryGetFeatureAt(2);
    ASSERT_NE(h, nullptr);
    GeometryUtils g;
    h->fetchGeometry(&g);
    ASSERT_EQ(g.get_point_count(), 2);
    EXPECT_EQ(g.points[0].x, 50.0);
    EXPECT_EQ(g.points[1].y, 60.0);
    EXPECT_EQ(l.image.size(), lines.byteLength());
}

TEST(NorlVectorDbLayerBuildTest, FieldsAddedAfterFeaturesWidenTheRowsAdded) {
    NorlVectorDbBuild build;
    build.setGeometryType(static_cast<GeometryLikeEnum>(gtNone));
    NorlVectorDbLayerBuild* layer = build.createLayerBegin("t");
    layer->addField("a", ftU32);
    layer->addField("s", ftSTR);
    layer->addFeatureBegin();
    layer->setField(0, 1);
    layer->setField(1, "one");
    layer->addFeatureEnd();
    // Returns the new field count, 3, even though a row already exists.
    EXPECT_EQ(layer->addField("b", ftU16), 3);
    layer->add_list_field("l", ftU32);
    // The list field counts too, so this is field 5.
    EXPECT_EQ(layer->addField("w", ftWSTR), 5);
    layer->addFeatureBegin();
    layer->setField(0, 2);
    layer->setField(1, "two");
    layer->setField(2, 22);
    const u32 elements[1] = {5};
    layer->set_field_list_numeric(3, elements, sizeof elements);
    layer->setField(4, L"zwei");
    layer->addFeatureEnd();

    Loaded l = postAndLoad(build);
    ASSERT_TRUE(l.db);
    NorlVectorDbLayer* t = l.layer();
    ASSERT_TRUE(t->next());
    EXPECT_EQ(t->getFieldAsInt(0), 1);
    EXPECT_STREQ(t->getFieldAsString(1), "one");
    // A row added before the field was defined reads 0 for it.
    EXPECT_EQ(t->getFieldAsInt(2), 0);
    // and an empty list.
    EXPECT_EQ(t->tryGetFeatureAt(0)->getFieldListSize(3), 0u);
    ASSERT_TRUE(t->next());
    EXPECT_EQ(t->getFieldAsInt(0), 2);
    EXPECT_STREQ(t->getFieldAsString(1), "two");
    EXPECT_EQ(t->getFieldAsInt(2), 22);
    EXPECT_EQ(t->tryGetFeatureAt(1)->getFieldListSize(3), 1u);
    EXPECT_EQ(unitsOf(t->getFieldAsWString(4)).size(), 4u);

    // In string-column mode a late text field is a column with an empty
    // entry for every row already added.
    Fixture f("c");
    f.layer->addField("n", ftU8);
    f.layer->addField("s", ftSTR);
    // Three rows, and "s" is now a column.
    f.build.truncate("c", 3);
    // A string field added in column mode is a column from the start.
    EXPECT_EQ(f.layer->addField("t", ftSTR), 3);
    f.layer->addFeatureBegin();
    f.layer->setField(2, "x");
    f.layer->addFeatureEnd();
    Loaded c = postAndLoad(f.build);
    ASSERT_TRUE(c.db);
    for (u32 r = 0; r < 4; ++r) {
        ASSERT_TRUE(c.layer()->next());
        // Empty entries for the three earlier rows, then "x" for the fourth.
        EXPECT_EQ(c.layer()->getFieldAsStringView(2).size, r == 3 ? 1u : 0u);
    }
}

TEST(NorlVectorDbLayerBuildTest, AFieldRefusedBeyond65535ReturnsMinusOne) {
    Fixture f;
    // Adding through the builder adds to the open layer, as the field count read back shows.
    for (int i = 0; i < 65535; ++i) ASSERT_EQ(f.build.addField("f", ftU8), i + 1);
    testing::internal::CaptureStdout();
    // Both paths refuse the 65536th field with -1.
    EXPECT_EQ(f.build.addField("f", ftU8), -1);
    EXPECT_EQ(f.layer->addField("f", ftU8), -1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("at most 65535 fields"), std::string::npos);
    EXPECT_EQ(block(post(f.build)).fieldCount(), 65535u);
}

TEST(NorlVectorDbLayerBuildTest, EndingAFeatureTwiceAppendsItTwice) {
    struct Case {
        GeometryLikeEnum type;
        CoordinateFormatEnum format;
    };
    // Point layers in two coordinate formats, a line layer, and raw geometry.
    const Case cases[] = {{gtPoint, cfTx16}, {gtPoint, cfF32}, {gtLineString, cfF64}, {gtAny, cfF32}};
    for (const Case& c : cases) {
        NorlVectorDbBuild build;
        build.setGeometryType(c.type, c.format);
        build.setExtent(0, 0, 100, 100);
        NorlVectorDbLayerBuild* layer = build.createLayerBegin("t");
        layer->addField("id", ftU32);
        layer->addField("s", ftSTR);
        // Zero rows; the string field becomes a column.
        build.truncate("t", 0); // "s" is a string column
        const point2_t points[2] = {point2_t::make(5, 6), point2_t::make(7, 8)};
        // Three raw bytes used as geometry.
        char raw[3] = {1, 2, 3};
        layer->addFeatureBegin();
        layer->setField(0, 7);
        layer->setField(1, "seven");
        if (c.type == gtPoint) layer->setGeometry(const_cast<point2_t*>(points), 1, ginPoint2);
        if (c.type == gtLineString) layer->setGeometry(const_cast<point2_t*>(points), 2, ginLineString);
        if (c.type == gtAny) layer->setGeometry(raw, sizeof raw, ginRAW);
        testing::internal::CaptureStdout();
        // Ending twice appends the same feature twice, with no warning.
        layer->addFeatureEnd();
        layer->addFeatureEnd();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        // Changes the cell held for the next copy; the copies already ended keep 7.
        layer->setField(0, 8); // changes the next copy only
        layer->addFeatureEnd();

        Loaded l = postAndLoad(build);
        ASSERT_TRUE(l.db);
        NorlVectorDbLayer* t = l.layer();
        ASSERT_EQ(t->getFeatureCount(), 3u);
        chunk_data_t first = {0, nullptr};
        for (u32 r = 0; r < 3; ++r) {
            ASSERT_TRUE(t->next());
            // Only the third copy reads 8.
            EXPECT_EQ(t->getFieldAsInt(0), r == 2 ? 8 : 7);
            const chunk_data_t text = t->getFieldAsStringView(1);
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(text.pdata), text.size), "seven");
            const chunk_data_t chunk = t->getGeometryLikeChunk();
            if (r == 0) first = chunk;
            // Every copy has the same geometry chunk, byte for byte.
            ASSERT_EQ(chunk.size, first.size) << c.type;
            EXPECT_EQ(std::memcmp(chunk.pdata, first.pdata, chunk.size), 0) << c.type;
        }
        if (c.type == gtPoint) {
            EXPECT_EQ(pointOf(t, 1).x, pointOf(t, 0).x);
        }
    }
}

TEST(NorlVectorDbLayerBuildTest, StringColumnsTakeOneEntryPerFeature) {
    Fixture f;
    f.layer->addField("s", ftSTR);
    f.layer->addField("n", ftU8);
    f.build.truncate("t", 0);
    f.layer->addFeatureBegin();
    f.layer->setField(0, "first");
    // The second text replaces the first entry.
    f.layer->setField(0, "second"); // replaces the first
    f.layer->addFeatureEnd();
    // No text is set, so the entry is empty.
    f.layer->addFeatureBegin(); // sets none: the empty text
    f.layer->setField(1, 3);
    f.layer->addFeatureEnd();
    f.layer->addFeatureBegin();
    // The size cuts the view to "ab".
    f.layer->setFieldStringView(0, "abc", 2);
    f.layer->addFeatureEnd();
    f.layer->addFeatureBegin();
    // The open feature's entry is not posted until it ends.
    f.layer->setField(0, "open"); // the open feature's entry is not posted
    Loaded l = postAndLoad(f.build);
    ASSERT_TRUE(l.db);
    const char* expected[3] = {"second", "", "ab"};
    for (const char* e : expected) {
        ASSERT_TRUE(l.layer()->next());
        const chunk_data_t v = l.layer()->getFieldAsStringView(0);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(v.pdata), v.size), e);
    }
    // Only the three ended features are posted.
    EXPECT_FALSE(l.layer()->next());
    f.layer->addFeatureEnd();
    Loaded again = postAndLoad(f.build);
    ASSERT_TRUE(again.db);
    // After ending, the fourth row is posted.
    EXPECT_EQ(again.layer()->getFeatureCount(), 4u);
}

TEST(NorlVectorDbLayerBuildTest, MoreThan65536StringsWidenSixteenBitIndexes) {
    NorlVectorDbBuild build;
    build.setGeometryType(gtPoint, cfF64);
    NorlVectorDbLayerBuild* layer = build.createLayerBegin("t");
    layer->addField("n", ftU8);
    layer->addField("s", ftSTR);
    layer->addField("w", ftWSTR);
    layer->addField("m", ftU16);
    // Past 65536, so the 65537th distinct text widens the indexes.
    const int rows = 65540;
    char text[16];
    wchar_t wide[16];
    testing::internal::CaptureStdout();
    for (int i = 0; i < rows; ++i) {
        std::snprintf(text, sizeof text, "t%d", i);
        // Only seven distinct wide texts, each two units.
        std::swprintf(wide, 16, L"w%d", i % 7);
        // The 65537th string widens the layout while the row holds values.
        layer->addFeatureBegin();
        layer->setField(0, i & 0xFF);
        layer->setField(3, i & 0xFFFF);
        layer->setField(2, wide);
        // Set after the other fields, so the widening happens while the row already holds values
        // that must survive it.
        layer->setField(1, text);
        layer->addFeatureEnd();
    }
    EXPECT_NE(testing::internal::GetCapturedStdout().find("widened to 32 bits"), std::string::npos);
    Loaded l = postAndLoad(build);
    ASSERT_TRUE(l.db);
    NorlVectorDbLayer* t = l.layer();
    for (int i = 0; i < rows; ++i) {
        ASSERT_TRUE(t->next());
        std::snprintf(text, sizeof text, "t%d", i);
        ASSERT_STREQ(t->getFieldAsString(1), text) << i;
        ASSERT_EQ(t->getFieldAsInt(0), i & 0xFF) << i;
        ASSERT_EQ(t->getFieldAsInt(3), i & 0xFFFF) << i;
        // "w0" to "w6" each hold two units.
        ASSERT_EQ(unitsOf(t->getFieldAsWString(2)).size(), 2u);
    }
}

TEST(NorlVectorDbLayerBuildTest, RowsBeyondWhatACursorWalksAreRefused) {
    Fixture f;
    testing::internal::CaptureStdout();
    // 3e9 is more than 2147483647 rows, so truncate refuses and the count stays 0.
    f.build.truncate("t", 3000000000u);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("at most 2147483647 features"), std::string::npos);
    EXPECT_EQ(block(post(f.build)).featureCount(), 0u);

    // Exactly the limit is accepted.
    f.build.truncate("t", 0x7FFFFFFFu);
    testing::internal::CaptureStdout();
    // One more row would pass the limit, so ending the feature is refused.
    f.layer->addFeatureEnd();
    EXPECT_NE(testing::internal::GetCapturedStdout().find("the feature is not added"), std::string::npos);
    EXPECT_EQ(block(post(f.build)).featureCount(), 0x7FFFFFFFu);
}
