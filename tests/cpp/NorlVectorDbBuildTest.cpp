// The database builder front: defaults, forwarding, truncate by name, lengths
// and every posting path with its failures.

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <dirent.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <norldb/NorlVectorDb.h>
#include <norldb/NorlVectorDbBuild.h>
#include <norldb/NorlVectorDbLayer.h>
#include <norldb/NorlVectorDbLayerBuild.h>

#include "TestFiles.h"
#include "TestImageWriter.h"

namespace {

using ky::FinalBackingAllocation;
using ky::FinalBackingResource;
using ky::HeapFinalBackingResource;
using ky::MemoryStream;
using ky::NorlVectorDbBuild;
using ky::NorlVectorDbLayerBuild;
using testfiles::readFile;
using testfiles::tempPath;

typedef std::vector<unsigned char> Bytes;

// Fifteen characters plus the terminating NUL fill exactly the 16 magic bytes every image starts
// with.
const char kMagic[16] = "NORLVectorDB0.1";

// Image fields sit at arbitrary offsets, so they are copied out with memcpy rather than read
// through a cast pointer, which could be unaligned.
template <typename T>
T readAt(const Bytes& image, size_t offset) {
    T value;
    std::memcpy(&value, image.data() + offset, sizeof(T));
    return value;
}

// Copies the stream's view into a vector the caller owns, so the bytes outlive the stream.
Bytes postToMemory(NorlVectorDbBuild& build) {
    MemoryStream stream;
    build.post(&stream);
    ky::chunk_data_t view = stream.data();
    return Bytes(view.pdata, view.pdata + view.size);
}

// Start of layer block `index` in an image, found through the block sizes.
size_t layerBlock(const Bytes& image, unsigned index) {
    // The file header is 20 bytes: 16 magic bytes and a 32-bit layer count at offset 16. Each
    // layer block stores its own total size as a 64-bit value at offset 136, so block 2 starts at
    // 20 + size(block 0) + size(block 1).
    size_t at = 20;
    for (unsigned i = 0; i < index; ++i) at += static_cast<size_t>(readAt<std::uint64_t>(image, at + 136));
    return at;
}

// Field offsets within a layer block as read below: the name at 0, the feature count at 64, the
// geometry type at 68, the coordinate format at 72, the two flag bytes at 74 and 75, and four
// extent doubles from 80.
struct LayerHeader {
    std::string name;
    std::uint32_t featureCount;
    std::uint16_t geometryType;
    std::uint16_t coordinateFormat;
    std::uint8_t boxFlag;
    std::uint8_t wideIndexFlag;
    double extent[4];
};

LayerHeader layerHeader(const Bytes& image, unsigned index) {
    size_t at = layerBlock(image, index);
    LayerHeader h;
    // The name is read as a C string, so this relies on a NUL inside its 64-byte field.
    h.name = reinterpret_cast<const char*>(image.data() + at);
    h.featureCount = readAt<std::uint32_t>(image, at + 64);
    h.geometryType = readAt<std::uint16_t>(image, at + 68);
    h.coordinateFormat = readAt<std::uint16_t>(image, at + 72);
    h.boxFlag = image[at + 74];
    h.wideIndexFlag = image[at + 75];
    // For the default extent these come out as min x, min y, max x, max y.
    for (int i = 0; i < 4; ++i) h.extent[i] = readAt<double>(image, at + 80 + 8 * i);
    return h;
}

// A builder with a point layer of a few features and a line-string layer.
void fillTwoLayers(NorlVectorDbBuild& build) {
    // Set before the layer begins, so it becomes the default the new layer picks up.
    build.setGeometryType(ky::gtPoint, ky::cfF64);
    build.createLayerBegin("places");
    build.addField("id", ky::ftU32);
    build.addField("name", ky::ftSTR);
    // "alpha" appears twice, so the string table needs only two entries, and rows 0 and 2 share
    // one index.
    const char* names[] = {"alpha", "beta", "alpha"};
    for (int i = 0; i < 3; ++i) {
        build.addFeatureBegin();
        ky::point2_t p = ky::point2_t::make(10.0 + i, 20.0 - i);
        build.setGeometry(&p, 1, ky::ginPoint2);
        build.setField(0u, 100 + i);
        build.setField(1u, names[i]);
        build.addFeatureEnd();
    }
    build.createLayerEnd();

    // Changes the default after the first layer has ended, so only the roads layer gets line
    // strings in F32.
    build.setGeometryType(ky::gtLineString, ky::cfF32);
    build.createLayerBegin("roads");
    build.addField("width", ky::ftF64);
    build.addFeatureBegin();
    ky::point2_t line[3] = {{0.0, 0.0}, {1.0, 1.0}, {2.0, 0.5}};
    build.setGeometry(line, 3, ky::ginLineString);
    build.setField(0u, 7.5);
    build.addFeatureEnd();
    build.createLayerEnd();
}

// A layer in string-column mode whose column misses the value of its second
// feature, so that it cannot be written whole.
void fillColumnWithAMissingValue(NorlVectorDbBuild& build) {
    build.setGeometryType(ky::gtNone, ky::cfF32);
    NorlVectorDbLayerBuild* layer = build.createLayerBegin("columns");
    build.addField("label", ky::ftSTR);
    // The layer is cut to zero rows before any feature is added, and the later features are then
    // added through the layer itself.
    build.truncate("columns", 0);
    layer->addFeatureBegin();
    layer->setFieldStringView(0, "a", 1);
    layer->addFeatureEnd();
    // The second feature sets no value for the label column.
    layer->addFeatureBegin();
    layer->addFeatureEnd();
    build.createLayerEnd();
}

// ---------------------------------------------------------------- defaults

TEST(NorlVectorDbBuildTest, EmptyBuilderPostsTheBareHeader) {
    NorlVectorDbBuild build;
    // A builder with no layers is just the 20-byte header, with a layer count of 0.
    EXPECT_EQ(build.byteLength(), 20u);
    Bytes image = postToMemory(build);
    ASSERT_EQ(image.size(), 20u);
    EXPECT_EQ(std::memcmp(image.data(), kMagic, 16), 0);
    EXPECT_EQ(readAt<std::uint32_t>(image, 16), 0u);

    unsigned char buffer[20];
    // A buffer of exactly the image length is enough, and the call returns the bytes written.
    EXPECT_EQ(build.postToBuffer(buffer, sizeof(buffer)), 20u);
    EXPECT_EQ(Bytes(buffer, buffer + 20), image);
}

TEST(NorlVectorDbBuildTest, NewLayersStartWithTheBuilderDefaults) {
    NorlVectorDbBuild build;
    build.createLayerBegin("plain");
    build.createLayerEnd();
    Bytes image = postToMemory(build);
    LayerHeader h = layerHeader(image, 0);
    EXPECT_EQ(h.name, "plain");
    EXPECT_EQ(h.geometryType, ky::gtPoint);
    EXPECT_EQ(h.coordinateFormat, ky::cfF32);
    EXPECT_EQ(h.boxFlag, 0);
    EXPECT_EQ(h.wideIndexFlag, 0);
    // A new layer starts with a world extent in degrees when none was set.
    EXPECT_EQ(h.extent[0], -180.0);
    EXPECT_EQ(h.extent[1], -90.0);
    EXPECT_EQ(h.extent[2], 180.0);
    EXPECT_EQ(h.extent[3], 90.0);
}

TEST(NorlVectorDbBuildTest, DefaultsSetWithoutALayerApplyToLaterLayers) {
    NorlVectorDbBuild build;
    build.setGeometryType(ky::gtLineString);
    // This is what sets the wide-index flag byte read back below.
    build.enableStringTableU32();
    build.createLayerBegin("lines");
    build.createLayerEnd();
    LayerHeader h = layerHeader(postToMemory(build), 0);
    EXPECT_EQ(h.geometryType, ky::gtLineString);
    EXPECT_EQ(h.coordinateFormat, ky::cfF32);
    EXPECT_EQ(h.boxFlag, 0);
    EXPECT_EQ(h.wideIndexFlag, 1);
}

TEST(NorlVectorDbBuildTest, SettingsWhileOpenChangeTheOpenLayerAndLaterOnes) {
    NorlVectorDbBuild build;
    build.createLayerBegin("first");
    build.createLayerEnd();
    build.createLayerBegin("second");
    // Both calls happen while "second" is open, so they change it and also the defaults that
    // "third" inherits, while "first" keeps the world extent and point type.
    build.setExtent(0.0, 1.0, 2.0, 3.0);
    build.setGeometryType(ky::gtPolygon, ky::cfTx24, true);
    build.createLayerEnd();
    build.createLayerBegin("third");
    build.createLayerEnd();

    Bytes image = postToMemory(build);
    LayerHeader first = layerHeader(image, 0);
    EXPECT_EQ(first.extent[2], 180.0);
    EXPECT_EQ(first.geometryType, ky::gtPoint);
    for (unsigned i = 1; i < 3; ++i) {
        LayerHeader h = layerHeader(image, i);
        EXPECT_EQ(h.extent[0], 0.0);
        EXPECT_EQ(h.extent[1], 1.0);
        EXPECT_EQ(h.extent[2], 2.0);
        EXPECT_EQ(h.extent[3], 3.0);
        EXPECT_EQ(h.geometryType, ky::gtPolygon);
        EXPECT_EQ(h.coordinateFormat, ky::cfTx24);
        EXPECT_EQ(h.boxFlag, 1);
    }
}

// -------------------------------------------------------------- forwarding

TEST(NorlVectorDbBuildTest, AddFieldNeedsAnOpenLayer) {
    NorlVectorDbBuild build;
    // Returns -1 when no layer is open. Otherwise it returns 1 for the first field and 2 for the
    // second.
    EXPECT_EQ(build.addField("a", ky::ftU8), -1);
    build.createLayerBegin("l");
    EXPECT_EQ(build.addField("a", ky::ftU8), 1);
    EXPECT_EQ(build.addField("b", ky::ftU16), 2);
    build.createLayerEnd();
    EXPECT_EQ(build.addField("c", ky::ftU8), -1);
}

TEST(NorlVectorDbBuildTest, RowCallsWithoutAnOpenLayerDoNothing) {
    NorlVectorDbBuild build;
    NorlVectorDbLayerBuild* layer = build.createLayerBegin("l");
    build.addField("v", ky::ftF64);
    build.createLayerEnd();
    size_t before = build.byteLength();
    // The layer has ended, so every row call here is dropped, and none of them changes the length
    // or the feature count.
    build.addFeatureBegin();
    ky::point2_t p = ky::point2_t::make(1.0, 2.0);
    build.setGeometry(&p, 1, ky::ginPoint2);
    build.setField(0u, 1.5);
    build.setField(0u, 3);
    build.setField(0u, "text");
    build.setField(0u, L"text");
    build.addFeatureEnd();
    EXPECT_EQ(build.byteLength(), before);
    // The builder's length is the 20-byte header plus the only layer's length.
    EXPECT_EQ(layer->byteLength() + 20, before);
    EXPECT_EQ(layerHeader(postToMemory(build), 0).featureCount, 0u);
}

TEST(NorlVectorDbBuildTest, SecondLayerBeginLeavesTheFirstUnendedButWritten) {
    NorlVectorDbBuild build;
    NorlVectorDbLayerBuild* first = build.createLayerBegin("first");
    // Beginning a second layer does not end the first.
    NorlVectorDbLayerBuild* second = build.createLayerBegin("second");

    testing::internal::CaptureStdout();
    // Only the open layer, "second", is ended and summarized, and "first" gets no summary.
    build.createLayerEnd();
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("layer [second]"), std::string::npos);
    EXPECT_EQ(printed.find("layer [first]"), std::string::npos);

