// MemoryStream and FixedBufferWriteStream.

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <new>
#include <string>

#include <norldb/NorlVectorDbBuild.h>

namespace {

using ky::FixedBufferWriteStream;
using ky::MemoryStream;

// Writes the text without its terminating null, so every byte count checked in these tests is the
// number of visible characters.
void writeText(ky::WriteStream& stream, const char* text) { stream.write(const_cast<char*>(text), std::strlen(text)); }

// Builds a string from exactly the size bytes of the data() view, so the comparison covers the
// stream's content and nothing past it.
std::string content(const MemoryStream& stream) {
    ky::chunk_data_t view = stream.data();
    return std::string(reinterpret_cast<const char*>(view.pdata), view.size);
}

// After reset, data() reports a null pointer and zero size, the same as a new stream. So reset
// gives back the storage rather than only rewinding.
TEST(MemoryStreamTest, NewAndResetStreamsHoldNoStorage) {
    MemoryStream stream;
    EXPECT_EQ(stream.data().size, 0u);
    EXPECT_EQ(stream.data().pdata, nullptr);

    writeText(stream, "abc");
    stream.reset();
    EXPECT_EQ(stream.data().size, 0u);
    EXPECT_EQ(stream.data().pdata, nullptr);
}

TEST(MemoryStreamTest, AppendsAndResetStartsOver) {
    MemoryStream stream;
    writeText(stream, "abc");
    // A zero-length write with a null pointer must leave the content as it was.
    stream.write(nullptr, 0);
    EXPECT_EQ(content(stream), "abc");

    // After reset, writing starts again at offset zero, so "abc" does not remain as a prefix.
    stream.reset();
    writeText(stream, "xy");
    EXPECT_EQ(content(stream), "xy");
}

TEST(MemoryStreamTest, ZeroByteWriteIntoEmptyStreamAllocatesNothing) {
    MemoryStream stream;
    stream.write(nullptr, 0);
    EXPECT_EQ(stream.data().pdata, nullptr);
}

// Capacity is not visible, but a write that has to grow always moves the
// content (the new block is allocated while the old one is still held), and a
// write that fits never does.
TEST(MemoryStreamTest, FirstWriteTakesExactlyItsLengthAndGrowthDoubles) {
    MemoryStream stream;
    writeText(stream, "12345");
    const ky::u8* first = stream.data().pdata;

    writeText(stream, "6"); // 5 bytes held, no room: grows to 10
    const ky::u8* second = stream.data().pdata;
    EXPECT_NE(second, first);

    // 6 bytes are held and 4 more are written, which gives 10 and fills the 10-byte block exactly.
    writeText(stream, "7890"); // fills the 10 bytes exactly
    EXPECT_EQ(stream.data().pdata, second);

    writeText(stream, "a"); // 10 held: grows to 20
    EXPECT_NE(stream.data().pdata, second);
    EXPECT_EQ(content(stream), "1234567890a");
}

// Doubling 2 would give only 4, which is too small for 100 more bytes, so the block takes content
// plus write instead.
TEST(MemoryStreamTest, LargeWriteGrowsToContentPlusWrite) {
    MemoryStream stream;
    writeText(stream, "ab");
    std::string big(100, 'z');
    writeText(stream, big.c_str()); // grows to 2 + 100
    const ky::u8* grown = stream.data().pdata;
    writeText(stream, "c"); // 102 held in 102: grows again
    EXPECT_NE(stream.data().pdata, grown);
    EXPECT_EQ(content(stream), "ab" + big + "c");
}

TEST(MemoryStreamTest, LengthBeyondAnyBlockThrowsAndKeepsTheContent) {
    MemoryStream stream;
    writeText(stream, "abc");
    char byte = 'x';
    // Only one byte backs this pointer, so the stream must throw before it copies anything.
    EXPECT_THROW(stream.write(&byte, std::numeric_limits<size_t>::max() - 1), std::bad_alloc);
    EXPECT_EQ(content(stream), "abc");
}

// 6 held plus 5 written is 11, which is more than 10. The whole write is refused: nothing is
// copied, the count is not advanced, and the overflow stays set.
TEST(FixedBufferWriteStreamTest, RefusedWriteLeavesBufferAndCountAndIsFinal) {
    char buffer[10];
    std::memset(buffer, '.', sizeof(buffer));
    FixedBufferWriteStream stream(buffer, sizeof(buffer));

    writeText(stream, "abcdef");
    EXPECT_EQ(stream.bytesWritten(), 6u);
    EXPECT_FALSE(stream.overflowed());

    writeText(stream, "ghijk");
    EXPECT_TRUE(stream.overflowed());
    EXPECT_EQ(stream.bytesWritten(), 6u);
    EXPECT_EQ(std::string(buffer, 10), "abcdef....");

    writeText(stream, "g"); // would fit, but the stream has overflowed
    EXPECT_EQ(stream.bytesWritten(), 6u);
    EXPECT_EQ(std::string(buffer, 10), "abcdef....");
}

// 10 bytes into a 10-byte buffer fit exactly. A later empty write still succeeds, and a single
// further byte overflows.
TEST(FixedBufferWriteStreamTest, ExactFitThenEmptyThenOneByte) {
    char buffer[10];
    FixedBufferWriteStream stream(buffer, sizeof(buffer));
    writeText(stream, "0123456789");
    EXPECT_FALSE(stream.overflowed());
    stream.write(nullptr, 0);
    EXPECT_FALSE(stream.overflowed());
    EXPECT_EQ(stream.bytesWritten(), 10u);
    writeText(stream, "x");
    EXPECT_TRUE(stream.overflowed());
    EXPECT_EQ(std::string(buffer, 10), "0123456789");
}

// With capacity zero, a write overflows as soon as its length is nonzero.
TEST(FixedBufferWriteStreamTest, NullBufferOfCapacityZero) {
    FixedBufferWriteStream stream(nullptr, 0);
    stream.write(nullptr, 0);
    EXPECT_FALSE(stream.overflowed());
    EXPECT_EQ(stream.bytesWritten(), 0u);
    writeText(stream, "a");
    EXPECT_TRUE(stream.overflowed());
}

} // namespace
