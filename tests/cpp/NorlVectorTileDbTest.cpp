/*
 * Tests NorlVectorTileDb, a cache of tile databases registered by level and box. take returns the
 * boxes overlapping a view, each with a TileDataHandle as userData. A tile loads either inside
 * take or on a loader thread; freeResult ends a view, and shrink unloads the tiles of older views.
 * ScriptedTileDb steers each load: it can block a load until released, fail it a set number of
 * times, or throw, and it counts the attempts. expectReturns runs shrink on another thread to
 * detect a take that left the view lock held.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <norldb/norldb.h>

using namespace ky;

namespace {

typedef NorlVectorTileDb::TileDataHandle Handle;

// Writes a tile file, saved by the builder, holding one point layer named
// `name`; returns its path.
std::string writeTile(const std::string& name) {
    // The path is built from the layer name, so a loaded tile's layer name leads back to the file
    // it came from.
    std::string path = std::string(NORLDB_TEST_TMPDIR) + "/tile_" + name + ".norl";
    NorlVectorDbBuild builder;
    builder.setGeometryType(gtPoint, cfF64);
    builder.createLayerBegin(name.c_str());
    builder.addFeatureBegin();
    point2_t p = point2_t::make(1, 2);
    builder.setGeometry(&p, 1, ginPoint2);
    builder.addFeatureEnd();
    builder.createLayerEnd();
    builder.save(path.c_str());
    return path;
}

std::string layerName(const Handle* h) {
    // The database pointer is atomic because the loader thread may set it while the test reads it.
    // An unloaded tile or a database without layers yields "".
    NorlVectorDb* db = h->db.load();
    if (!db || db->getLayerCount() == 0) return "";
    return db->getLayer(0)->name();
}

const Handle* handleAt(const NorlVectorTileDb::TakeResult* r, u32 i) {
    // Each box's userData is the handle the cache made for that tile; it stays valid after
    // freeResult.
    return static_cast<const Handle*>(r->boxes[i]->userData);
}

// Polls until `done` holds, for at most about ten seconds; loads in these tests
// take microseconds, so the bound only matters when something is broken.
template <class Done>
bool waitUntil(Done done) {
    // 10000 polls of 1 ms bound the wait at about ten seconds; done() is checked once more after
    // the last sleep.
    for (int i = 0; i < 10000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
}

// Runs `fn`, which must not block on the view lock. A call that never returns
// fails the test and ends the program, since nothing can unblock it.
template <class Fn>
void expectReturns(Fn fn, const char* what) {
    // fn runs on its own thread so that a call stuck on the lock can be detected. On timeout the
    // thread can never be joined, so the program aborts rather than hang.
    std::atomic<bool> done{false};
    std::thread t([&] {
        fn();
        done = true;
    });
    if (!waitUntil([&] { return done.load(); })) {
        ADD_FAILURE() << what << " blocked on the view lock";
        std::fprintf(stderr, "%s blocked on the view lock\n", what);
        std::abort();
    }
    t.join();
}

// The smallest valid image: the magic and a zero layer count.
unsigned char kEmptyImage[20] = {'N', 'O', 'R', 'L', 'V', 'e', 'c', 't', 'o', 'r', 'D', 'B', '0', '.', '1', 0};

// The image is static, so release only counts; each database made by ScriptedTileDb adds one here.
void countRelease(void*, std::uint64_t, void* user) { ++*static_cast<std::atomic<int>*>(user); }

// A cache whose loads the test steers: a held path blocks its load until it is
// let go, a path may fail a number of times or throw, and every database it
// hands out counts its destruction in `destroyed`, which outlives the cache.
class ScriptedTileDb : public NorlVectorTileDb {
public:
    ScriptedTileDb(bool threaded, std::atomic<int>& destroyed) : NorlVectorTileDb(threaded), m_destroyed(destroyed) {}

    ~ScriptedTileDb() override {
        // `destroying` is set first so a test thread can see that destruction has begun.
        // stopLoading runs here, before the members the loader uses are destroyed.
        destroying = true;
        stopLoading();
    }

    void hold(const std::string& path) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_held.insert(path);
    }
    void letGo(const std::string& path) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_held.erase(path);
        m_changed.notify_all();
    }
    void failTimes(const std::string& path, int n) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_failures[path] = n;
    }
    void throwOnLoad(bool on) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_throw = on;
    }
    int calls(const std::string& path) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls[path];
    }

    std::atomic<bool> destroying{false};

protected:
    // The call is counted before the wait, so a test can see that a held load has started. A throw
    // is checked after the wait, then the remaining failures, each consuming one.
    NorlVectorDb* loadTileDataInternal(TileDataHandle* handle) override {
        std::unique_lock<std::mutex> lock(m_mutex);
        ++m_calls[handle->path];
        // Bounded, so a broken test cannot hang in the loader.
        m_changed.wait_for(lock, std::chrono::seconds(30), [&] { return m_held.count(handle->path) == 0; });
        if (m_throw) throw std::runtime_error("scripted load failure");
        if (m_failures[handle->path] > 0) {
            --m_failures[handle->path];
            return nullptr;
        }
        // Every successful load returns a new database over the same static empty image, whose
        // release increments m_destroyed.
        return NorlVectorDb::load(kEmptyImage, sizeof kEmptyImage, countRelease, &m_destroyed);
    }

private:
    std::atomic<int>& m_destroyed;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::set<std::string> m_held;
    std::map<std::string, int> m_failures;
    std::map<std::string, int> m_calls;
    bool m_throw = false;
};

} // namespace

TEST(NorlVectorTileDb, EmptyCacheTakesNothingAndLeavesTheViewFree) {
    for (bool threaded : {false, true}) {
        NorlVectorTileDb cache(threaded);
        // A take that finds nothing returns null and must leave the view lock free; freeResult
        // accepts null.
        EXPECT_EQ(nullptr, cache.take(0, 0, 0, 10, 10));
        expectReturns([&] { cache.shrink(0); }, "shrink after an empty take");
        cache.freeResult(nullptr);
    }
}

TEST(NorlVectorTileDb, SynchronousTakeLoadsShrinkUnloadsAndTakeLoadsAgain) {
    std::string path = writeTile("sync_one");
    NorlVectorTileDb cache(false);
    // One tile at level 0 covering (0,0)-(10,10); the view (1,1)-(2,2) lies inside it.
    cache.registerTile(path.c_str(), 0, 0, 0, 0, 10, 10);

    // Without a loader thread, take loads the tile before returning, so its database is already
    // set.
    NorlVectorTileDb::TakeResult* r = cache.take(0, 1, 1, 2, 2);
    ASSERT_NE(nullptr, r);
    ASSERT_EQ(1u, r->count);
    const Handle* h = handleAt(r, 0);
    EXPECT_EQ(path, h->path);
    EXPECT_EQ("sync_one", layerName(h));
    cache.freeResult(r);

    cache.shrink(1); // as many as are loaded: nothing goes
    EXPECT_NE(nullptr, h->db.load());
    // shrink(0) unloads the tile, yet the handle stays valid and keeps its path.
    cache.shrink(0);
    EXPECT_EQ(nullptr, h->db.load());

    // The next take that covers the tile loads it again.
    r = cache.take(0, 1, 1, 2, 2);
    ASSERT_NE(nullptr, r);
    EXPECT_EQ("sync_one", layerName(handleAt(r, 0)));
    cache.freeResult(r);
}

TEST(NorlVectorTileDb, SynchronousMissingTileIsReportedAtEveryTake) {
    std::string path = std::string(NORLDB_TEST_TMPDIR) + "/tile_never_written.norl";
    // Removing the file makes every load fail. Each take retries and prints the message, and still
    // returns the box with a null database.
    std::remove(path.c_str());
    NorlVectorTileDb cache(false);
    cache.registerTile(path.c_str(), 0, 0, 0, 0, 10, 10);
    for (int i = 0; i < 3; ++i) {
        testing::internal::CaptureStdout();
        NorlVectorTileDb::TakeResult* r = cache.take(0, 1, 1, 2, 2);
        std::string out = testing::internal::GetCapturedStdout();
        ASSERT_NE(nullptr, r);
        EXPECT_EQ(nullptr, handleAt(r, 0)->db.load());
        cache.freeResult(r);
        EXPECT_NE(std::string::npos, out.find("Can't load tile db " + path + "\n")) << out;
    }
    cache.shrink(0);
}

TEST(NorlVectorTileDb, LevelBeyondTheListsRegistersNothing) {
    std::string path = writeTile("level_ok");
    NorlVectorTileDb cache(false);
    testing::internal::CaptureStdout();
    // Level 32 is warned about and ignored, while level 31 is accepted, so the level lists cover 0
    // to 31.
    cache.registerTile("deep.norl", 32, 0, 0, 0, 10, 10);
    EXPECT_EQ("NorlDb WARNING:tile level 32 has no level list, tile ignored: deep.norl\n",
              testing::internal::GetCapturedStdout());
    cache.registerTile(path.c_str(), 31, 0, 0, 0, 10, 10);
    NorlVectorTileDb::TakeResult* r = cache.take(31, 1, 1, 2, 2);
    ASSERT_NE(nullptr, r);
    ASSERT_EQ(1u, r->count);
    EXPECT_EQ(0u, r->boxes[0]->id); // the ignored tile took no id
    cache.freeResult(r);
    // A take at the unlisted level finds nothing and returns null.
    EXPECT_EQ(nullptr, cache.take(32, 1, 1, 2, 2));
}

// For example, {B, B, A, A, B} ends on B, so after shrink(2) only B's two tiles remain loaded.
TEST(NorlVectorTileDb, ShrinkKeepsTheTilesOfTheMostRecentViews) {
    // Two tiles under view A, two under view B; each case takes views in order
    // and then keeps two tiles: those of the last view.
    struct Case {
        std::vector<char> views;
        char kept;
    } cases[] = {{{'A', 'B'}, 'B'}, {{'B', 'A'}, 'A'}, {{'A', 'B', 'A'}, 'A'}, {{'B', 'B', 'A', 'A', 'B'}, 'B'}};
    std::string paths[4] = {writeTile("a0"), writeTile("a1"), writeTile("b0"), writeTile("b1")};
    for (const Case& c : cases) {
        NorlVectorTileDb cache(false);
        // A covers x 0..20, B covers x 100..120, each as two side-by-side tiles.
        cache.registerTile(paths[0].c_str(), 0, 0, 0, 0, 10, 10);
        cache.registerTile(paths[1].c_str(), 0, 0, 10, 0, 20, 10);
        cache.registerTile(paths[2].c_str(), 0, 0, 100, 0, 110, 10);
        cache.registerTile(paths[3].c_str(), 0, 0, 110, 0, 120, 10);
        std::map<char, std::vector<const Handle*>> handles;
        for (char v : c.views) {
            double x = v == 'A' ? 0 : 100;
            // The view x+5..x+15, y 2..8 overlaps both tiles of its pair and neither of the other
            // pair.
            NorlVectorTileDb::TakeResult* r = cache.take(0, x + 5, 2, x + 15, 8);
            ASSERT_NE(nullptr, r);
            ASSERT_EQ(2u, r->count);
            handles[v] = {handleAt(r, 0), handleAt(r, 1)};
            cache.freeResult(r);
        }
        // Keeps two of the four loaded tiles.
        cache.shrink(2);
        for (const auto& view : handles)
            for (const Handle* h : view.second)
                EXPECT_EQ(view.first == c.kept, h->db.load() != nullptr) << view.first << " " << h->path;
    }
}

TEST(NorlVectorTileDb, TakeThatThrowsReleasesTheViewLock) {
    std::atomic<int> destroyed{0};
    ScriptedTileDb cache(false, destroyed);
    // A take over the far tile's box, which reaches x 2e16, throws std::range_error. The shrink
    // that follows shows the lock was released on that path.
    cache.registerTile("far.norl", 0, 0, 1000, 0, 2e16, 10);
    cache.registerTile("near.norl", 1, 0, 0, 0, 10, 10);
    EXPECT_THROW(cache.take(0, 1000, 1, 3e16, 2), std::range_error);
    expectReturns([&] { cache.shrink(0); }, "shrink after a range error");

    cache.throwOnLoad(true);
    // A load that throws inside a synchronous take passes the exception out of take, which must
    // still release the lock.
    EXPECT_THROW(cache.take(1, 1, 1, 2, 2), std::runtime_error);
    expectReturns([&] { cache.shrink(0); }, "shrink after a throwing load");
    cache.throwOnLoad(false);

    // With throwing turned off, the same view loads the near tile.
    NorlVectorTileDb::TakeResult* r = cache.take(1, 1, 1, 2, 2);
    ASSERT_NE(nullptr, r);
    ASSERT_EQ(1u, r->count);
    EXPECT_NE(nullptr, handleAt(r, 0)->db.load());
    cache.freeResult(r);
}

TEST(NorlVectorTileDb, BackgroundTakeQueuesReportsRepeatsAndThenReturnsTheLoadedTile) {
    std::atomic<int> destroyed{0};
    ScriptedTileDb cache(true, destroyed);
    cache.registerTile("bg.norl", 0, 0, 0, 0, 10, 10);
    // The held tile's load blocks on the loader thread, so take returns at once with the tile not
    // yet loaded.
    cache.hold("bg.norl");

    NorlVectorTileDb::TakeResult* r = cache.take(0, 1, 1, 2, 2);
    ASSERT_NE(nullptr, r);
    ASSERT_EQ(1u, r->count);
    const Handle* h = handleAt(r, 0);
    EXPECT_EQ(nullptr, h->db.load());
    cache.freeResult(r);
    // Waits until the loader has entered the load, so the next take meets it in progress.
    ASSERT_TRUE(waitUntil([&] { return cache.calls("bg.norl") == 1; }));

    testing::internal::CaptureStdout();
    r = cache.take(0, 1, 1, 2, 2);
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_NE(nullptr, r);
    // A take that meets a load in progress prints this line instead of starting a second load; the
    // call count stays 1.
    EXPECT_NE(std::string::npos, out.find("tile already loading bg.norl\n")) << out;
    cache.freeResult(r);

    cache.letGo("bg.norl");
    ASSERT_TRUE(waitUntil([&] { return h->db.load() != nullptr; }));

    testing::internal::CaptureStdout();
    r = cache.take(0, 1, 1, 2, 2);
    out = testing::internal::GetCapturedStdout();
    ASSERT_NE(nullptr, r);
    EXPECT_NE(nullptr, handleAt(r, 0)->db.load());
    cache.freeResult(r);
    EXPECT_EQ(std::string::npos, out.find("tile already loading")) << out;
    EXPECT_EQ(1, cache.calls("bg.norl"));
}

// The parent covers 0..100 at level 0 and the child covers 0..10 at level 5. Loading the parent
// first makes it available when the child is requested.
TEST(NorlVectorTileDb, BackgroundLoadedParentStandsInForAQueuedChild) {
    std::atomic<int> destroyed{0};
    ScriptedTileDb cache(true, destroyed);
    cache.registerTile("parent.norl", 0, 0, 0, 0, 100, 100);
    cache.registerTile("child.norl", 5, 0, 0, 0, 10, 10);
    cache.hold("child.norl");

    NorlVectorTileDb::TakeResult* r = cache.take(0, 2, 2, 4, 4);
    ASSERT_NE(nullptr, r);
    const Handle* parent = handleAt(r, 0);
    cache.freeResult(r);
    ASSERT_TRUE(waitUntil([&] { return parent->db.load() != nullptr; }));

    r = cache.take(5, 2, 2, 4, 4);
    ASSERT_NE(nullptr, r);
    ASSERT_EQ(2u, r->count);
    // With the child still held, the loaded parent comes first in the result and the unloaded
    // child follows it.
    EXPECT_EQ(parent, handleAt(r, 0));
    EXPECT_STREQ("child.norl", handleAt(r, 1)->path);
    EXPECT_EQ(nullptr, handleAt(r, 1)->db.load());
    cache.freeResult(r);
    EXPECT_TRUE(waitUntil([&] { return cache.calls("child.norl") == 1; }));
    // Releasing the held load lets the destructor's wait end without reaching the 30-second bound.
    cache.letGo("child.norl");
}

// Two failures and then a success make three calls, all made by the loader with no further take: a
// failed tile stays queued.
TEST(NorlVectorTileDb, BackgroundFailedLoadStaysQueuedAndIsRetried) {
    std::atomic<int> destroyed{0};
    ScriptedTileDb cache(true, destroyed);
    cache.registerTile("flaky.norl", 0, 0, 0, 0, 10, 10);
    cache.failTimes("flaky.norl", 2);
    NorlVectorTileDb::TakeResult* r = cache.take(0, 1, 1, 2, 2);
    ASSERT_NE(nullptr, r);
    const Handle* h = handleAt(r, 0);
    cache.freeResult(r);
    ASSERT_TRUE(waitUntil([&] { return h->db.load() != nullptr; }));
    EXPECT_EQ(3, cache.calls("flaky.norl"));
}

TEST(NorlVectorTileDb, BackgroundTileThatKeepsFailingDoesNotStarveTheOthers) {
    std::atomic<int> destroyed{0};
    ScriptedTileDb cache(true, destroyed);
    // Both are queued by one take; whichever the loader meets first, the good
    // one must still load while the bad one keeps failing.
    cache.registerTile("bad.norl", 0, 0, 0, 0, 10, 10);
    // Both tiles share one box, so a single take queues both; 1 << 30 failures means bad.norl
    // never loads during the test.
    cache.registerTile("good.norl", 0, 1, 0, 0, 10, 10);
    cache.failTimes("bad.norl", 1 << 30);
    NorlVectorTileDb::TakeResult* r = cache.take(0, 1, 1, 2, 2);
    ASSERT_NE(nullptr, r);
    ASSERT_EQ(2u, r->count);
    // The order of the two boxes is not fixed, so the good one is picked by its path.
    const Handle* good = std::string(handleAt(r, 0)->path) == "good.norl" ? handleAt(r, 0) : handleAt(r, 1);
    cache.freeResult(r);
    EXPECT_TRUE(waitUntil([&] { return good->db.load() != nullptr; }));
    EXPECT_TRUE(waitUntil([&] { return cache.calls("bad.norl") >= 2; }));
}

TEST(NorlVectorTileDb, DestructionWaitsForTheLoadInProgressAndReleasesItsDatabase) {
    std::atomic<int> destroyed{0};
    std::unique_ptr<ScriptedTileDb> cache(new ScriptedTileDb(true, destroyed));
    cache->registerTile("slow.norl", 0, 0, 0, 0, 10, 10);
    cache->hold("slow.norl");
    cache->freeResult(cache->take(0, 1, 1, 2, 2));
    // The load has started and is blocked on the hold before destruction begins.
    ASSERT_TRUE(waitUntil([&] { return cache->calls("slow.norl") == 1; }));

    // Let the load finish only once destruction has begun and waits for it.
    ScriptedTileDb* raw = cache.get();
    bool sawDestruction = false;
    std::thread opener([&] {
        sawDestruction = waitUntil([&] { return raw->destroying.load(); });
        // The load is released only after `destroying` is seen, so the destructor is already
        // waiting in stopLoading.
        raw->letGo("slow.norl");
    });
    // The destructor returns only after the held load ends. The database that load produces is
    // released, which gives a count of 1.
    cache.reset();
    opener.join();
    // sawDestruction is written by the opener and read here after join, which orders the two.
    EXPECT_TRUE(sawDestruction);
    EXPECT_EQ(1, destroyed.load());
}

TEST(NorlVectorTileDb, DestructionReleasesEveryLoadedDatabase) {
    std::atomic<int> destroyed{0};
    {
        ScriptedTileDb cache(false, destroyed);
        cache.registerTile("t0.norl", 0, 0, 0, 0, 10, 10);
        cache.registerTile("t1.norl", 0, 0, 10, 0, 20, 10);
        cache.registerTile("t2.norl", 0, 0, 50, 0, 60, 10);
        // The view x 5..15 overlaps t0 and t1 but not t2 at 50..60, so two databases load
        // synchronously and none is released before the scope ends.
        cache.freeResult(cache.take(0, 5, 1, 15, 2));
        EXPECT_EQ(0, destroyed.load());
    }
    // Destroying the cache releases both loaded databases, and t2, never loaded, adds nothing.
    EXPECT_EQ(2, destroyed.load());
}

TEST(NorlVectorTileDb, BackgroundModeLoadsRealTileFiles) {
    // A two-level pyramid; views at level 1 end up drawn from level-1 tiles.
    std::vector<std::string> names = {"p0", "p1_00", "p1_10", "p1_01", "p1_11"};
    std::vector<std::string> paths;
    for (const std::string& n : names) paths.push_back(writeTile(n));
    NorlVectorTileDb cache(true);
    cache.registerTile(paths[0].c_str(), 0, 0, 0, 0, 100, 100);
    for (int i = 0; i < 4; ++i) {
        // i = 0..3 gives corners (0,0), (50,0), (0,50) and (50,50), matching p1_00, p1_10, p1_01
        // and p1_11, with the x digit first.
        double x = (i % 2) * 50, y = (i / 2) * 50;
        cache.registerTile(paths[1 + i].c_str(), 1, 0, x, y, x + 50, y + 50);
    }
    // Every tile overlapping the view is queued: the whole level 1 and its parent.
    NorlVectorTileDb::TakeResult* r = cache.take(1, 10, 10, 90, 90);
    ASSERT_NE(nullptr, r);
    ASSERT_EQ(5u, r->count);
    std::vector<const Handle*> handles;
    for (u32 i = 0; i < r->count; ++i) handles.push_back(handleAt(r, i));
    cache.freeResult(r);
    for (const Handle* h : handles) {
        ASSERT_TRUE(waitUntil([&] { return h->db.load() != nullptr; })) << h->path;
        std::string path = h->path;
        // The layer name inside each database matches the name part of its path, so each handle
        // loaded its own file.
        EXPECT_EQ(path, std::string(NORLDB_TEST_TMPDIR) + "/tile_" + layerName(h) + ".norl");
    }
    // All loaded: the level-1 tiles alone cover the view.
    r = cache.take(1, 10, 10, 90, 90);
    ASSERT_NE(nullptr, r);
    EXPECT_EQ(4u, r->count);
    for (u32 i = 0; i < r->count; ++i) EXPECT_EQ(1, r->boxes[i]->level);
    cache.freeResult(r);
    // shrink(0) unloads every tile, including the parent that was no longer in view.
    cache.shrink(0);
    for (const Handle* h : handles) EXPECT_EQ(nullptr, h->db.load());
}
