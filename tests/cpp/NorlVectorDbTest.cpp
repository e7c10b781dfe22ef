#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <norldb/norldb.h>

#include "TestImageWriter.h"

using namespace ky;
using testimg::Bytes;

namespace {

struct ReleaseLog {
    int calls = 0;
    void* data = nullptr;
    std::uint64_t size = 0;
};

void logRelease(void* data, std::uint64_t size, void* user) {
    ReleaseLog* log = static_cast<ReleaseLog*>(user);
    ++log->calls;
    log->data = data;
    log->size = size;
}

Bytes twoLayerImage() {
    testimg::Layer a;
    a.name = "first";
    a.addField("v", ftU32);
    for (int i = 0; i < 3; ++i) a.set<std::uint32_t>(a.addRow(), 0, 100 + i);
    testimg::Layer b;
    b.name = "second";
    b.addField("w", ftU8);
    for (int i = 0; i < 5; ++i) b.set<std::uint8_t>(b.addRow(), 0, static_cast<std::uint8_t>(i));
    return testimg::image({a, b});
}

std::string tempPath(const char* name) { return std::string(NORLDB_TEST_TMPDIR) + "/" + name; }

void writeFile(const std::string& path, const Bytes& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(nullptr, f);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

} // namespace

TEST(NorlVectorDb, EmptyImageLoadsWithNoLayers) {
    Bytes img = testimg::image({});
    ASSERT_EQ(20u, img.size());
    ReleaseLog log;
    NorlVectorDb* db = NorlVectorDb::load(img.data(), img.size(), logRelease, &log);
    ASSERT_NE(nullptr, db);
    EXPECT_EQ(0u, db->getLayerCount());
    EXPECT_EQ(nullptr, db->getLayer(0));
    EXPECT_EQ(0, log.calls);
    delete db;
    EXPECT_EQ(1, log.calls);
    EXPECT_EQ(img.data(), log.data);
    EXPECT_EQ(20u, log.size);
}

TEST(NorlVectorDb, RejectsWrongMagicAndShortImagesReleasingOnce) {
    Bytes good = testimg::image({});
    for (size_t i = 0; i < 16; ++i) {
        Bytes img = good;
        img[i] ^= 0x20;
        ReleaseLog log;
        EXPECT_EQ(nullptr, NorlVectorDb::load(img.data(), img.size(), logRelease, &log)) << "byte " << i;
        EXPECT_EQ(1, log.calls);
    }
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
    EXPECT_EQ(nullptr, db->getLayer(2));

    NorlVectorDbFeatureRef ref = NorlVectorDbFeatureRef::make(1, 4);
    NorlVectorDbFeature* f = db->tryGetFeature(&ref);
    ASSERT_NE(nullptr, f);
    EXPECT_EQ(db->getLayer(1), f->layer());
    EXPECT_EQ(4, f->getFieldAsInt(0));
    EXPECT_EQ(f, db->getLayer(1)->tryGetFeatureAt(4));

    NorlVectorDbFeatureRef pastFeatures = NorlVectorDbFeatureRef::make(1, 5);
    NorlVectorDbFeatureRef pastLayers = NorlVectorDbFeatureRef::make(2, 0);
    EXPECT_EQ(nullptr, db->tryGetFeature(&pastFeatures));
    EXPECT_EQ(nullptr, db->tryGetFeature(&pastLayers));
    EXPECT_EQ(nullptr, db->tryGetFeature(nullptr));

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
    EXPECT_EQ(nullptr, NorlVectorDb::load(NORLDB_TEST_TMPDIR)); // a directory: reading fails
    EXPECT_EQ(0u, testing::internal::GetCapturedStdout().find("Error reading file: "));
}