    // Layer indices in feature references follow creation order, whether or not a layer was ended.
    EXPECT_EQ(first->createFeatureRef(0)->ilayer, 0);
    EXPECT_EQ(second->createFeatureRef(0)->ilayer, 1);
    Bytes image = postToMemory(build);
    // The unended first layer is still written, so both layers are counted.
    EXPECT_EQ(readAt<std::uint32_t>(image, 16), 2u);
    EXPECT_EQ(layerHeader(image, 0).name, "first");
    EXPECT_EQ(layerHeader(image, 1).name, "second");
}

TEST(NorlVectorDbBuildTest, LayerEndWithoutAnOpenLayerPrintsNothing) {
    NorlVectorDbBuild build;
    testing::internal::CaptureStdout();
    // With nothing open, ending a layer is a no-op that prints nothing, and so does the second end
    // after "l" has closed.
    build.createLayerEnd();
    build.createLayerBegin("l");
    build.createLayerEnd();
    build.createLayerEnd();
    std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_NE(printed.find("layer [l]"), std::string::npos);
    // The summary for "l" appears exactly once, since the first match equals the last.
    EXPECT_EQ(printed.find("layer [l]"), printed.rfind("layer [l]"));
}

TEST(NorlVectorDbBuildTest, TruncateFindsTheFirstLayerOfThatName) {
    NorlVectorDbBuild build;
    build.setGeometryType(ky::gtNone);
    build.createLayerBegin("twin");
    build.addField("n", ky::ftU16);
    build.createLayerEnd();
    build.createLayerBegin("twin");
    build.addField("n", ky::ftU16);
    build.createLayerEnd();

    size_t before = build.byteLength();
    // An unknown name or a null name changes nothing.
    build.truncate("missing", 10);
    build.truncate(nullptr, 10);
    EXPECT_EQ(build.byteLength(), before);

    // Of the two layers named "twin", only the first gets the rows: 10 rows of a 2-byte U16 column
    // add 20 bytes.
    build.truncate("twin", 10);
    EXPECT_EQ(build.byteLength(), before + 10 * 2);
    EXPECT_EQ(build.tableBufferBytes(), 10u * 2);
    Bytes image = postToMemory(build);
    EXPECT_EQ(layerHeader(image, 0).featureCount, 10u);
    EXPECT_EQ(layerHeader(image, 1).featureCount, 0u);
}

