// The tile cache under load: two view threads take, read and free results and
// shrink the cache while the loader thread loads tiles (some slowly, some
// failing once), and the cache is destroyed both when everything has settled
// and while loads are still queued and in progress. Run under
// ThreadSanitizer too.
//
// Iteration counts and view sequences are fixed (seeded generators) and every
// wait is bounded, so the test takes a bounded time; what it checks is
// decided only at points where the threads have been joined and the loader
// has nothing left to do, so the outcome does not depend on timing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <norldb/norldb.h>

using namespace ky;

namespace {

typedef std::vector<std::uint8_t> Bytes;
typedef NorlVectorTileDb::TileDataHandle Handle;

// A four-level pyramid over 0..256: 1 + 4 + 16 + 64 tiles, ids in that order.
const int kLevels = 4;
const double kWorld = 256.0;
const int kViewThreads = 2;
const int kTakesPerThread = 150;
const int kRounds = 4;

int tileCount() {
    int n = 0;
    for (int l = 0; l < kLevels; ++l) n += 1 << (2 * l);
    return n;
}

// One small image per tile: a point layer named after the tile, whose one
// feature carries the tile id.
std::vector<Bytes> tileImages() {
    std::vector<Bytes> images;
    for (int id = 0; id < tileCount(); ++id) {
        NorlVectorDbBuild build;
        build.setGeometryType(gtPoint, cfF64);
        NorlVectorDbLayerBuild* layer = build.createLayerBegin(("t" + std::to_string(id)).c_str());
        layer->addField("id", ftU32);
        layer->addFeatureBegin();
        layer->setField(0, id);
        point2_t p = point2_t::make(id, -id);
        layer->setGeometry(&p, 1, ginPoint2);
        layer->addFeatureEnd();
        Bytes image(build.byteLength());
        build.postToBuffer(image.data(), image.size());
        images.push_back(image);
    }
    return images;
}

int tileIdOf(const Handle* h) {
    return std::atoi(h->path + 5); // "tile:<id>"
}

struct Counters {
    std::atomic<int> created{0};
    std::atomic<int> destroyed{0};
    std::atomic<int> faults{0};
    std::mutex lock;
    std::string firstFault;

    void fault(const std::string& what) {
        if (faults++ == 0) {
            std::lock_guard<std::mutex> guard(lock);
            firstFault = what;
        }
    }
};

void releaseCounted(void* data, std::uint64_t, void* user) {
    std::free(data);
    ++static_cast<Counters*>(user)->destroyed;
}

// Loads tiles from memory. Every seventh tile fails its first load; every
// fifth takes a little longer, so takes, shrinks and destruction meet loads
// in progress.
class StressTileDb : public NorlVectorTileDb {
public:
    StressTileDb(bool threaded, const std::vector<Bytes>& images, Counters& counters)
        : NorlVectorTileDb(threaded), m_images(images), m_counters(counters), m_attempts(images.size(), 0) {}

