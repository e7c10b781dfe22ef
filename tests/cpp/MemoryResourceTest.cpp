// Heap scratch and final-backing resources: blocks, states and counters.

#include <gtest/gtest.h>

#include <memory>

#include <norldb/NorlVectorDbBuild.h>

namespace {

using ky::FinalBackingAllocation;
using ky::HeapFinalBackingAllocation;
using ky::HeapFinalBackingResource;
using ky::HeapScratchAllocation;
using ky::HeapScratchAllocator;
using ky::ScratchAllocation;

// Returns true when every byte in the range is zero; a size of 0 returns true without reading, so
// a null pointer with zero size passes.
bool allZero(void* data, size_t size) {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < size; ++i)
        if (p[i] != 0) return false;
    return true;
}

TEST(HeapScratchAllocatorTest, BlocksAreZeroedAndEmptyBlockHasNoData) {
    HeapScratchAllocator allocator;
    std::unique_ptr<ScratchAllocation> block(allocator.allocate(64, 8));
    ASSERT_NE(block->data(), nullptr);
    EXPECT_EQ(block->size(), 64u);
    EXPECT_TRUE(allZero(block->data(), 64));

    // A zero-byte request still yields an allocation object, but it must report size 0 and a null
    // data pointer.
    std::unique_ptr<ScratchAllocation> empty(allocator.allocate(0, 8));
    EXPECT_EQ(empty->size(), 0u);
    EXPECT_EQ(empty->data(), nullptr);
}

TEST(HeapScratchAllocatorTest, CountsAllocationsAndReleases) {
    HeapScratchAllocator allocator;
    ScratchAllocation* a = allocator.allocate(1, 8);
    ScratchAllocation* b = allocator.allocate(2, 8);
    // Only a and b are deleted before the checks, so the expected counts are 3 allocations and 2
    // releases; c is released only when the test ends.
    std::unique_ptr<ScratchAllocation> c(allocator.allocate(3, 8));
    delete a;
    delete b;
    EXPECT_EQ(allocator.allocationCount(), 3u);
    EXPECT_EQ(allocator.releaseCount(), 2u);
}

TEST(HeapScratchAllocatorTest, DirectAllocationCountsOnlyItsRelease) {
    HeapScratchAllocator allocator;
    { HeapScratchAllocation direct(8, &allocator); }
    EXPECT_EQ(allocator.allocationCount(), 0u);
    EXPECT_EQ(allocator.releaseCount(), 1u);

    // With no allocator to report to, the block must still come back zeroed.
    HeapScratchAllocation orphan(8, nullptr);
    EXPECT_TRUE(allZero(orphan.data(), orphan.size()));
}

TEST(HeapScratchAllocatorTest, AllocationOutlivesAllocator) {
    std::unique_ptr<ScratchAllocation> block;
    {
        HeapScratchAllocator allocator;
        block.reset(allocator.allocate(16, 8));
    }
    // Index 15 is the last byte of the 16-byte block, written after the allocator that made it has
    // been destroyed.
    static_cast<unsigned char*>(block->data())[15] = 1;
    block.reset(); // counts into a record kept alive by the allocation alone
}

TEST(HeapFinalBackingTest, EmptyBlockCommitsWithZeroLength) {
    HeapFinalBackingResource resource;
    std::unique_ptr<FinalBackingAllocation> block(resource.allocate(0, 8));
    EXPECT_EQ(block->size(), 0u);
    EXPECT_EQ(block->data(), nullptr);
    // An empty block may be committed with length 0.
    EXPECT_TRUE(block->commit(0));
    EXPECT_EQ(block->usedSize(), 0u);
    EXPECT_TRUE(block->committed());
}

TEST(HeapFinalBackingTest, CommitIsRefusedTooLongOrTwiceAndBlocksRollback) {
    HeapFinalBackingResource resource;
    std::unique_ptr<FinalBackingAllocation> block(resource.allocate(100, 8));
    EXPECT_TRUE(allZero(block->data(), block->size()));

    // A length one past the 100-byte size is refused and changes neither the state nor the
    // resource's counter.
    EXPECT_FALSE(block->commit(101));
    EXPECT_FALSE(block->committed());
    EXPECT_EQ(resource.commitCount(), 0u);

    EXPECT_TRUE(block->commit(60));
    EXPECT_EQ(block->usedSize(), 60u);
    EXPECT_EQ(resource.commitCount(), 1u);

    // A second commit, even with the same length, is refused and not counted.
    EXPECT_FALSE(block->commit(60));
    EXPECT_EQ(resource.commitCount(), 1u);

    // Once committed, rollback does nothing: the block keeps its data and its 100-byte size, and
    // no rollback is counted.
    block->rollback();
    EXPECT_FALSE(block->rolledBack());
    EXPECT_TRUE(block->committed());
    EXPECT_EQ(resource.rollbackCount(), 0u);
    EXPECT_NE(block->data(), nullptr);
    EXPECT_EQ(block->size(), 100u);
}

TEST(HeapFinalBackingTest, RollbackReleasesTheBlockOnce) {
    HeapFinalBackingResource resource;
    std::unique_ptr<FinalBackingAllocation> block(resource.allocate(100, 8));
    // An open block's rollback releases it, so size, data and used size all drop to zero.
    block->rollback();
    EXPECT_TRUE(block->rolledBack());
    EXPECT_FALSE(block->committed());
    EXPECT_EQ(block->size(), 0u);
    EXPECT_EQ(block->data(), nullptr);
    EXPECT_EQ(block->usedSize(), 0u);
    EXPECT_EQ(resource.rollbackCount(), 1u);

    // A repeated rollback is not counted again, and a rolled-back block refuses even a zero-length
    // commit.
    block->rollback();
    EXPECT_EQ(resource.rollbackCount(), 1u);
    EXPECT_FALSE(block->commit(0));
    EXPECT_EQ(resource.commitCount(), 0u);
}

TEST(HeapFinalBackingTest, DestroyingAnOpenBlockCountsNothing) {
    HeapFinalBackingResource resource;
    // The block is destroyed while neither committed nor rolled back: only the allocation is
    // counted.
    delete resource.allocate(10, 8);
    EXPECT_EQ(resource.allocationCount(), 1u);
    EXPECT_EQ(resource.commitCount(), 0u);
    EXPECT_EQ(resource.rollbackCount(), 0u);
}

TEST(HeapFinalBackingTest, AllocationOutlivesResource) {
    std::unique_ptr<FinalBackingAllocation> block;
    {
        HeapFinalBackingResource resource;
        block.reset(resource.allocate(32, 8));
    }
    // Commit must still succeed after the resource that made the block is gone.
    EXPECT_TRUE(block->commit(32));
    block.reset();
}

TEST(HeapFinalBackingTest, DirectAllocationIsNotCountedAsMade) {
    HeapFinalBackingResource resource;
    HeapFinalBackingAllocation owned(8, &resource);
    EXPECT_TRUE(owned.commit(8));
    EXPECT_EQ(resource.allocationCount(), 0u);
    EXPECT_EQ(resource.commitCount(), 1u);

    HeapFinalBackingAllocation orphan(8, nullptr);
    EXPECT_TRUE(allZero(orphan.data(), orphan.size()));
    // A rollback on a block with no resource changes the block's own state but adds to no
    // resource's counter.
    orphan.rollback();
    EXPECT_TRUE(orphan.rolledBack());
    EXPECT_EQ(resource.rollbackCount(), 0u);
}

} // namespace