TEST(NorlVectorDbBuildTest, TableBufferBytesSumsHeldRowsOnly) {
    NorlVectorDbBuild build;
    build.setGeometryType(ky::gtNone);
    NorlVectorDbLayerBuild* held = build.createLayerBegin("held");
    build.addField("v", ky::ftU32);
    build.createLayerEnd();
    NorlVectorDbLayerBuild* lazy = build.createLayerBegin("lazy");
    build.addField("v", ky::ftU32);
    build.createLayerEnd();
    // The lazy layer's rows are counted in its length but held in no buffer.
    lazy->setTableBufferMaterialized(false);
    build.truncate("held", 3);
    build.truncate("lazy", 1000);
    // The held layer has 3 rows of 4-byte U32, which is 12 bytes, and the lazy layer's 1000 rows
    // add nothing to the buffered total.
    EXPECT_EQ(held->tableBufferBytes(), 12u);
    EXPECT_EQ(build.tableBufferBytes(), 12u);
    EXPECT_EQ(build.byteLength(), 20 + held->byteLength() + lazy->byteLength());
    // The posted image still has the full length, including the unbuffered rows.
    EXPECT_EQ(postToMemory(build).size(), build.byteLength());
}

// ----------------------------------------------------------------- posting

TEST(NorlVectorDbBuildTest, EveryPostingPathWritesTheSameImage) {
    NorlVectorDbBuild build;
    fillTwoLayers(build);
    size_t length = build.byteLength();
    Bytes posted = postToMemory(build);
    ASSERT_EQ(posted.size(), length);
    // Posting does not change the builder, so a second post gives identical bytes.
    EXPECT_EQ(postToMemory(build), posted);

    Bytes buffer(length);
    EXPECT_EQ(build.postToBuffer(buffer.data(), buffer.size()), length);
    EXPECT_EQ(buffer, posted);

    std::string path = tempPath("build_same_image.norl");
    build.save(path.c_str());
    EXPECT_EQ(readFile(path), posted);
    std::remove(path.c_str());

    HeapFinalBackingResource resource;
    // The caller owns the returned block.
    std::unique_ptr<FinalBackingAllocation> block(build.postToFinalBacking(&resource));
    ASSERT_NE(block, nullptr);
    EXPECT_TRUE(block->committed());
    EXPECT_EQ(block->usedSize(), length);
    const unsigned char* data = static_cast<const unsigned char*>(block->data());
    EXPECT_EQ(Bytes(data, data + length), posted);
    EXPECT_EQ(std::memcmp(data, kMagic, 16), 0);
    // One allocation and one commit are made per post.
    EXPECT_EQ(resource.allocationCount(), 1u);
    EXPECT_EQ(resource.commitCount(), 1u);
}