    ~StressTileDb() override { stopLoading(); }

protected:
    NorlVectorDb* loadTileDataInternal(TileDataHandle* handle) override {
        const int id = tileIdOf(handle);
        {
            std::lock_guard<std::mutex> guard(m_lock);
            if (id % 7 == 3 && m_attempts[id]++ == 0) return nullptr;
        }
        if (id % 5 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
        const Bytes& image = m_images[id];
        void* copy = std::malloc(image.size());
        std::memcpy(copy, image.data(), image.size());
        NorlVectorDb* db = NorlVectorDb::load(copy, image.size(), releaseCounted, &m_counters);
        if (db) ++m_counters.created;
        return db;
    }

private:
    const std::vector<Bytes>& m_images;
    Counters& m_counters;
    std::mutex m_lock;
    std::vector<int> m_attempts;
};

void registerPyramid(NorlVectorTileDb& cache) {
    int id = 0;
    for (int l = 0; l < kLevels; ++l) {
        const int n = 1 << l;
        const double size = kWorld / n;
        for (int i = 0; i < n * n; ++i, ++id) {
            const double x = (i % n) * size, y = (i / n) * size;
            cache.registerTile(("tile:" + std::to_string(id)).c_str(), static_cast<unsigned char>(l), 0, x, y, x + size,
                               y + size);
        }
    }
}

// What a loaded tile must hold: its own layer and id.
bool holdsItsTile(const Handle* h, NorlVectorDb* db) {
    const int id = tileIdOf(h);
    if (db->getLayerCount() != 1) return false;
    NorlVectorDbLayer* layer = db->getLayer(0);
    NorlVectorDbFeature* f = layer->tryGetFeatureAt(0);
    return std::string(layer->name()) == "t" + std::to_string(id) && f && f->getFieldAsInt(0) == id;
}

// One view thread: seeded views at every level, each result checked and read
// while held, and a shrink every tenth take.
void viewThread(NorlVectorTileDb& cache, Counters& counters, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> at(0.0, kWorld), extent(0.5, kWorld / 2);
    for (int i = 0; i < kTakesPerThread; ++i) {
        const unsigned level = rng() % kLevels;
        const double x = at(rng), y = at(rng), w = extent(rng), h = extent(rng);
        NorlVectorTileDb::TakeResult* r = cache.take(level, x, y, x + w, y + h);
        if (r) {
            for (u32 k = 0; k < r->count; ++k) {
                const TileBoxTake::TileBox* b = r->boxes[k];
                if (!(x < b->maxx && x + w > b->minx && y < b->maxy && y + h > b->miny) || b->level > level)
                    counters.fault("a result box outside the view or finer than asked");
                const Handle* handle = static_cast<const Handle*>(b->userData);
                // The loader may set the database meanwhile, but nothing may
                // unload it while the result is held.
                if (NorlVectorDb* db = handle->db.load()) {
                    if (!holdsItsTile(handle, db))
                        counters.fault(std::string("tile holds the wrong data: ") + handle->path);
                }
            }
        }
        cache.freeResult(r);
        if (i % 10 == static_cast<int>(seed % 10)) cache.shrink(rng() % 12);
    }
}

// Polls until `done` holds, for at most about twenty seconds.
template <class Done>
bool waitUntil(Done done) {
    for (int i = 0; i < 2000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

// Takes the whole world at every level until every tile is loaded; returns
// the handles by tile id (empty when the bound ran out).
std::map<int, const Handle*> loadEverything(NorlVectorTileDb& cache) {
    std::map<int, const Handle*> handles;
    auto allLoaded = [&] {
        for (unsigned l = 0; l < kLevels; ++l) {
            NorlVectorTileDb::TakeResult* r = cache.take(l, 0, 0, kWorld, kWorld);
            for (u32 k = 0; r && k < r->count; ++k) {
                const Handle* h = static_cast<const Handle*>(r->boxes[k]->userData);
                handles[tileIdOf(h)] = h;
            }
            cache.freeResult(r);
        }
        if (static_cast<int>(handles.size()) != tileCount()) return false;
        for (const auto& h : handles)
            if (!h.second->db.load()) return false;
        return true;
    };
    if (!waitUntil(allLoaded)) handles.clear();
    return handles;
}

} // namespace

TEST(NorlVectorTileDbStress, TakesShrinksAndDestructionRaceTheLoader) {
    const std::vector<Bytes> images = tileImages();
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Rounds 0 to 2 load in the background, round 3 inside take.
        const bool threaded = round < 3;
        const bool settle = round % 2 == 0;
        Counters counters;
        // The loader announces every load on standard output.
        testing::internal::CaptureStdout();
        {
            StressTileDb cache(threaded, images, counters);
            registerPyramid(cache);
            std::vector<std::thread> views;
            for (int t = 0; t < kViewThreads; ++t)
                views.emplace_back(viewThread, std::ref(cache), std::ref(counters),
                                   static_cast<unsigned>(round * 100 + t));
            for (std::thread& t : views) t.join();

            if (settle) {
                // Everything loaded, each tile once and with its own data;
                // then nothing left after shrinking to zero.
                const std::map<int, const Handle*> handles = loadEverything(cache);
                ASSERT_EQ(static_cast<int>(handles.size()), tileCount());
                for (const auto& h : handles) EXPECT_TRUE(holdsItsTile(h.second, h.second->db.load())) << h.first;
                EXPECT_EQ(counters.created.load() - counters.destroyed.load(), tileCount());
                cache.shrink(0);
                for (const auto& h : handles) EXPECT_EQ(nullptr, h.second->db.load()) << h.first;
                EXPECT_EQ(counters.created.load(), counters.destroyed.load());
            } else {
                // Queue the finest level and destroy the cache while those
                // loads are pending or running.
                cache.freeResult(cache.take(kLevels - 1, 0, 0, kWorld, kWorld));
            }
        }
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(counters.faults.load(), 0) << counters.firstFault;
        // Whether any load finished before an unsettled round ended depends on
        // timing; a settled round loaded every tile.
        if (settle) {
            EXPECT_GT(counters.created.load(), 0);
        }
        // Every database the cache ever held was released exactly once.
        EXPECT_EQ(counters.created.load(), counters.destroyed.load());
    }
}
