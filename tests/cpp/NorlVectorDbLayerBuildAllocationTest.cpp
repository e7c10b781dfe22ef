// Layer builder under failing allocations: a feature whose end runs out of
// memory is not added at all, so the layer still posts an image that loads.
//
// The test replaces the global operator new of this program, which the
// library's allocations resolve to as well, and makes the n-th allocation
// after arming throw. The sanitizer builds keep their own allocator.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include <norldb/norldb.h>

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define NORLDB_TEST_FAILING_NEW 1

namespace {

// Allocations left before one fails; negative when none is armed.
long g_allocationsBeforeFailure = -1;

void* allocate(size_t size) {
    if (g_allocationsBeforeFailure == 0) {
        g_allocationsBeforeFailure = -1;
        throw std::bad_alloc();
    }
    if (g_allocationsBeforeFailure > 0) --g_allocationsBeforeFailure;
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}

} // namespace

void* operator new(size_t size) { return allocate(size); }
void* operator new[](size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
#endif

using namespace ky;

TEST(NorlVectorDbLayerBuildAllocationTest, AFeatureEndThatFailsAddsNothing) {
#if !defined(NORLDB_TEST_FAILING_NEW)
    GTEST_SKIP() << "the sanitizer builds keep their own operator new";
#else
    // Each round fails the k-th allocation of one addFeatureEnd, for every k
    // until an end needs fewer; the geometry store is filled to the edge of a
    // block first, so that the chunk needs a new one.
    for (long k = 0;; ++k) {
        NorlVectorDbBuild build;
        build.setGeometryType(gtPoint, cfF64);
        NorlVectorDbLayerBuild* layer = build.createLayerBegin("p");
        layer->addField("id", ftU32);
        layer->addField("s", ftSTR);
        build.truncate("p", 0);
        const int filled = 1024; // 16 KiB of points: the first block, full
        for (int i = 0; i < filled; ++i) {
            layer->addFeatureBegin();
            layer->setField(0, i);
            point2_t p = point2_t::make(i, i);
            layer->setGeometry(&p, 1, ginPoint2);
            layer->addFeatureEnd();
        }
        layer->addFeatureBegin();
        layer->setField(0, 7);
        layer->setField(1, "text");
        g_allocationsBeforeFailure = k;
        bool threw = false;
        try {
            layer->addFeatureEnd();
        } catch (const std::bad_alloc&) {
            threw = true;
        }
        g_allocationsBeforeFailure = -1;

        std::vector<unsigned char> image(build.byteLength());
        ASSERT_EQ(build.postToBuffer(image.data(), image.size()), image.size()) << "allocation " << k;
        std::unique_ptr<NorlVectorDb> db(NorlVectorDb::load(image.data(), image.size()));
        ASSERT_NE(db, nullptr) << "allocation " << k;
        EXPECT_EQ(db->getLayer(0)->getFeatureCount(), threw ? filled : filled + 1u) << "allocation " << k;
        if (!threw) break;
    }
#endif
}