TEST(NorlVectorDbBuildTest, PostToBufferRefusesNullAndShortBuffersUntouched) {
    NorlVectorDbBuild build;
    fillTwoLayers(build);
    size_t length = build.byteLength();
    // A null buffer is refused with 0, whatever length is given.
    EXPECT_EQ(build.postToBuffer(nullptr, length), 0u);

    Bytes buffer(length, 0xAB);
    // A buffer one byte short is refused, and nothing is written into it.
    EXPECT_EQ(build.postToBuffer(buffer.data(), length - 1), 0u);
    EXPECT_EQ(buffer, Bytes(length, 0xAB));

    // A larger buffer takes the image in its first bytes and keeps the rest.
    Bytes roomy(length + 8, 0xCD);
    EXPECT_EQ(build.postToBuffer(roomy.data(), roomy.size()), length);
    EXPECT_EQ(Bytes(roomy.begin(), roomy.begin() + length), postToMemory(build));
    // The byte just past the image keeps its fill value.
    EXPECT_EQ(roomy[length], 0xCD);
}

TEST(NorlVectorDbBuildTest, SaveToAnUnopenablePathFailsWithAWarning) {
    NorlVectorDbBuild build;
    // The directory does not exist, so opening fails with ENOENT.
    const std::string path = tempPath("no/such/dir/x.norl");
    testing::internal::CaptureStdout();
    EXPECT_FALSE(build.save(path.c_str()));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "NorlDb WARNING:the image could not be saved to [" + path + "]: " + std::strerror(ENOENT) + "!\n");
    testing::internal::CaptureStdout();
    // A null path fails without printing anything.
    EXPECT_FALSE(build.save(nullptr));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// Names of the files in the test directory that start with `prefix`.
