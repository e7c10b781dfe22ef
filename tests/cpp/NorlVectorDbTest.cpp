/*
 * Checks how NorlVectorDb loads an image from memory or from a file, rejects bad input, exposes
 * its layers and features, and hands its buffer to the release callback. Load errors are checked
 * through the text they print on standard output. A process-wide replacement of `read` shrinks a
 * file in the middle of a load. A mmap-free edge case checks that rows a layer only declares cost
 * nothing until they are used.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <norldb/norldb.h>

#include "TestFiles.h"
#include "TestImageWriter.h"

using namespace ky;
using testfiles::tempPath;
using testfiles::writeFile;
using testimg::Bytes;
using testimg::twoLayerImage;

namespace {

// Records each call of the release callback and the buffer and length it received, so tests can
// check that a database hands back exactly the buffer it was given, and does so once.
struct ReleaseLog {
    int calls = 0;
    void* data = nullptr;
    std::uint64_t size = 0;
};

// Matches the release-callback signature that load takes; `user` is the ReleaseLog passed next to
// it.
void logRelease(void* data, std::uint64_t size, void* user) {
    ReleaseLog* log = static_cast<ReleaseLog*>(user);
    ++log->calls;
    log->data = data;
    log->size = size;
}

} // namespace

TEST(NorlVectorDb, EmptyImageLoadsWithNoLayers) {
    Bytes img = testimg::image({});
    // The empty image is 20 bytes; the tile tests build the same size from the magic and a zero
    // layer count.
    ASSERT_EQ(20u, img.size());
    ReleaseLog log;
    NorlVectorDb* db = NorlVectorDb::load(img.data(), img.size(), logRelease, &log);
    ASSERT_NE(nullptr, db);
    EXPECT_EQ(0u, db->getLayerCount());
    EXPECT_EQ(nullptr, db->getLayer(0));
    // While the database lives its buffer is not released; deleting it releases once, with the
    // original pointer and length.
    EXPECT_EQ(0, log.calls);
    delete db;
    EXPECT_EQ(1, log.calls);
    EXPECT_EQ(img.data(), log.data);
    EXPECT_EQ(20u, log.size);
}

TEST(NorlVectorDb, RejectsWrongMagicAndShortImagesReleasingOnce) {
    Bytes good = testimg::image({});
    // Flipping bit 0x20 of each of the first 16 bytes must make load fail, so every one of those
    // bytes is checked.
    for (size_t i = 0; i < 16; ++i) {
        Bytes img = good;
        img[i] ^= 0x20;
        ReleaseLog log;
        EXPECT_EQ(nullptr, NorlVectorDb::load(img.data(), img.size(), logRelease, &log)) << "byte " << i;
        // Even a rejected image is released once: load takes over the buffer whatever the outcome.
        EXPECT_EQ(1, log.calls);
    }
    // Each length from 0 to 19 is one byte or more short of the empty image and must be refused,
    // again with one release.
    for (size_t n = 0; n < 20; ++n) {
        ReleaseLog log;
        EXPECT_EQ(nullptr, NorlVectorDb::load(good.data(), n, logRelease, &log)) << "length " << n;
        EXPECT_EQ(1, log.calls);
    }
    EXPECT_EQ(nullptr, NorlVectorDb::load(nullptr, 0));
}

TEST(NorlVectorDb, EnumeratesLayersAndResolvesReferences) {
    Bytes img = twoLayerImage();
    NorlVectorDb* db = NorlVectorDb::load(img.data(), img.size());
    ASSERT_NE(nullptr, db);
    ASSERT_EQ(2u, db->getLayerCount());
    EXPECT_STREQ("first", db->getLayer(0)->name());
    EXPECT_STREQ("second", db->getLayer(1)->name());
    // An index equal to the layer count gives null rather than reading past the end.
    EXPECT_EQ(nullptr, db->getLayer(2));

    // Feature 4 of layer 1 holds 4 in field 0. The same pointer comes back from the layer's own
    // lookup, so a feature reached either way is one shared handle.
    NorlVectorDbFeatureRef ref = NorlVectorDbFeatureRef::make(1, 4);
    NorlVectorDbFeature* f = db->tryGetFeature(&ref);
    ASSERT_NE(nullptr, f);
    EXPECT_EQ(db->getLayer(1), f->layer());
    EXPECT_EQ(4, f->getFieldAsInt(0));
    EXPECT_EQ(f, db->getLayer(1)->tryGetFeatureAt(4));

    // Feature 5 lies one past the last feature the lookup above reached, and layer 2 lies one past
    // the last layer.
    NorlVectorDbFeatureRef pastFeatures = NorlVectorDbFeatureRef::make(1, 5);
    NorlVectorDbFeatureRef pastLayers = NorlVectorDbFeatureRef::make(2, 0);
    EXPECT_EQ(nullptr, db->tryGetFeature(&pastFeatures));
    EXPECT_EQ(nullptr, db->tryGetFeature(&pastLayers));
    EXPECT_EQ(nullptr, db->tryGetFeature(nullptr));

    // The whole-buffer view is the caller's own memory: same pointer, same size.
    chunk_data_t whole = db->buffer();
    EXPECT_EQ(img.size(), whole.size);
    EXPECT_EQ(img.data(), whole.pdata);
    delete db;
}

TEST(NorlVectorDb, NullReleaseLeavesCallersBufferUntouched) {
    Bytes img = twoLayerImage();
    Bytes copy = img;
    NorlVectorDb* db = NorlVectorDb::load(img.data(), img.size());
    ASSERT_NE(nullptr, db);
    delete db;
    EXPECT_EQ(copy, img);
}

TEST(NorlVectorDb, LoadsFromFile) {
    Bytes img = twoLayerImage();
    std::string path = tempPath("two_layers.norldb");
    writeFile(path, img);
    // A file load reads into a buffer of its own, so the bytes are compared rather than the
    // pointer.
    NorlVectorDb* db = NorlVectorDb::load(path.c_str());
    ASSERT_NE(nullptr, db);
    EXPECT_EQ(2u, db->getLayerCount());
    chunk_data_t whole = db->buffer();
    ASSERT_EQ(img.size(), whole.size);
    EXPECT_EQ(0, std::memcmp(img.data(), whole.pdata, img.size()));
    NorlVectorDbLayer* layer = db->getLayer(0);
    int seen = 0;
    while (layer->next()) EXPECT_EQ(100 + seen++, layer->getFieldAsInt(0));
    EXPECT_EQ(3, seen);
    delete db;
}

// The missing file prints strerror(ENOENT), the 40 bytes of 'x' print the two-line
// invalid-database message, and the directory prints "not a regular file".
TEST(NorlVectorDb, FileErrorsArePrinted) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(nullptr, NorlVectorDb::load(tempPath("does-not-exist.norldb").c_str()));
    EXPECT_EQ(std::string("Error opening file: ") + std::strerror(ENOENT) + "\n",
              testing::internal::GetCapturedStdout());

    std::string path = tempPath("not-a-database.norldb");
    writeFile(path, Bytes(40, 'x'));
    testing::internal::CaptureStdout();
    EXPECT_EQ(nullptr, NorlVectorDb::load(path.c_str()));
    EXPECT_EQ("failed!\nNorldb can not open invalid database file!\n", testing::internal::GetCapturedStdout());

    testing::internal::CaptureStdout();
    EXPECT_EQ(nullptr, NorlVectorDb::load(NORLDB_TEST_TMPDIR)); // a directory: not a regular file
    EXPECT_EQ("Error opening file: not a regular file\n", testing::internal::GetCapturedStdout());
}

// ---------------------------------------------------------------- files that change or are no files

namespace {

// A file that shrinks between load's fstat and its reads: the first read
// after arming cuts the file at `shrinkTo` before it reads.
std::string g_shrinkPath;
// Length the armed read cuts the file to.
off_t g_shrinkTo = 0;

} // namespace

// Every read of the process passes through here; only an armed one changes
// anything.
extern "C" ssize_t read(int fd, void* buffer, size_t count) {
    // Defining `read` with C linkage replaces the library's `read` for the whole process;
    // RTLD_NEXT finds the library's version to forward to.
    typedef ssize_t (*ReadFn)(int, void*, size_t);
    static ReadFn next = reinterpret_cast<ReadFn>(::dlsym(RTLD_NEXT, "read"));
    // The path is copied and cleared before truncating, so only the first read after arming
    // shrinks the file, and later reads just forward.
    if (!g_shrinkPath.empty()) {
        const std::string path = g_shrinkPath;
        g_shrinkPath.clear();
        // If the cut fails, this read reports failure instead of reading.
        if (::truncate(path.c_str(), g_shrinkTo) != 0) return -1;
    }
    return next(fd, buffer, count);
}

TEST(NorlVectorDb, AFileThatShrinksIsParsedAsFarAsItWasRead) {
    const Bytes img = twoLayerImage();
    Bytes longer = img;
    // The 4096 padding bytes make the file larger when load checks its size. Cutting it back to
    // the image before the first read leaves exactly the image to read.
    longer.resize(img.size() + 4096, 0x5A);
    const std::string path = tempPath("shrinking.norldb");
    writeFile(path, longer);
    g_shrinkPath = path;
    g_shrinkTo = static_cast<off_t>(img.size());
    std::unique_ptr<NorlVectorDb> db(NorlVectorDb::load(path.c_str()));
    // Disarms in case load returned before reading anything.
    g_shrinkPath.clear();
    ASSERT_NE(nullptr, db);
    EXPECT_EQ(db->buffer().size, img.size());
    EXPECT_EQ(0, std::memcmp(db->buffer().pdata, img.data(), img.size()));
}

TEST(NorlVectorDb, WhatIsNoRegularFileIsRefusedWithoutWaiting) {
    const std::string fifo = tempPath("a.fifo");
    std::remove(fifo.c_str());
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
    testing::internal::CaptureStdout();
    // A FIFO with no writer must be refused before any blocking open or read, with the same
    // message as a directory.
    EXPECT_EQ(nullptr, NorlVectorDb::load(fifo.c_str())); // no writer: a blocking open would wait for ever
    EXPECT_EQ("Error opening file: not a regular file\n", testing::internal::GetCapturedStdout());
    std::remove(fifo.c_str());
}

// A 172-byte image may declare 2147483647 features: handles and cookies cost
// memory for what is used, and a layer without chunks builds no chunk index.
TEST(NorlVectorDb, DeclaredRowsCostNothingUntilUsed) {
    // A layer with no features is created and then given 0x7FFFFFFF declared rows; the image stays
    // 172 bytes.
    NorlVectorDbBuild build;
    build.setGeometryType(static_cast<GeometryLikeEnum>(gtNone));
    build.createLayerBegin("many");
    build.truncate("many", 0x7FFFFFFFu);
    Bytes img(build.byteLength());
    ASSERT_EQ(172u, img.size());
    ASSERT_EQ(img.size(), build.postToBuffer(img.data(), img.size()));
    std::unique_ptr<NorlVectorDb> db(NorlVectorDb::load(img.data(), img.size()));
    ASSERT_NE(nullptr, db);
    NorlVectorDbLayer* layer = db->getLayer(0);
    ASSERT_EQ(0x7FFFFFFFu, layer->getFeatureCount());
    // setFeatureCookie returns the previous cookie, null the first time, and applies to the row
    // the cursor is on.
    ASSERT_TRUE(layer->next());
    EXPECT_EQ(nullptr, layer->getFeatureCookie());
    int cookie = 0;
    EXPECT_EQ(nullptr, layer->setFeatureCookie(&cookie));
    EXPECT_EQ(&cookie, layer->getFeatureCookie());
    // 0x7FFFFFFE is the last valid index, one less than the declared count.
    NorlVectorDbFeature* last = layer->tryGetFeatureAt(0x7FFFFFFEu);
    ASSERT_NE(nullptr, last);
    EXPECT_EQ(nullptr, last->getFeatureCookie());
    EXPECT_EQ(nullptr, last->setFeatureCookie(&cookie));
    EXPECT_EQ(&cookie, last->getFeatureCookie());
    // The cookie set through the layer after one next() belongs to row 0, and row 1 keeps none, so
    // cookies are per row.
    EXPECT_EQ(&cookie, layer->tryGetFeatureAt(0)->getFeatureCookie());
    EXPECT_EQ(nullptr, layer->tryGetFeatureAt(1)->getFeatureCookie());

    // A point layer declaring as many rows over one stored point.
    NorlVectorDbBuild points;
    points.setGeometryType(gtPoint, cfF64);
    NorlVectorDbLayerBuild* p = points.createLayerBegin("p");
    p->addFeatureBegin();
    point2_t at = point2_t::make(1, 2);
    p->setGeometry(&at, 1, ginPoint2);
    p->addFeatureEnd();
    Bytes one(points.byteLength());
    ASSERT_EQ(one.size(), points.postToBuffer(one.data(), one.size()));
    // Overwrites the 32-bit word at byte 84 of the saved image with 0x7FFFFFFF, which gives the
    // one stored point's layer the declared row count described above.
    testimg::poke<std::uint32_t>(one, 20 + 64, 0x7FFFFFFFu);
    std::unique_ptr<NorlVectorDb> many(NorlVectorDb::load(one.data(), one.size()));
    ASSERT_NE(nullptr, many);
    NorlVectorDbFeature* h = many->getLayer(0)->tryGetFeatureAt(5);
    ASSERT_NE(nullptr, h);
    // Rows beyond the stored point have no geometry chunk. Row 0's chunk is 16 bytes: one point of
    // two 8-byte doubles (cfF64).
    EXPECT_EQ(nullptr, h->getGeometryLikeChunk().pdata);
    EXPECT_EQ(16u, many->getLayer(0)->tryGetFeatureAt(0)->getGeometryLikeChunk().size);
}
