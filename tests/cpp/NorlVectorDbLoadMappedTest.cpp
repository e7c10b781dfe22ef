// Opening an image file by mapping it: what load(path) does, the file's
// pages shared and the image's writes kept in the process; what happens when
// the file changes under the mapping.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <norldb/norldb.h>

#include "TestFiles.h"
#include "TestImageWriter.h"

using namespace ky;
using testfiles::readFile;
using testfiles::tempPath;
using testfiles::writeFile;
using testimg::Bytes;
using testimg::twoLayerImage;

namespace {

// An image of several pages: a layer of `rows` u32 rows numbered from 100.
Bytes pagesImage(std::uint32_t rows) {
    testimg::Layer a;
    a.name = "pages";
    a.addField("v", ftU32);
    for (std::uint32_t i = 0; i < rows; ++i) a.set<std::uint32_t>(a.addRow(), 0, 100 + i);
    return testimg::image({a});
}

} // namespace

TEST(NorlVectorDbLoadMapped, ReadsTheFileAndKeepsWritesToItself) {
    const Bytes img = pagesImage(5000);
    const std::string path = tempPath("mapped.norldb");
    writeFile(path, img);
    NorlVectorDb* db = NorlVectorDb::loadMapped(path.c_str());
    ASSERT_NE(nullptr, db);
    chunk_data_t whole = db->buffer();
    ASSERT_EQ(img.size(), whole.size);
    EXPECT_EQ(0, std::memcmp(img.data(), whole.pdata, img.size()));
    NorlVectorDbLayer* layer = db->getLayer(0);
    int seen = 0;
    while (layer->next()) EXPECT_EQ(100 + seen++, layer->getFieldAsInt(0));
    EXPECT_EQ(5000, seen);
    // In-place writes read back here and never reach the file.
    for (std::uint32_t i = 0; i < 5000; i += 999) layer->tryGetFeatureAt(i)->setField(0, 7);
    EXPECT_EQ(7, layer->tryGetFeatureAt(999)->getFieldAsInt(0));
    EXPECT_EQ(img, readFile(path));
    NorlVectorDb* second = NorlVectorDb::loadMapped(path.c_str());
    ASSERT_NE(nullptr, second);
    EXPECT_EQ(1099, second->getLayer(0)->tryGetFeatureAt(999)->getFieldAsInt(0));
    delete second;
    delete db;
    EXPECT_EQ(img, readFile(path));
}

// Every failure prints what load(path) prints; nothing blocks on a FIFO.
TEST(NorlVectorDbLoadMapped, FailuresPrintLoadsMessages) {
    const std::string invalid = "failed!\nNorldb can not open invalid database file!\n";
    const std::string empty = tempPath("mapped-empty.norldb"), junk = tempPath("mapped-junk.norldb");
    const std::string shortImage = tempPath("mapped-short.norldb"), fifo = tempPath("mapped.fifo");
    writeFile(empty, Bytes());
    writeFile(junk, Bytes(40, 'x'));
    const Bytes img = twoLayerImage();
    writeFile(shortImage, Bytes(img.begin(), img.end() - 1));
    ::unlink(fifo.c_str());
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
    struct Case {
        std::string path;
        std::string printed;
    } cases[] = {
        {tempPath("does-not-exist.norldb"), std::string("Error opening file: ") + std::strerror(ENOENT) + "\n"},
        {NORLDB_TEST_TMPDIR, "Error opening file: not a regular file\n"},
        {fifo, "Error opening file: not a regular file\n"},
        {empty, invalid},
        {junk, invalid},
        {shortImage, invalid},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(nullptr, NorlVectorDb::loadMapped(c.path.c_str())) << c.path;
        EXPECT_EQ(c.printed, testing::internal::GetCapturedStdout()) << c.path;
    }
    ::unlink(fifo.c_str());
}

// The safe way to replace a mapped image: a new file renamed over the old.
TEST(NorlVectorDbLoadMapped, KeepsAFileReplacedByRename) {
    const std::string path = tempPath("mapped-replaced.norldb"), next = tempPath("mapped-replaced.next");
    writeFile(path, pagesImage(3000));
    NorlVectorDb* db = NorlVectorDb::loadMapped(path.c_str());
    ASSERT_NE(nullptr, db);
    writeFile(next, twoLayerImage());
    ASSERT_EQ(0, std::rename(next.c_str(), path.c_str()));
    EXPECT_EQ(1u, db->getLayerCount());
    EXPECT_EQ(3099, db->getLayer(0)->tryGetFeatureAt(2999)->getFieldAsInt(0));
    delete db;
}

// What the header warns of: a file truncated under the mapping kills the
// process at the next read of a page past its new end.
TEST(NorlVectorDbLoadMappedDeathTest, FileTruncatedWhileMappedKillsTheReader) {
    const std::string path = tempPath("mapped-truncated.norldb");
    writeFile(path, pagesImage(5000));
    auto readAfterTruncation = [&path] {
        NorlVectorDb* db = NorlVectorDb::loadMapped(path.c_str());
        if (db && ::truncate(path.c_str(), 0) == 0)
            std::fprintf(stderr, "%d\n", db->getLayer(0)->tryGetFeatureAt(4999)->getFieldAsInt(0));
        std::exit(0);
    };
#if defined(__SANITIZE_ADDRESS__)
    EXPECT_DEATH(readAfterTruncation(), "BUS"); // the sanitizer reports the signal
#else
    EXPECT_EXIT(readAfterTruncation(), testing::KilledBySignal(SIGBUS), "");
#endif
}

// An image far larger than memory: a point layer, then a table layer of
// 2^32 - 1 rows of 16 bytes (64 GiB) that lies in a hole of a sparse file.
TEST(NorlVectorDbLoadMapped, OpensAnImageLargerThanMemory) {
    const std::uint64_t rows = 0xFFFFFFFFull;
    const std::string path = tempPath("mapped-sparse.norldb");
    const std::uint64_t size = testimg::writeSparseTableImage(path, 3, rows);
    ASSERT_NE(0u, size);
    struct stat st;
    ASSERT_EQ(0, ::stat(path.c_str(), &st));
    if (static_cast<std::uint64_t>(st.st_blocks) * 512 > (1u << 20)) {
        ::unlink(path.c_str());
        GTEST_SKIP() << "the file system stores no holes";
    }
    NorlVectorDb* db = NorlVectorDb::loadMapped(path.c_str());
    ASSERT_NE(nullptr, db);
    EXPECT_EQ(size, db->buffer().size);
    ASSERT_EQ(2u, db->getLayerCount());
    EXPECT_EQ(0xFFFFFFFFu, db->getLayer(1)->getFeatureCount());
    const u32 field = 1;
    double last = -1;
    EXPECT_EQ(1u, db->getLayer(1)->getFieldsAsDoubles(0xFFFFFFFEu, 1, &field, 1, &last));
    EXPECT_EQ(0.0, last);
    std::uint32_t found[3];
    EXPECT_EQ(2u, db->getLayer(0)->getRowsInBox(0.5, -5, 5, 5, found, 3));
    EXPECT_EQ(1u, found[0]);
    delete db;
    ::unlink(path.c_str());
}