std::vector<std::string> filesStartingWith(const std::string& prefix) {
    std::vector<std::string> names;
    // Returns an empty list when the directory cannot be opened.
    if (DIR* dir = ::opendir(NORLDB_TEST_TMPDIR)) {
        while (dirent* e = ::readdir(dir))
            if (std::string(e->d_name).compare(0, prefix.size(), prefix) == 0) names.push_back(e->d_name);
        ::closedir(dir);
    }
    return names;
}

// A save that cannot write every byte (here: a file-size limit, as a full
// device would) leaves the file it would replace as it was, reports the
// failure and leaves no temporary file behind.
TEST(NorlVectorDbBuildTest, AFailedSaveKeepsTheFileItWouldReplace) {
    NorlVectorDbBuild small;
    fillTwoLayers(small);
    const std::string path = tempPath("save_keeps.norl");
    // The permissions set next are checked after a later successful save.
    ASSERT_TRUE(small.save(path.c_str()));
    ::chmod(path.c_str(), 0640);
    const Bytes good = readFile(path);

    NorlVectorDbBuild large;
    fillTwoLayers(large);
    // The table layer gets no geometry, and its 100000 rows of 8-byte F64 make about 800000 bytes,
    // well over the 64 KiB limit set below.
    large.setGeometryType(ky::gtNone);
    NorlVectorDbLayerBuild* table = large.createLayerBegin("table");
    large.addField("v", ky::ftF64);
    table->setTableBufferMaterialized(false);
    large.truncate("table", 100000);

    struct rlimit saved;
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit limit = saved;
    limit.rlim_cur = 65536;
    // With SIGXFSZ ignored, a write past the limit fails with EFBIG instead of killing the
    // process.
    void (*previous)(int) = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    testing::internal::CaptureStdout();
    const bool saved_ok = large.save(path.c_str());
    const std::string printed = testing::internal::GetCapturedStdout();
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);

    EXPECT_FALSE(saved_ok);
    EXPECT_EQ(printed,
              "NorlDb WARNING:the image could not be saved to [" + path + "]: " + std::strerror(EFBIG) + "!\n");
    // The failed save left the old file's bytes unchanged.
    EXPECT_EQ(readFile(path), good);
    // Only the target file itself remains among names with this prefix.
    EXPECT_EQ(filesStartingWith("save_keeps.norl"), std::vector<std::string>{"save_keeps.norl"});

    // A save that succeeds replaces the file and keeps its permissions.
    EXPECT_TRUE(large.save(path.c_str()));
    EXPECT_EQ(readFile(path), postToMemory(large));
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The successful replacement kept the 0640 mode set earlier.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    std::remove(path.c_str());
}

