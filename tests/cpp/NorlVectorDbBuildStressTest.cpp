// Builders on several threads at once. Different builders share no state, so
// building and posting them concurrently, into buffers of their own and
// through every posting path, gives exactly the images a single thread
// posts. Run under ThreadSanitizer too; the iteration counts are fixed, so
// the work and the outcome do not depend on timing.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <norldb/norldb.h>

#include "SampleImages.h"

using namespace ky;

namespace {

typedef std::vector<std::uint8_t> Bytes;

const int kThreads = 4;
const int kRounds = 6;

// The three ways of posting into memory the caller owns.
Bytes postBy(NorlVectorDbBuild& build, int path) {
    switch (path % 3) {
    case 0: {
        Bytes image(build.byteLength());
        if (build.postToBuffer(image.data(), image.size()) != image.size()) image.clear();
        return image;
    }
    case 1: {
        MemoryStream stream;
        build.post(&stream);
        const chunk_data_t data = stream.data();
        return Bytes(data.pdata, data.pdata + data.size);
    }
    default: {
        HeapFinalBackingResource resource;
        std::unique_ptr<FinalBackingAllocation> block(build.postToFinalBacking(&resource));
        if (!block) return Bytes();
        const std::uint8_t* p = static_cast<const std::uint8_t*>(block->data());
        return Bytes(p, p + block->usedSize());
    }
    }
}

// Counts mismatches and remembers the first one.
struct Outcome {
    std::atomic<int> posts{0};
    std::atomic<int> mismatches{0};
    std::mutex lock;
    std::string first;

    void record(const std::string& what, bool same) {
        ++posts;
        if (same) return;
        ++mismatches;
        std::lock_guard<std::mutex> guard(lock);
        if (first.empty()) first = what;
    }
};

// Starts `work(t)` on kThreads threads that begin together.
template <class Work>
void onThreads(Work work) {
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            ++ready;
            while (ready.load() < kThreads) std::this_thread::yield();
            work(t);
        });
    }
    for (std::thread& th : threads) th.join();
}

} // namespace

TEST(NorlVectorDbBuildStress, BuildersBuiltAndPostedOnSeveralThreadsMatchSingleThreadedPosts) {
    const std::vector<samples::Sample> all = samples::all();
    // Builders print summaries and warnings; kept out of the test's output.
    testing::internal::CaptureStdout();
    std::vector<Bytes> reference;
    for (const samples::Sample& s : all) reference.push_back(samples::post(s));

    Outcome outcome;
    onThreads([&](int t) {
        for (int round = 0; round < kRounds; ++round) {
            for (size_t k = 0; k < all.size(); ++k) {
                // Each thread takes the samples in its own order and path.
                const size_t i = (k + static_cast<size_t>(t) * 7 + static_cast<size_t>(round)) % all.size();
                NorlVectorDbBuild build;
                all[i].recipe(build, all[i].variant);
                outcome.record(all[i].name, postBy(build, t + round + static_cast<int>(k)) == reference[i]);
            }
        }
    });
    testing::internal::GetCapturedStdout();

    for (size_t i = 0; i < all.size(); ++i) ASSERT_FALSE(reference[i].empty()) << all[i].name;
    EXPECT_EQ(outcome.posts.load(), kThreads * kRounds * static_cast<int>(all.size()));
    EXPECT_EQ(outcome.mismatches.load(), 0) << "first mismatch: " << outcome.first;
}

TEST(NorlVectorDbBuildStress, PrebuiltBuildersPostedConcurrentlyMatchSingleThreadedPosts) {
    const std::vector<samples::Sample> all = samples::all();
    testing::internal::CaptureStdout();
    // One builder per sample and thread, all built before any thread posts.
    std::vector<std::vector<std::unique_ptr<NorlVectorDbBuild>>> builds(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        for (const samples::Sample& s : all) {
            builds[t].emplace_back(new NorlVectorDbBuild);
            s.recipe(*builds[t].back(), s.variant);
        }
    }
    std::vector<Bytes> reference;
    for (const samples::Sample& s : all) reference.push_back(samples::post(s));

    Outcome outcome;
    onThreads([&](int t) {
        for (int round = 0; round < kRounds; ++round) {
            for (size_t i = 0; i < all.size(); ++i)
                outcome.record(all[i].name, postBy(*builds[t][i], round + static_cast<int>(i)) == reference[i]);
        }
    });
    testing::internal::GetCapturedStdout();

    EXPECT_EQ(outcome.posts.load(), kThreads * kRounds * static_cast<int>(all.size()));
    EXPECT_EQ(outcome.mismatches.load(), 0) << "first mismatch: " << outcome.first;
}
