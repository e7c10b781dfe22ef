// Builder and reader round trip under random call orders (BuildOrderCheck.h),
// from seeded generators.
#include <gtest/gtest.h>

#include <cstdint>

#include "BuildOrderCheck.h"

TEST(NorlVectorDbBuildPropertyTest, RandomCallOrdersReadBackWhatWentIn) {
    for (std::uint64_t seed = 1; seed <= 400; ++seed)
        EXPECT_EQ(buildorder::run(nullptr, 0, seed), "") << "seed " << seed;
}