TEST(NorlVectorDbBuildTest, TruncateFindsALayerByTheNameItWasCreatedWith) {
    const std::string name(70, 'n'); // cut to 63 bytes when the layer is made
    NorlVectorDbBuild build;
    build.setGeometryType(ky::gtNone);
    // The over-long name prints output when the layer is made, which is captured to keep it out of
    // the test output.
    testing::internal::CaptureStdout();
    build.createLayerBegin(name.c_str());
    testing::internal::GetCapturedStdout();
    build.addField("n", ky::ftU8);
    // Truncate is given the full 70-byte name and still finds the layer.
    build.truncate(name.c_str(), 3);
    EXPECT_EQ(layerHeader(postToMemory(build), 0).featureCount, 3u);
}

// Whether the mapping holding `at` is advised for huge pages ("hg" among its
// flags in /proc/self/smaps).
bool advisedHuge(const void* at) {
    // Returns false when the smaps file cannot be read.
    std::FILE* maps = std::fopen("/proc/self/smaps", "r");
    if (!maps) return false;
    const std::uintptr_t p = reinterpret_cast<std::uintptr_t>(at);
    char line[512];
    bool inside = false, huge = false;
    while (std::fgets(line, sizeof line, maps)) {
        unsigned long long from, to;
        // A range line starts a new mapping, and the following lines belong to it until the next
        // range.
        if (std::sscanf(line, "%llx-%llx ", &from, &to) == 2) {
            inside = p >= from && p < to;
            continue;
        }
        // Only the VmFlags line of the mapping that holds the address decides the result.
        if (inside && std::strncmp(line, "VmFlags:", 8) == 0) huge = std::strstr(line, " hg") != nullptr;
    }
    std::fclose(maps);
    return huge;
}

TEST(NorlVectorDbBuildTest, PostToBufferLeavesTheCallersMemorySettingsAlone) {
    NorlVectorDbBuild build;
    build.setGeometryType(ky::gtNone);
    NorlVectorDbLayerBuild* table = build.createLayerBegin("table");
    build.addField("v", ky::ftF64);
    table->setTableBufferMaterialized(false);
    // 2,000,000 rows of 8 bytes make 16,000,000 bytes, large enough for a mapping that could be
    // given huge pages.
    build.truncate("table", 2000000); // 16 MB of rows
    const size_t length = build.byteLength();
    void* buffer = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(buffer, MAP_FAILED);
    EXPECT_EQ(build.postToBuffer(buffer, length), length);
    const char* middle = static_cast<const char*>(buffer) + length / 2;
    // A page in the middle of the caller's mapping has not been advised for huge pages after the
    // post.
    EXPECT_FALSE(advisedHuge(middle));
    ::munmap(buffer, length);
}

// A resource of the caller's own making, to drive every failure path.
class TestResource : public FinalBackingResource {
public:
    // kNull allocates nothing, kShort gives one byte less than asked, kNoData gives a block with
    // no data pointer, kRefuseCommit fails every commit, and kGood behaves normally.
    enum Mode { kNull, kShort, kNoData, kRefuseCommit, kGood };

    class Block : public FinalBackingAllocation {
    public:
        Block(TestResource* owner, size_t size, bool noData) : m_owner(owner), m_bytes(size), m_noData(noData) {}
        // Counts deletions, so the test can see that the builder frees the blocks it gives up on.
        ~Block() override { ++m_owner->deleted; }
        void* data() override { return m_noData ? nullptr : m_bytes.data(); }
        size_t size() const override { return m_bytes.size(); }
        size_t usedSize() const override { return m_used; }
        bool committed() const override { return m_committed; }
        bool rolledBack() const override { return m_rolledBack; }
        bool commit(size_t used) override {
            if (m_owner->mode == kRefuseCommit) return false;
            m_used = used;
            m_committed = true;
            return true;
        }
        void rollback() override {
            m_rolledBack = true;
            ++m_owner->rollbacks;
        }

