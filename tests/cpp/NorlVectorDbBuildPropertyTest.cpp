// Builder and reader round trip under random call orders (BuildOrderCheck.h),
// from seeded generators.
#include <gtest/gtest.h>

#include <cstdint>

#include "BuildOrderCheck.h"
#include "FuzzRegressions.h"

TEST(NorlVectorDbBuildPropertyTest, RandomCallOrdersReadBackWhatWentIn) {
    for (std::uint64_t seed = 1; seed <= 400; ++seed)
        EXPECT_EQ(buildorder::run(nullptr, 0, seed), "") << "seed " << seed;
}

TEST(NorlVectorDbBuildPropertyTest, KeptFuzzInputsReadBackWhatWentIn) {
    // The fuzz target seeds its generator with the input's length.
    auto check = [](const std::uint8_t* data, size_t size) { return buildorder::run(data, size, size); };
    EXPECT_EQ(fuzzregressions::faultsOf("build_orders", check), "");
}
