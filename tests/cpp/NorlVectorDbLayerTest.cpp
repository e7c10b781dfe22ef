/*
 * Exercises NorlVectorDbLayer's cursor, typed reads and in-place writes against small images built
 * with the testimg writer and opened with NorlVectorDb::load. Most tests share everyFieldLayer,
 * one point layer with a field of each kind and three features, so the expected values below are
 * traced from how that builder fills row i. Db ties a loaded database to the bytes it was loaded
 * from. The write tests compare d.image before and after, which shows that reads and writes act on
 * those bytes. Per-feature handles from tryGetFeatureAt are checked to run alongside the cursor
 * without moving it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include <norldb/norldb.h>

#include "TestImageWriter.h"

using namespace ky;
using testimg::Bytes;

namespace {

// Value that getFieldAsInt is expected to answer for a field with no integer reading: normalised,
// floating, string, reference and list fields alike.
const int kNotAnInt = 195943152;

// A pointer with every bit set, which the cursor answers as its cookie whenever no feature is
// current.
void* allOnes() { return reinterpret_cast<void*>(~std::uintptr_t(0)); }

// One layer with a field of every kind and three features.
enum FieldId : u32 {
    // The enumerators follow the addField order in everyFieldLayer, so each one is that field's
    // index in the layer.
    fU8,
    fU16,
    fU32,
    fI32,
    fU8n,
    fU16n,
    fF32,
    fF64,
    fStr,
    fWStr,
    fRef,
    fRefList,
    fU16List,
    fColumn,
    fAfterColumn,
    // One past the last field, passed as an out-of-range id to check what each getter answers for
    // it.
    kFieldCount
};

// Values sit near the limits of their types (200 + i, 60000 + i, 0xFFFFFFFF - i) so that the tests
// catch narrowing and sign mistakes; row i also gets point (10i, -1.5i).
testimg::Layer everyFieldLayer() {
    testimg::Layer l;
    l.name = "every";
    l.geometryType = gtPoint;
    l.coordinateFormat = cfF64;
    l.addField("u8", ftU8);
    l.addField("u16", ftU16);
    l.addField("u32", ftU32);
    l.addField("i32", ftI32);
    // With range 10 to 20, raw 255 reads back as 20 and raw 0 as 10, as TypedReads checks for rows
    // 0 and 1.
    l.addField("u8n", ftU8n, 10.0, 20.0);
    l.addField("u16n", ftU16n, 0.0, 100.0);
    l.addField("f32", ftF32);
    l.addField("f64", ftF64);
    l.addField("str", ftSTR);
    l.addField("wstr", ftWSTR);
    l.addField("ref", ftFeatureRef);
    l.addField("refs", ftList, 0, 1, -1, ftFeatureRef);
    l.addField("u16s", ftList, 0, 1, -1, ftU16);
    // This field takes no bytes in the row: Metadata finds its offset equal to the next field's
    // and counts 0 for it in the row size.
    l.addField("column", ftSTR, 0, 1, 0);
    l.addField("after", ftF32);
    // Rows store index i + 1, so rows 0, 1 and 2 read alpha, beta and gamma; index 0 is the empty
    // entry.
    l.strings = {"", "alpha", "beta", "gamma"};
    // Rows store i % 2, so rows 0 and 2 read the first wide string and row 1 the second.
    l.wideStrings = {u"wide", u"\u00e9t\u00e9"};

    // Element size 5 for references and 2 for u16s; both counts start at 0 and grow as each row
    // appends its elements.
    testimg::ListBlock refs{fRefList, 5, 0, {}};
    testimg::ListBlock shorts{fU16List, 2, 0, {}};
    for (int i = 0; i < 3; ++i) {
        size_t r = l.addRow();
        // Two f64 coordinates per point, which is why the cursor test expects a 16-byte geometry
        // chunk.
        testimg::putVertex(l.geometry, cfF64, i * 10.0, -i * 1.5);
        l.set<std::uint8_t>(r, fU8, static_cast<std::uint8_t>(200 + i));
        l.set<std::uint16_t>(r, fU16, static_cast<std::uint16_t>(60000 + i));
        // Row 0 stores all 32 bits set, which reads as -1 through getFieldAsInt but as 4294967295
        // through getFieldAsFloat.
        l.set<std::uint32_t>(r, fU32, 0xFFFFFFFFu - i);
        l.set<std::int32_t>(r, fI32, -1 - i);
        l.set<std::uint8_t>(r, fU8n, i == 0 ? 255 : 0);
        l.set<std::uint16_t>(r, fU16n, i == 0 ? 65535 : 0);
        l.set<float>(r, fF32, 1.5f * i);
        l.set<double>(r, fF64, 0.25 * i);
        l.set<std::uint16_t>(r, fStr, static_cast<std::uint16_t>(i + 1));
        l.set<std::uint16_t>(r, fWStr, static_cast<std::uint16_t>(i % 2));
        // Row 0 refers to feature 1, row 1 to feature 2 and row 2 wraps to feature 0, all in layer
        // 0.
        NorlVectorDbFeatureRef ref = NorlVectorDbFeatureRef::make(0, (i + 1) % 3);
        // The reference is five packed bytes, so it is copied straight into the row at the field's
        // offset.
        std::memcpy(l.rows.data() + r * l.rowSize() + l.fields[fRef].offset, &ref, 5);
        // Feature i has i references (to features 0..i-1) and i + 1 shorts.
        std::uint32_t slot[2] = {static_cast<std::uint32_t>(refs.count), static_cast<std::uint32_t>(i)};
        // The slot is {first element, count}: rows 0, 1 and 2 get {0, 0}, {0, 1} and {1, 2},
        // because refs.count is read before this row appends.
        std::memcpy(l.rows.data() + r * l.rowSize() + l.fields[fRefList].offset, slot, 8);
        for (int k = 0; k < i; ++k) {
            NorlVectorDbFeatureRef e = NorlVectorDbFeatureRef::make(0, static_cast<u32>(k));
            refs.data.insert(refs.data.end(), reinterpret_cast<u8*>(&e), reinterpret_cast<u8*>(&e) + 5);
            ++refs.count;
        }
        // Slots come out as {0, 1}, {1, 2} and {3, 3}; row 2's values are 2000, 2001 and 2002.
        std::uint32_t slot2[2] = {static_cast<std::uint32_t>(shorts.count), static_cast<std::uint32_t>(i + 1)};
        std::memcpy(l.rows.data() + r * l.rowSize() + l.fields[fU16List].offset, slot2, 8);
        for (int k = 0; k <= i; ++k) {
            testimg::put<std::uint16_t>(shorts.data, static_cast<std::uint16_t>(1000 * i + k));
            ++shorts.count;
        }
        // The field after the zero-width column still reads -2i, which shows the column does not
        // shift later offsets.
        l.set<float>(r, fAfterColumn, -2.0f * i);
    }
    l.lists = {refs, shorts};
    // Offsets 0, 1, 1, 3 over "abc" give row 0 "a", row 1 "" and row 2 "bc".
    l.columns = {testimg::StringColumn{fColumn, {0, 1, 1, 3}, "abc"}};
    return l;
}

// The destructor body deletes db before the members are destroyed, so image outlives the database
// that reads it.
struct Db {
    Bytes image;
    NorlVectorDb* db = nullptr;
    explicit Db(const std::vector<testimg::Layer>& layers) : image(testimg::image(layers)) {
        // load may answer null; tests that depend on the load succeeding assert on it first.
        db = NorlVectorDb::load(image.data(), image.size());
    }
    ~Db() { delete db; }
    NorlVectorDbLayer* layer(u32 i = 0) const { return db->getLayer(i); }
};

// Builds an ASCII string from a zero-terminated UTF-16 value, with '?' for each unit of 128 or
// more; a null pointer gives an empty string because the loop never starts.
std::string wide(const u16* s) {
    std::string out;
    // The units sit unaligned in the image.
    for (const u8* p = reinterpret_cast<const u8*>(s); p; p += 2) {
        u16 unit;
        std::memcpy(&unit, p, 2);
        if (!unit) break;
        out += unit < 128 ? static_cast<char>(unit) : '?';
    }
    return out;
}

} // namespace

TEST(NorlVectorDbLayer, Metadata) {
    Db d({everyFieldLayer()});
    ASSERT_NE(nullptr, d.db);
    NorlVectorDbLayer* l = d.layer();
    EXPECT_STREQ("every", l->name());
    EXPECT_EQ(static_cast<u32>(kFieldCount), l->getFieldCount());
    EXPECT_EQ(3u, l->getFeatureCount());
    EXPECT_EQ(gtPoint, l->getGeometryType());
    // 1+2+4+4+1+2+4+8+2+2+5+8+8+0+4, packed without alignment.
    EXPECT_EQ(55u, l->getFeatureByteSize());
    EXPECT_EQ(0u, l->getFieldOffset(fU8));
    EXPECT_EQ(1u, l->getFieldOffset(fU16));
    // Both fields share one offset because the column field occupies no row bytes.
    EXPECT_EQ(l->getFieldOffset(fColumn), l->getFieldOffset(fAfterColumn));
    // An out-of-range field id answers the largest size_t rather than a real offset.
    EXPECT_EQ(std::numeric_limits<size_t>::max(), l->getFieldOffset(kFieldCount));

    FieldTypeEnum type = ftU8;
    double mn = 0, mx = 0;
    // The name comes back as the result, and the type and range are written through the reference
    // arguments.
    EXPECT_STREQ("u8n", l->getFieldDefn(fU8n, type, mn, mx));
    EXPECT_EQ(ftU8n, type);
    EXPECT_EQ(10.0, mn);
    EXPECT_EQ(20.0, mx);
    type = ftF64;
    mn = mx = -7;
    // The outputs are preset to sentinels just before, so this checks that an unknown field leaves
    // them untouched.
    EXPECT_EQ(nullptr, l->getFieldDefn(kFieldCount, type, mn, mx));
    EXPECT_EQ(ftF64, type);
    EXPECT_EQ(-7, mn);
    EXPECT_EQ(-7, mx);

    double ext[4];
    l->getExtent(ext[0], ext[1], ext[2], ext[3]);
    EXPECT_EQ(0.0, ext[0]);
    EXPECT_EQ(1.0, ext[3]);
}

TEST(NorlVectorDbLayer, GeometryTypeNoneAndEmptyLayer) {
    testimg::Layer none;
    Db d({none});
    NorlVectorDbLayer* l = d.layer();
    EXPECT_EQ(152u, d.image.size() - 20);
    EXPECT_EQ(gtNone, l->getGeometryType());
    EXPECT_FALSE(l->next());
    // A failed next still advances the row, here from -1 to 0; the cursor test sees the same with
    // 3 and then 4.
    EXPECT_EQ(0, l->row());
    EXPECT_EQ(nullptr, l->tryGetFeatureAt(0));
    EXPECT_EQ(0u, l->getFeatureByteSize());
}

TEST(NorlVectorDbLayer, CursorWalksAndStopsAfterTheLast) {
    Db d({everyFieldLayer()});
    NorlVectorDbLayer* l = d.layer();
    EXPECT_EQ(-1, l->row());
    // Nothing is current before the first next.
    EXPECT_EQ(0.0, l->getFieldAsFloat(fF64));
    EXPECT_EQ(nullptr, l->getFieldAsString(fStr));
    // setFeatureCookie with no current feature answers the all-ones value instead of a previous
    // cookie.
    EXPECT_EQ(allOnes(), l->getFeatureCookie());
    EXPECT_EQ(allOnes(), l->setFeatureCookie(nullptr));
    EXPECT_EQ(0u, l->getGeometryLikeChunk().size);

    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(l->next());
        EXPECT_EQ(i, l->row());
        chunk_data_t c = l->getGeometryLikeChunk();
        // 16 bytes hold the x and y of one point; only x, which is 10i, is compared.
        ASSERT_EQ(16u, c.size);
        double x;
        std::memcpy(&x, c.pdata, 8);
        EXPECT_EQ(i * 10.0, x);
    }
    // Running past the end keeps counting rows up, and the geometry chunk is then empty.
    EXPECT_FALSE(l->next());
    EXPECT_EQ(3, l->row());
    EXPECT_FALSE(l->next());
    EXPECT_EQ(4, l->row());
    EXPECT_EQ(0u, l->getGeometryLikeChunk().size);
    // rewind returns the cursor to -1, so the next call to next lands on row 0 again.
    l->rewind();
    EXPECT_EQ(-1, l->row());
    ASSERT_TRUE(l->next());
    EXPECT_EQ(0, l->row());
}

TEST(NorlVectorDbLayer, TypedReads) {
    Db d({everyFieldLayer()});
    NorlVectorDbLayer* l = d.layer();
    ASSERT_TRUE(l->next());
    EXPECT_EQ(200, l->getFieldAsInt(fU8));
    EXPECT_EQ(60000, l->getFieldAsInt(fU16));
    EXPECT_EQ(-1, l->getFieldAsInt(fU32)); // its 32 bits
    // Read as a float, the u32 is taken as unsigned, unlike the integer reading above.
    EXPECT_EQ(4294967295.0, l->getFieldAsFloat(fU32));
    EXPECT_EQ(-1.0, l->getFieldAsFloat(fI32));
    // Raw 255 maps to the top of the range 10 to 20, and raw 65535 to the top of 0 to 100.
    EXPECT_EQ(20.0, l->getFieldAsFloat(fU8n));
    EXPECT_EQ(100.0, l->getFieldAsFloat(fU16n));
    for (u32 f : {fU8n, fU16n, fF32, fF64, fStr, fRef, fRefList}) EXPECT_EQ(kNotAnInt, l->getFieldAsInt(f)) << f;
    // String and list fields read as NaN, while an unknown field id reads as 0 in both getters.
    EXPECT_TRUE(std::isnan(l->getFieldAsFloat(fStr)));
    EXPECT_TRUE(std::isnan(l->getFieldAsFloat(fRefList)));
    EXPECT_EQ(0.0, l->getFieldAsFloat(kFieldCount));
    EXPECT_EQ(0, l->getFieldAsInt(kFieldCount));
    EXPECT_STREQ("alpha", l->getFieldAsString(fStr));
    // Each string getter answers only for its own kind: narrow for ftSTR and wide for ftWSTR.
    EXPECT_EQ(nullptr, l->getFieldAsString(fWStr));
    EXPECT_EQ("wide", wide(l->getFieldAsWString(fWStr)));
    EXPECT_EQ(nullptr, l->getFieldAsWString(fStr));
    NorlVectorDbFeatureRef* ref = l->getFieldAsFeatureRef(fRef);
    ASSERT_NE(nullptr, ref);
    // Row 0's reference was built as (i + 1) % 3 = 1.
    EXPECT_EQ(1u, ref->decodeIFeature());
    EXPECT_EQ(nullptr, l->getFieldAsFeatureRef(fF64));

    ASSERT_TRUE(l->next());
    // Row 1 stores raw 0, which maps to the bottom of the range, 10.
    EXPECT_EQ(10.0, l->getFieldAsFloat(fU8n));
    EXPECT_EQ(1.5, l->getFieldAsFloat(fF32));
    EXPECT_EQ(0.25, l->getFieldAsFloat(fF64));
    chunk_data_t v = l->getFieldAsStringView(fStr);
    // The view has the length without a terminator: 4 for "beta".
    EXPECT_EQ(4u, v.size);
    EXPECT_EQ(0, std::memcmp("beta", v.pdata, 4));
    EXPECT_EQ(-2.0f, static_cast<float>(l->getFieldAsFloat(fAfterColumn)));
}

TEST(NorlVectorDbLayer, StringIndexOutOfTableGivesNothing) {
    testimg::Layer l;
    l.addField("s", ftSTR);
    l.strings = {"only"};
    l.set<std::uint16_t>(l.addRow(), 0, 1);
    Db d({l});
    NorlVectorDbLayer* layer = d.layer();
    ASSERT_TRUE(layer->next());
    // The table holds one entry, so stored index 1 is out of range; both getters answer nothing,
    // and the view's pointer is null as well.
    EXPECT_EQ(nullptr, layer->getFieldAsString(0));
    chunk_data_t v = layer->getFieldAsStringView(0);
    EXPECT_EQ(0u, v.size);
    EXPECT_EQ(nullptr, v.pdata);
}

TEST(NorlVectorDbLayer, StringColumnViews) {
    Db d({everyFieldLayer()});
    NorlVectorDbLayer* l = d.layer();
    // Sizes follow from consecutive offset differences: 1 - 0, 1 - 1 and 3 - 1.
    const size_t sizes[3] = {1, 0, 2};
    const char* texts[3] = {"a", "", "bc"};
    for (int i = 0; l->next(); ++i) {
        chunk_data_t v = l->getFieldAsStringView(fColumn);
        EXPECT_EQ(sizes[i], v.size);
        EXPECT_NE(nullptr, v.pdata); // the column has data, so even "" points into it
        EXPECT_EQ(0, std::memcmp(texts[i], v.pdata, v.size));
        // Column strings are served only as views, never through getFieldAsString.
        EXPECT_EQ(nullptr, l->getFieldAsString(fColumn));
    }
    chunk_data_t offsets = l->getStringColumnOffsets(fColumn);
    // There is one more offset than rows: four u32 values, 16 bytes.
    ASSERT_EQ(16u, offsets.size);
    std::uint32_t o[4];
    std::memcpy(o, offsets.pdata, 16);
    EXPECT_EQ(0u, o[0]);
    EXPECT_EQ(3u, o[3]);
    chunk_data_t data = l->getStringColumnData(fColumn);
    EXPECT_EQ(3u, data.size);
    EXPECT_EQ(0, std::memcmp("abc", data.pdata, 3));
    // A table string field and an unknown id both give empty column chunks.
    EXPECT_EQ(0u, l->getStringColumnData(fStr).size);
    EXPECT_EQ(0u, l->getStringColumnOffsets(kFieldCount).size);
}

TEST(NorlVectorDbLayer, StringColumnThatDoesNotFitIsAbsentWithLaterOnes) {
    testimg::Layer l;
    l.addField("a", ftSTR, 0, 1, 0);
    l.addField("b", ftSTR, 0, 1, 0);
    l.addRow();
    l.columns = {testimg::StringColumn{0, {0, 2}, "xy"}, testimg::StringColumn{1, {0, 1}, "z"}};
    Bytes good = testimg::image({l});
    // Claim more offsets for the first column than the block holds.
    Bytes img = good;
    // Column blocks sit at the end of the image; counting back over the second block (20, two
    // 4-byte offsets and 1 data byte) and then the first (20, 8 and 2) reaches the first block's
    // start.
    size_t firstColumn = good.size() - (20 + 8 + 2) - (20 + 8 + 1);
    testimg::poke<std::uint32_t>(img, firstColumn + 8, 1000);
    NorlVectorDb* db = NorlVectorDb::load(img.data(), img.size());
    ASSERT_NE(nullptr, db);
    NorlVectorDbLayer* layer = db->getLayer(0);
    ASSERT_TRUE(layer->next());
    // Once the first block does not fit, neither column is found, including the second, which was
    // not touched.
    EXPECT_EQ(0u, layer->getFieldAsStringView(0).size);
    EXPECT_EQ(0u, layer->getFieldAsStringView(1).size);
    EXPECT_EQ(0u, layer->getStringColumnData(1).size);
    delete db;

    // Offsets that run backwards or past the data give nothing for that value.
    img = good;
    // This overwrites the first column's second offset with 9, past its two data bytes, so only
    // that value is lost.
    testimg::poke<std::uint32_t>(img, firstColumn + 20 + 4, 9);
    db = NorlVectorDb::load(img.data(), img.size());
    ASSERT_NE(nullptr, db);
    layer = db->getLayer(0);
    ASSERT_TRUE(layer->next());
    EXPECT_EQ(nullptr, layer->getFieldAsStringView(0).pdata);
    EXPECT_EQ(1u, layer->getFieldAsStringView(1).size);
    delete db;
}

TEST(NorlVectorDbLayer, ListsThroughHandles) {
    Db d({everyFieldLayer()});
    NorlVectorDbLayer* l = d.layer();
    // Handles are taken without calling next, so list reads do not depend on the cursor.
    NorlVectorDbFeature* f0 = l->tryGetFeatureAt(0);
    NorlVectorDbFeature* f2 = l->tryGetFeatureAt(2);
    // Row 0 has no references: the count is 0 and the view is empty with a null pointer.
    EXPECT_EQ(0u, f0->getFieldListSize(fRefList));
    chunk_data_t empty = f0->getFieldAsListView(fRefList);
    EXPECT_EQ(0u, empty.size);
    EXPECT_EQ(nullptr, empty.pdata);

    EXPECT_EQ(2u, f2->getFieldListSize(fRefList));
    // Two references of five bytes each make 10 bytes.
    EXPECT_EQ(10u, f2->getFieldAsListView(fRefList).size);
    ASSERT_NE(nullptr, f2->getFieldListRefAt(fRefList, 1));
    EXPECT_EQ(1u, f2->getFieldListRefAt(fRefList, 1)->decodeIFeature());
    // Element index 2 is past row 2's count of 2, so no reference comes back.
    EXPECT_EQ(nullptr, f2->getFieldListRefAt(fRefList, 2));

    chunk_data_t shorts = f2->getFieldAsListView(fU16List);
    // Three u16 elements make 6 bytes.
    ASSERT_EQ(6u, shorts.size);
    std::uint16_t v[3];
    std::memcpy(v, shorts.pdata, 6);
    EXPECT_EQ(2000, v[0]);
    EXPECT_EQ(2002, v[2]);
    // Elements narrower than a reference are not handed out as references.
    EXPECT_EQ(nullptr, f2->getFieldListRefAt(fU16List, 0));
    // A non-list field and an unknown id both answer empty.
    EXPECT_EQ(0u, f2->getFieldListSize(fF64));
    EXPECT_EQ(0u, f2->getFieldAsListView(kFieldCount).size);
}

TEST(NorlVectorDbLayer, ListSlotsOutsideTheirBlockGiveNothing) {
    testimg::Layer l;
    l.addField("list", ftList, 0, 1, -1, ftU32);
    // Element size 4, count 2, holding the values 7 and 8.
    testimg::ListBlock block{0, 4, 2, {}};
    testimg::put<std::uint32_t>(block.data, 7);
    testimg::put<std::uint32_t>(block.data, 8);
    l.lists = {block};
    const std::uint32_t slots[][2] = {
        {0, 2},           // fine
        {1, 2},           // one past the end
        {0x40000000u, 1}, // 4 * first wraps to 0 in 32 bits
        {0xFFFFFFFFu, 2}, // first + count wraps
    };
    for (const auto& s : slots) {
        size_t r = l.addRow();
        // The list slot is the row's only field, so each row is exactly its eight slot bytes.
        std::memcpy(l.rows.data() + r * 8, s, 8);
    }
    Db d({l});
    NorlVectorDbLayer* layer = d.layer();
    // The valid slot views both elements: 2 times 4 bytes.
    EXPECT_EQ(8u, layer->tryGetFeatureAt(0)->getFieldAsListView(0).size);
    for (u32 r = 1; r < 4; ++r) {
        NorlVectorDbFeature* f = layer->tryGetFeatureAt(r);
        EXPECT_EQ(nullptr, f->getFieldAsListView(0).pdata) << r;
        EXPECT_EQ(nullptr, f->getFieldListRefAt(0, 0)) << r;
    }
}

TEST(NorlVectorDbLayer, InPlaceWritesFromDoubles) {
    Db d({everyFieldLayer()});
    NorlVectorDbLayer* l = d.layer();
    NorlVectorDbFeature* f = l->tryGetFeatureAt(1);
    // Expected values traced from the cases: negative input clamps to 0; 70000 into u16 gives
    // 70000 - 65536 = 4464; 1e12 saturates u8, u32 and i32 at their maxima; -5.9 truncates toward
    // zero to -5; for u16n, 50 in 0 to 100 is raw 32767.5, stored as 32767 and read back as 100 *
    // 32767 / 65535; f32 rounds to float precision.
    struct Case {
        u32 field;
        double in;
        double out;
    } cases[] = {
        {fU16, -5.0, 0.0},
        {fU16, 70000.0, 4464.0},
        {fU8, 1e12, 255.0},
        {fU32, 1e12, 4294967295.0},
        {fI32, -5.9, -5.0},
        {fI32, 1e12, 2147483647.0},
        {fU8n, 20.0, 20.0},
        {fU16n, 50.0, 100.0 * 32767 / 65535},
        {fF32, 0.1, static_cast<double>(0.1f)},
        {fF64, 0.1, 0.1},
    };
    for (const Case& c : cases) {
        f->setField(c.field, c.in);
        EXPECT_EQ(c.out, f->getFieldAsFloat(c.field)) << "field " << c.field << " <- " << c.in;
    }
}

TEST(NorlVectorDbLayer, InPlaceWritesFromIntsAndStrings) {
    Db d({everyFieldLayer()});
    NorlVectorDbLayer* l = d.layer();
    ASSERT_TRUE(l->next());
    NorlVectorDbFeature* f = l->tryGetFeatureAt(0);
    f->setField(fU8, 300);
    // 300 into u8 gives 300 - 256 = 44.
    EXPECT_EQ(44, f->getFieldAsInt(fU8));
    EXPECT_EQ(44, l->getFieldAsInt(fU8)); // the cursor sees the same row
    f->setField(fI32, -7);
    EXPECT_EQ(-7, l->getFieldAsInt(fI32));
    f->setField(fF64, 3);
    EXPECT_EQ(3.0, l->getFieldAsFloat(fF64));

    // A table string index is rewritten in its own two bytes and nothing else.
    Bytes before = d.image;
    // An integer write to a table string field replaces its index, so index 3 now reads gamma.
    f->setField(fStr, 3);
    EXPECT_STREQ("gamma", l->getFieldAsString(fStr));
    size_t changed = 0;
    for (size_t i = 0; i < before.size(); ++i) changed += before[i] != d.image[i];
    EXPECT_EQ(1u, changed); // 1 -> 3 differs in the low byte only
    // A double write is taken as an index too: 2 reads beta.
    f->setField(fStr, 2.0);
    EXPECT_STREQ("beta", l->getFieldAsString(fStr));

    // Fields that are not fixed-width numbers are left alone.
    before = d.image;
    // References, lists, string columns and unknown ids ignore both the double and the int
    // overloads.
    for (u32 field : {fRef, fRefList, fColumn, kFieldCount}) {
        f->setField(field, 1.0);
        f->setField(field, 1);
    }
    EXPECT_EQ(before, d.image);
}

TEST(NorlVectorDbLayer, FeatureReferencesAreWrittenInPlace) {
    testimg::Layer a;
    a.name = "a";
    a.addField("ref", ftFeatureRef);
    a.addRow();
    testimg::Layer b;
    b.name = "b";
    testimg::Layer c;
    c.name = "c";
    c.featureCount = 70001; // no fields, no rows: only a count
    Db d({a, b, c});
    // The feature index is above 65535, so a reference needs more than two bytes to reach it.
    NorlVectorDbFeature* target = d.layer(2)->tryGetFeatureAt(70000);
    ASSERT_NE(nullptr, target);
    NorlVectorDbFeature* source = d.layer(0)->tryGetFeatureAt(0);
    // A null target writes five zero bytes; the field is the row's only one, so getAddress points
    // at it.
    source->setField(0, static_cast<NorlVectorDbFeature*>(nullptr));
    const u8 zeros[5] = {0, 0, 0, 0, 0};
    EXPECT_EQ(0, std::memcmp(zeros, source->getAddress(), 5));
    source->setField(0, target);
    const u8 expected[5] = {0x02, 0x00, 0x70, 0x11, 0x01};
    EXPECT_EQ(0, std::memcmp(expected, source->getAddress(), 5));
    // The written reference resolves back to the same cached handle.
    EXPECT_EQ(target, d.db->tryGetFeature(source->getFieldAsFeatureRef(0)));
}

TEST(NorlVectorDbLayer, CookiesAreSharedBetweenCursorAndHandles) {
    Db d({everyFieldLayer()});
    NorlVectorDbLayer* l = d.layer();
    int a = 0, b = 0;
    NorlVectorDbFeature* f = l->tryGetFeatureAt(1);
    // A handle starts with a null cookie, and setFeatureCookie answers the one it replaces.
    EXPECT_EQ(nullptr, f->getFeatureCookie());
    EXPECT_EQ(nullptr, f->setFeatureCookie(&a));
    EXPECT_EQ(&a, f->setFeatureCookie(&b));
    // Two calls to next put the cursor on row 1, the same feature as f, so the cookie set through
    // the handle is the one the cursor sees.
    l->next();
    l->next();
    EXPECT_EQ(&b, l->getFeatureCookie());
    EXPECT_EQ(&b, l->setFeatureCookie(&a));
    EXPECT_EQ(&a, f->getFeatureCookie());
    while (l->next()) {}
    // Past the end no feature is current, so the all-ones value comes back.
    EXPECT_EQ(allOnes(), l->getFeatureCookie());
}

TEST(NorlVectorDbLayer, HandlesAreCachedAndLeaveTheCursorAlone) {
    testimg::Layer l;
    l.geometryType = gtLineString;
    l.coordinateFormat = cfF32;
    l.addField("id", ftU32);
    for (u32 i = 0; i < 8; ++i) {
        l.set<std::uint32_t>(l.addRow(), 0, i);
        std::vector<std::pair<double, double>> pts;
        // Feature i is a linestring of i + 1 points.
        for (u32 k = 0; k <= i; ++k) pts.push_back({double(i), double(k)});
        testimg::append(l.geometry, testimg::partsChunk(cfF32, {{gptLineString, pts}}));
    }
    Db d({l});
    NorlVectorDbLayer* layer = d.layer();
    // Six calls to next leave the cursor on row 5.
    for (int i = 0; i < 6; ++i) layer->next();
    chunk_data_t before = layer->getGeometryLikeChunk();
    NorlVectorDbFeature* h = layer->tryGetFeatureAt(7);
    ASSERT_NE(nullptr, h);
    EXPECT_EQ(5, layer->row());
    chunk_data_t after = layer->getGeometryLikeChunk();
    EXPECT_EQ(before.pdata, after.pdata);
    EXPECT_EQ(before.size, after.size);
    // A second request for the same index answers the same handle object.
    EXPECT_EQ(h, layer->tryGetFeatureAt(7));
    EXPECT_EQ(layer, h->layer());
    EXPECT_EQ(nullptr, layer->tryGetFeatureAt(8));
    for (u32 i = 0; i < 8; ++i) {
        NorlVectorDbFeature* f = layer->tryGetFeatureAt(i);
        // Rows hold just one u32, so feature i starts 4 * i bytes after feature 0.
        EXPECT_EQ(static_cast<const u8*>(layer->tryGetFeatureAt(0)->getAddress()) + 4 * i, f->getAddress());
        EXPECT_EQ(static_cast<int>(i), f->getFieldAsInt(0));
        // Each f32 point adds 8 bytes on top of a fixed 5, so feature i's chunk is 5 + 8(i + 1)
        // bytes.
        EXPECT_EQ(2u + 3 + 8 * (i + 1), f->getGeometryLikeChunk().size);
    }
    // The handle requests did not move the cursor, so next continues from row 5 to row 6.
    ASSERT_TRUE(layer->next());
    EXPECT_EQ(6, layer->row());
}

TEST(NorlVectorDbLayer, BulkDoubleReadsAndWrites) {
    Db d({everyFieldLayer()});
    NorlVectorDbFeature* f = d.layer()->tryGetFeatureAt(2);
    const u32 ids[3] = {fF64, 999, fStr};
    double out[3] = {-1, -1, -1};
    // Row 2's f64 is 0.25 * 2 = 0.5; id 999 answers 0 and the string field NaN.
    f->getFieldsAsDoubles(ids, 3, out);
    EXPECT_EQ(0.5, out[0]);
    EXPECT_EQ(0.0, out[1]);
    EXPECT_TRUE(std::isnan(out[2]));
    // A count of zero with a null output is accepted and writes nothing.
    f->getFieldsAsDoubles(ids, 0, nullptr);

    const u32 twice[3] = {fU8, fU8, 999};
    const double values[3] = {1, 2, 3};
    // When an id repeats, the later value wins, so u8 ends at 2; id 999 is skipped.
    f->setFieldsFromDoubles(twice, values, 3);
    EXPECT_EQ(2, f->getFieldAsInt(fU8));
    // A negative count writes nothing; u8 stays 2.
    f->setFieldsFromDoubles(twice, values, -1);
    EXPECT_EQ(2, f->getFieldAsInt(fU8));
}

TEST(NorlVectorDbLayer, WideIndexFlagSelectsThirtyTwoBitIndexes) {
    testimg::Layer l;
    l.wideIndex = 1;
    l.addField("s", ftSTR);
    l.addField("n", ftU8);
    EXPECT_EQ(4u, l.fields[0].size);
    // 70000 entries go beyond what a 16-bit index can reach, so index 69999 needs the four-byte
    // field.
    for (u32 i = 0; i < 70000; ++i) l.strings.push_back(std::to_string(i));
    l.set<std::uint32_t>(l.addRow(), 0, 69999);
    l.set<std::uint8_t>(0, 1, 9);
    Db d({l});
    NorlVectorDbLayer* layer = d.layer();
    ASSERT_TRUE(layer->next());
    EXPECT_STREQ("69999", layer->getFieldAsString(0));
    // The u8 after the four-byte index is found at offset 4 and reads 9.
    EXPECT_EQ(9, layer->getFieldAsInt(1));
}

TEST(NorlVectorDbLayer, EmptyLayerWithWideRowsLoads) {
    // The row is wider than the layer's whole data area, which holds no rows.
    testimg::Layer l;
    l.addField("a", ftF64);
    l.addField("b", ftF64);
    l.addField("c", ftU8);
    Db d({l});
    ASSERT_NE(nullptr, d.db);
    // 8 + 8 + 1 bytes, with the u8 at offset 16.
    EXPECT_EQ(17u, d.layer()->getFeatureByteSize());
    EXPECT_EQ(16u, d.layer()->getFieldOffset(2));
    EXPECT_FALSE(d.layer()->next());
}

// Batch reads in blocks that do not divide the row count give what the cursor
// gives, row by row, in every field and point.
TEST(NorlVectorDbLayer, BatchReadsMatchTheCursor) {
    NorlVectorDbBuild build;
    build.enableStringTableU32();
    build.setExtent(-180, -90, 180, 90);
    build.setGeometryType(gtPoint, cfTx24);
    build.createLayerBegin("p");
    // addField answers the number of fields so far.
    const int fId = build.addField("id", ftU32) - 1;
    const int fHeight = build.addField("height", ftU16n, 0, 100) - 1;
    const int fName = build.addField("name", ftSTR) - 1;
    const u32 n = 5000;
    for (u32 i = 0; i < n; ++i) {
        build.addFeatureBegin();
        double xy[2] = {-180.0 + 0.07 * i, 90.0 - 0.03 * i};
        build.setGeometry(xy, 1, ginPoint2);
        build.setField(static_cast<unsigned>(fId), static_cast<int>(i * 7));
        build.setField(static_cast<unsigned>(fHeight), (i % 101) * 1.0);
        build.setField(static_cast<unsigned>(fName), ("n" + std::to_string(i % 37)).c_str());
        build.addFeatureEnd();
    }
    build.createLayerEnd();
    Bytes image(build.byteLength());
    ASSERT_EQ(image.size(), build.postToBuffer(image.data(), image.size()));
    NorlVectorDb* db = NorlVectorDb::load(image.data(), image.size());
    ASSERT_NE(nullptr, db);
    NorlVectorDbLayer* layer = db->getLayer(0);

    const u32 ids[3] = {static_cast<u32>(fHeight), 99, static_cast<u32>(fId)};
    // 777 does not divide 5000: six full blocks reach 4662, and the last block holds 338 rows.
    const u32 block = 777;
    std::vector<double> values(3 * block);
    std::vector<chunk_data_t> names(block);
    std::vector<point2_t> points(block);
    // Batch reads take explicit row numbers, and the loop below uses the cursor, which must start
    // before row 0.
    layer->rewind();
    for (u32 first = 0; first < n; first += block) {
        const u32 rows = std::min(block, n - first);
        // Asking for a full block at the end answers only the rows that remain; id 99 names no
        // field and fills its column with 0.
        ASSERT_EQ(rows, layer->getFieldsAsDoubles(first, block, ids, 3, values.data()));
        ASSERT_EQ(rows, layer->getFieldAsStringViews(static_cast<u32>(fName), first, block, names.data()));
        ASSERT_EQ(rows, layer->getPoints(first, block, points.data()));
        for (u32 r = 0; r < rows; ++r) {
            ASSERT_TRUE(layer->next());
            ASSERT_EQ(static_cast<int>(first + r), layer->row()) << "a batch read moved the cursor";
            EXPECT_EQ(layer->getFieldAsFloat(static_cast<u32>(fHeight)), values[3 * r]);
            EXPECT_EQ(0.0, values[3 * r + 1]);
            EXPECT_EQ((first + r) * 7.0, values[3 * r + 2]);
            const chunk_data_t name = layer->getFieldAsStringView(static_cast<u32>(fName));
            // Batch string views point at the same bytes the cursor's view does.
            EXPECT_EQ(name.pdata, names[r].pdata);
            EXPECT_EQ("n" + std::to_string((first + r) % 37),
                      std::string(reinterpret_cast<const char*>(names[r].pdata), names[r].size));
            GeometryUtils g;
            // Each point from the batch must equal the cursor's decoded geometry for the same row.
            layer->fetchGeometry(&g);
            EXPECT_EQ(g.point.x, points[r].x);
            EXPECT_EQ(g.point.y, points[r].y);
        }
    }
    EXPECT_FALSE(layer->next());
    delete db;
}