    private:
        TestResource* m_owner;
        std::vector<unsigned char> m_bytes;
        bool m_noData;
        size_t m_used = 0;
        bool m_committed = false;
        bool m_rolledBack = false;
    };

    explicit TestResource(Mode mode) : mode(mode) {}

    FinalBackingAllocation* allocate(size_t size, size_t alignment) override {
        ++allocations;
        lastAlignment = alignment;
        if (mode == kNull) return nullptr;
        // With kShort the block is one byte smaller than requested.
        return new Block(this, mode == kShort ? size - 1 : size, mode == kNoData);
    }

    Mode mode;
    int allocations = 0;
    int rollbacks = 0;
    int deleted = 0;
    size_t lastAlignment = 0;
};

TEST(NorlVectorDbBuildTest, PostToFinalBackingFailuresRollBackAndDelete) {
    NorlVectorDbBuild build;
    fillTwoLayers(build);
    // A null resource gives no block.
    EXPECT_EQ(build.postToFinalBacking(nullptr), nullptr);

    struct Case {
        TestResource::Mode mode;
        int rollbacks;
        int deleted;
    };
    const Case cases[] = {
        {TestResource::kNull, 0, 0},
        {TestResource::kShort, 1, 1},
        {TestResource::kNoData, 1, 1},
        {TestResource::kRefuseCommit, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        TestResource resource(c.mode);
        EXPECT_EQ(build.postToFinalBacking(&resource), nullptr);
        EXPECT_EQ(resource.allocations, 1);
        // Every post asks for 8-byte alignment.
        EXPECT_EQ(resource.lastAlignment, 8u);
        EXPECT_EQ(resource.rollbacks, c.rollbacks);
        EXPECT_EQ(resource.deleted, c.deleted);
    }

    TestResource good(TestResource::kGood);
    std::unique_ptr<FinalBackingAllocation> block(build.postToFinalBacking(&good));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->usedSize(), build.byteLength());
    EXPECT_EQ(good.rollbacks, 0);
    // On success the block is neither rolled back nor deleted, because it now belongs to the
    // caller.
    EXPECT_EQ(good.deleted, 0);
}

// A feature that sets no value for a string column gets the empty text, so
// the column holds one entry per row and every posting path writes the image.
TEST(NorlVectorDbBuildTest, AFeatureWithoutAColumnValuePostsTheEmptyText) {
    NorlVectorDbBuild build;
    fillTwoLayers(build);
    fillColumnWithAMissingValue(build);

    testing::internal::CaptureStdout();
    const size_t length = build.byteLength();
    Bytes posted = postToMemory(build);
    // The missing value causes no warning.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ASSERT_EQ(posted.size(), length);
    Bytes buffer(length);
    EXPECT_EQ(build.postToBuffer(buffer.data(), buffer.size()), length);
    EXPECT_EQ(buffer, posted);
    HeapFinalBackingResource resource;
    std::unique_ptr<FinalBackingAllocation> block(build.postToFinalBacking(&resource));
    EXPECT_NE(block, nullptr);
    std::string path = tempPath("build_missing_value.norl");
    EXPECT_TRUE(build.save(path.c_str()));
    EXPECT_EQ(readFile(path), posted);
    std::remove(path.c_str());

    std::unique_ptr<ky::NorlVectorDb> db(ky::NorlVectorDb::load(posted.data(), posted.size()));
    ASSERT_NE(db, nullptr);
    // Index 2, because fillTwoLayers made layers 0 and 1.
    ky::NorlVectorDbLayer* columns = db->getLayer(2);
    ASSERT_EQ(columns->getFeatureCount(), 2u);
    ASSERT_TRUE(columns->next());
    EXPECT_EQ(columns->getFieldAsStringView(0).size, 1u);
    ASSERT_TRUE(columns->next());
    // The row that set nothing reads back as an empty string.
    EXPECT_EQ(columns->getFieldAsStringView(0).size, 0u);
}

