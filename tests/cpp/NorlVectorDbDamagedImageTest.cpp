// Damaged and hostile images: every one is either rejected by load or read
// without touching a byte outside the image. Each case loads from a heap block
// of exactly the image's size, so the sanitizer build reports any stray read.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <norldb/norldb.h>

#include "FuzzRegressions.h"
#include "ImageWalk.h"
#include "SampleImages.h"
#include "TestImageWriter.h"

using namespace ky;
using testimg::Bytes;

namespace {

// A layer with a little of everything the reader parses.
Bytes richImage() {
    testimg::Layer a;
    a.name = "rich";
    a.geometryType = gtPolygon;
    a.coordinateFormat = cfTx24;
    a.boxFlag = 1;
    a.addField("n", ftU16n, 0, 10);
    a.addField("s", ftSTR);
    a.addField("w", ftWSTR);
    a.addField("r", ftFeatureRef);
    a.addField("l", ftList, 0, 1, -1, ftFeatureRef);
    a.addField("c", ftSTR, 0, 1, 0);
    a.strings = {"x", "yy"};
    a.wideStrings = {u"zz"};
    testimg::ListBlock list{4, 5, 0, {}};
    const std::uint16_t box[4] = {1, 2, 3, 4};
    for (u32 i = 0; i < 3; ++i) {
        size_t r = a.addRow();
        a.set<std::uint16_t>(r, 0, static_cast<std::uint16_t>(i * 1000));
        a.set<std::uint16_t>(r, 1, static_cast<std::uint16_t>(i % 2));
        NorlVectorDbFeatureRef ref = NorlVectorDbFeatureRef::make(1, i);
        std::memcpy(a.rows.data() + r * a.rowSize() + a.fields[3].offset, &ref, 5);
        std::uint32_t slot[2] = {i, 1};
        std::memcpy(a.rows.data() + r * a.rowSize() + a.fields[4].offset, slot, 8);
        list.data.insert(list.data.end(), reinterpret_cast<u8*>(&ref), reinterpret_cast<u8*>(&ref) + 5);
        ++list.count;
        testimg::append(a.geometry, testimg::partsChunk(cfTx24,
                                                        {{gptRingExternal, {{1, 1}, {5, 1}, {5, 5}, {1, 1}}},
                                                         {gptRingInternal, {{2, 2}, {3, 2}, {2, 2}}}},
                                                        box));
    }
    a.lists = {list};
    a.columns = {testimg::StringColumn{5, {0, 2, 2, 5}, "abcde"}};

    testimg::Layer b;
    b.name = "points";
    b.geometryType = gtAny;
    b.addField("v", ftF64);
    for (int i = 0; i < 3; ++i) {
        b.set<double>(b.addRow(), 0, i * 0.5);
        testimg::append(b.geometry, testimg::anyChunk(Bytes(static_cast<size_t>(i + 1), 7)));
    }
    return testimg::image({a, b});
}

// Opens the bytes as a file by mapping it (a file in memory, reached through
// its path under /proc), with what it prints discarded, and walks what loads.
// Returns whether it loaded.
bool loadMappedAndRead(const Bytes& bytes) {
    const int file = ::memfd_create("damaged", MFD_CLOEXEC);
    if (file < 0 || ::write(file, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
        ADD_FAILURE() << "no file in memory: " << std::strerror(errno);
        return false;
    }
    const std::string path = "/proc/self/fd/" + std::to_string(file);
    std::fflush(stdout);
    const int saved = ::dup(1), quiet = ::open("/dev/null", O_WRONLY);
    ::dup2(quiet, 1);
    NorlVectorDb* db = NorlVectorDb::loadMapped(path.c_str());
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
    ::close(quiet);
    ::close(file); // a mapping keeps it
    if (!db) return false;
    EXPECT_EQ("", imagewalk::readEverything(db));
    delete db;
    return true;
}

// Loads from an exact-size heap copy; returns whether load accepted it. The
// same bytes in a file opened by mapping get the same answer.
bool loadAndRead(const Bytes& bytes) {
    std::unique_ptr<u8[]> copy(new u8[bytes.size() ? bytes.size() : 1]);
    if (!bytes.empty()) std::memcpy(copy.get(), bytes.data(), bytes.size());
    NorlVectorDb* db = NorlVectorDb::load(copy.get(), bytes.size());
    EXPECT_EQ(db != nullptr, loadMappedAndRead(bytes));
    if (!db) return false;
    EXPECT_EQ("", imagewalk::readEverything(db));
    delete db;
    return true;
}

const size_t kFirstBlock = 20;

struct RecordingSinkCount : GeometryReturn {
    int calls = 0;
    bool begin(const double*) override { return ++calls, true; }
    void returnGeomrtryPart(GeometryPartEnum, point2_t*, int) override { ++calls; }
    void end() override { ++calls; }
};

} // namespace

TEST(DamagedImage, WellFormedImageLoads) { EXPECT_TRUE(loadAndRead(richImage())); }

TEST(DamagedImage, EveryTruncationIsRejected) {
    Bytes img = richImage();
    for (size_t n = 0; n < img.size(); ++n) {
        EXPECT_FALSE(loadAndRead(Bytes(img.begin(), img.begin() + static_cast<long>(n)))) << "length " << n;
    }
}

TEST(DamagedImage, HeaderFieldsOutOfRangeAreRejected) {
    const Bytes good = richImage();
    const size_t fieldDefs = kFirstBlock + 144;
    const size_t dataBase = fieldDefs + 56 * 6;
    struct Case {
        const char* what;
        size_t at;
        int width;
        std::uint64_t value;
    } cases[] = {
        {"block size 0", kFirstBlock + 136, 8, 0},
        {"block size below the header", kFirstBlock + 136, 8, 100},
        {"block size past the image", kFirstBlock + 136, 8, 1u << 20},
        {"block size huge", kFirstBlock + 136, 8, ~std::uint64_t(0)},
        {"layer count too high", 16, 4, 3},
        {"layer count huge", 16, 4, 0xFFFFFFFFu},
        {"field count huge", kFirstBlock + 70, 2, 0xFFFF},
        {"feature count past the rows", kFirstBlock + 64, 4, 0xFFFFFFFFu},
        {"row table past the block", kFirstBlock + 112, 8, 1u << 20},
        {"utf8 table past the block", kFirstBlock + 120, 8, 1u << 20},
        {"utf8 table offset huge", kFirstBlock + 120, 8, ~std::uint64_t(0) - 2},
        {"wide table past the block", kFirstBlock + 128, 8, 1u << 20},
        {"list count too high", kFirstBlock + 76, 2, 9},
        {"field offset past the row", fieldDefs + 48, 8, 1000},
        {"field size too big", fieldDefs + 40, 8, 4},
        {"field size huge", fieldDefs + 40, 8, ~std::uint64_t(0)},
        {"string index slot of 3 bytes", fieldDefs + 56 + 40, 8, 3},
        {"name without terminator", kFirstBlock, 8, 0x4141414141414141ull},
    };
    for (const Case& c : cases) {
        Bytes img = good;
        if (c.width == 2) testimg::poke<std::uint16_t>(img, c.at, static_cast<std::uint16_t>(c.value));
        if (c.width == 4) testimg::poke<std::uint32_t>(img, c.at, static_cast<std::uint32_t>(c.value));
        if (c.width == 8) testimg::poke<std::uint64_t>(img, c.at, c.value);
        if (std::string(c.what) == "name without terminator") {
            std::memset(img.data() + kFirstBlock, 'A', 64);
        }
        EXPECT_FALSE(loadAndRead(img)) << c.what;
    }
    // Huge string counts and list element counts.
    std::uint64_t utf8At;
    std::memcpy(&utf8At, good.data() + kFirstBlock + 120, 8);
    Bytes img = good;
    testimg::poke<std::uint32_t>(img, dataBase + utf8At, 0xFFFFFFFFu);
    EXPECT_FALSE(loadAndRead(img)) << "utf8 string count";
}

// Rows are written in place, so a string table beginning inside the row
// table could lose its terminator to a field write and send a later string
// read past the image. Here the rows' bytes also form valid string tables.
TEST(DamagedImage, StringTablesOverlappingTheRowsAreRejected) {
    testimg::Layer l;
    l.addField("n", ftU32);
    l.addField("s", ftSTR);
    l.strings = {"x"};
    // Row 0 reads as a table of one string, "A"; row 1 as an empty table.
    size_t r = l.addRow();
    l.set<std::uint32_t>(r, 0, 1);
    l.set<std::uint16_t>(r, 1, 0x0041);
    l.addRow();
    const Bytes good = testimg::image({l});
    ASSERT_TRUE(loadAndRead(good));
    std::uint64_t rows;
    std::memcpy(&rows, good.data() + kFirstBlock + 112, 8);
    struct Case {
        const char* what;
        size_t at;
        std::uint64_t offset;
    } cases[] = {
        {"utf8 table at the first row", kFirstBlock + 120, rows},
        {"utf8 table at the second row", kFirstBlock + 120, rows + 6},
        {"wide table at the second row", kFirstBlock + 128, rows + 6},
    };
    for (const Case& c : cases) {
        Bytes img = good;
        testimg::poke<std::uint64_t>(img, c.at, c.offset);
        EXPECT_FALSE(loadAndRead(img)) << c.what;
    }
}

// Every single byte of the image set to a few hostile values: whatever load
// accepts must read back without leaving the image.
TEST(DamagedImage, EveryByteCorruptedStaysInside) {
    const Bytes good = richImage();
    const u8 values[] = {0x00, 0x01, 0x7F, 0x80, 0xFF};
    int accepted = 0;
    for (size_t i = 0; i < good.size(); ++i) {
        for (u8 v : values) {
            Bytes img = good;
            img[i] = v;
            accepted += loadAndRead(img);
        }
    }
    EXPECT_GT(accepted, 0);
}

TEST(DamagedImage, GeometryChunkPastItsAreaEndsTheChunkWalk) {
    testimg::Layer l;
    l.geometryType = gtLineString;
    l.coordinateFormat = cfF64;
    l.addField("id", ftU8);
    for (int i = 0; i < 3; ++i) {
        l.set<std::uint8_t>(l.addRow(), 0, static_cast<std::uint8_t>(i));
        testimg::append(l.geometry, testimg::partsChunk(cfF64, {{gptLineString, {{1, 1}, {2, 2}}}}));
    }
    Bytes img = testimg::image({l});
    // The second chunk claims 1000 vertices.
    const size_t secondChunk = kFirstBlock + 144 + 56 + 37;
    testimg::poke<std::uint16_t>(img, secondChunk + 3, 1000);
    std::unique_ptr<u8[]> copy(new u8[img.size()]);
    std::memcpy(copy.get(), img.data(), img.size());
    NorlVectorDb* db = NorlVectorDb::load(copy.get(), img.size());
    ASSERT_NE(nullptr, db);
    NorlVectorDbLayer* layer = db->getLayer(0);
    ASSERT_TRUE(layer->next());
    EXPECT_EQ(37u, layer->getGeometryLikeChunk().size);
    // The rows are still there; their geometry is not.
    for (int row = 1; row < 3; ++row) {
        ASSERT_TRUE(layer->next());
        EXPECT_EQ(row, layer->getFieldAsInt(0));
        EXPECT_EQ(nullptr, layer->getGeometryLikeChunk().pdata);
        RecordingSinkCount g;
        layer->fetchGeometry(&g);
        EXPECT_EQ(0, g.calls);
    }
    EXPECT_FALSE(layer->next());

    // Handles still reach every row; only the chunks past the damage are gone.
    NorlVectorDbFeature* last = layer->tryGetFeatureAt(2);
    ASSERT_NE(nullptr, last);
    EXPECT_EQ(2, last->getFieldAsInt(0));
    EXPECT_EQ(0u, last->getGeometryLikeChunk().size);
    EXPECT_EQ(37u, layer->tryGetFeatureAt(0)->getGeometryLikeChunk().size);
    delete db;
}

TEST(DamagedImage, RowsWithoutChunksReadAsFeaturesWithoutGeometry) {
    // A point layer filled in bulk: rows, but an empty geometry area.
    testimg::Layer l;
    l.geometryType = gtPoint;
    l.addField("v", ftU16);
    for (int i = 0; i < 4; ++i) l.set<std::uint16_t>(l.addRow(), 0, static_cast<std::uint16_t>(i * 10));
    Bytes img = testimg::image({l});
    NorlVectorDb* db = NorlVectorDb::load(img.data(), img.size());
    ASSERT_NE(nullptr, db);
    NorlVectorDbLayer* layer = db->getLayer(0);
    int rows = 0;
    while (layer->next()) {
        EXPECT_EQ(rows * 10, layer->getFieldAsInt(0));
        EXPECT_EQ(0u, layer->getGeometryLikeChunk().size);
        ++rows;
    }
    EXPECT_EQ(4, rows);
    EXPECT_EQ(30, layer->tryGetFeatureAt(3)->getFieldAsInt(0));
    EXPECT_EQ(nullptr, layer->tryGetFeatureAt(3)->getGeometryLikeChunk().pdata);
    delete db;
}

// Every image the builder makes, and a spread of its truncations, read
// everywhere; the truncations are all rejected.
TEST(DamagedImage, SampleImagesReadWholeAndTheirTruncationsAreRejected) {
    testing::internal::CaptureStdout();
    for (const samples::Sample& s : samples::all()) {
        const Bytes image = samples::post(s);
        ASSERT_FALSE(image.empty()) << s.name;
        EXPECT_TRUE(loadAndRead(image)) << s.name;
        for (size_t n = 0; n < image.size(); n += 1 + n / 8)
            EXPECT_FALSE(loadAndRead(Bytes(image.begin(), image.begin() + static_cast<long>(n)))) << s.name << " " << n;
    }
    testing::internal::GetCapturedStdout();
}

// The load_and_read fuzz target's kept inputs: loaded or rejected, never read
// outside the image.
TEST(DamagedImage, KeptFuzzInputsStayInside) {
    for (const auto& input : fuzzregressions::kept("load_and_read")) {
        SCOPED_TRACE(input.first);
        loadAndRead(input.second);
    }
}

// A string table laid over the reference elements of a list: a write through
// a reference handed out would remove a terminator, and a later text read
// would run on past it. Such an image is refused.
TEST(DamagedImage, AStringTableOverWritableBytesIsRejected) {
    const Bytes good = richImage();
    const size_t dataBase = kFirstBlock + 144 + 56 * 6;
    std::uint64_t wideAt;
    std::memcpy(&wideAt, good.data() + kFirstBlock + 128, 8);
    // The wide table ("zz") is 4 + 6 bytes; the list head 16 more.
    const std::uint64_t listData = wideAt + 10 + 16;
    ASSERT_EQ(good[dataBase + listData], 1); // the first reference's layer
    struct Case {
        const char* what;
        size_t at;
        std::uint64_t value;
    } cases[] = {
        {"utf8 table over list references", kFirstBlock + 120, listData},
        {"utf8 table over the wide table's end", kFirstBlock + 120, wideAt + 2},
    };
    for (const Case& c : cases) {
        Bytes img = good;
        testimg::poke<std::uint64_t>(img, c.at, c.value);
        EXPECT_FALSE(loadAndRead(img)) << c.what;
    }
}