// The same two layers laid out byte by byte by the test-only writer.
TEST(NorlVectorDbBuildTest, ImageMatchesTheIndependentWriter) {
    testimg::Layer places;
    places.name = "places";
    places.geometryType = ky::gtPoint;
    places.coordinateFormat = ky::cfF64;
    const double world[4] = {-180.0, -90.0, 180.0, 90.0};
    std::memcpy(places.extent, world, sizeof(world));
    places.addField("id", ky::ftU32);
    places.addField("name", ky::ftSTR);
    // Strings are deduplicated, and each row holds a 16-bit index into this table, since the
    // wide-index option is off.
    places.strings = {"alpha", "beta"};
    const std::uint16_t nameIndex[3] = {0, 1, 0};
    for (int i = 0; i < 3; ++i) {
        size_t row = places.addRow();
        places.set<std::uint32_t>(row, 0, 100 + i);
        places.set<std::uint16_t>(row, 1, nameIndex[i]);
        testimg::putVertex(places.geometry, ky::cfF64, 10.0 + i, 20.0 - i);
    }

    testimg::Layer roads;
    roads.name = "roads";
    roads.geometryType = ky::gtLineString;
    roads.coordinateFormat = ky::cfF32;
    std::memcpy(roads.extent, world, sizeof(world));
    roads.addField("width", ky::ftF64);
    roads.set<double>(roads.addRow(), 0, 7.5);
    // A line string is written as a chunk of parts, while points go straight into the geometry
    // bytes.
    roads.geometry = testimg::partsChunk(ky::cfF32, {{ky::gptLineString, {{0.0, 0.0}, {1.0, 1.0}, {2.0, 0.5}}}});

    NorlVectorDbBuild build;
    fillTwoLayers(build);
    EXPECT_EQ(postToMemory(build), testimg::image({places, roads}));
}

TEST(NorlVectorDbBuildTest, PostedImagesLoadAndReadBack) {
    NorlVectorDbBuild build;
    fillTwoLayers(build);
    HeapFinalBackingResource resource;
    std::unique_ptr<FinalBackingAllocation> block(build.postToFinalBacking(&resource));
    ASSERT_NE(block, nullptr);

    // The committed block is loaded directly, using its used size as the image length.
    std::unique_ptr<ky::NorlVectorDb> db(ky::NorlVectorDb::load(block->data(), block->usedSize()));
    ASSERT_NE(db, nullptr);
    ASSERT_EQ(db->getLayerCount(), 2u);

    ky::NorlVectorDbLayer* places = db->getLayer(0);
    EXPECT_STREQ(places->name(), "places");
    EXPECT_EQ(places->getFeatureCount(), 3u);
    const char* names[] = {"alpha", "beta", "alpha"};
    places->rewind();
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(places->next());
        EXPECT_EQ(places->getFieldAsInt(0), 100 + i);
        // The stored string index is resolved back to the text, so rows 0 and 2 both read "alpha".
        EXPECT_STREQ(places->getFieldAsString(1), names[i]);
        ky::GeometryUtils geometry;
        places->fetchGeometry(&geometry);
        EXPECT_EQ(geometry.gtype, ky::gtPoint);
        EXPECT_EQ(geometry.point.x, 10.0 + i);
        EXPECT_EQ(geometry.point.y, 20.0 - i);
    }
    EXPECT_FALSE(places->next());

    ky::NorlVectorDbLayer* roads = db->getLayer(1);
    EXPECT_STREQ(roads->name(), "roads");
    ASSERT_TRUE(roads->next());
    EXPECT_EQ(roads->getFieldAsFloat(0), 7.5);
    ky::GeometryUtils line;
    roads->fetchGeometry(&line);
    ASSERT_EQ(line.get_point_count(), 3);
    // The third vertex comes back exactly, even though the layer stores its coordinates as F32.
    EXPECT_EQ(line.get_point_at(2)->x, 2.0);
    EXPECT_EQ(line.get_point_at(2)->y, 0.5);

    std::string path = tempPath("build_roundtrip.norl");
    build.save(path.c_str());
    // The same image also loads from the saved file.
    std::unique_ptr<ky::NorlVectorDb> fromFile(ky::NorlVectorDb::load(path.c_str()));
    ASSERT_NE(fromFile, nullptr);
    EXPECT_EQ(fromFile->getLayerCount(), 2u);
    std::remove(path.c_str());
}

} // namespace
