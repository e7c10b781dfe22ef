#include <norldb/NorlVectorTileDb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace ky {

namespace {

const int kLevelCount = 32;

// The cache's full handle. `path` points into `pathStorage`; the handle never
// moves, so the pointer stays good.
struct TileDbHandle_ext : NorlVectorTileDb::TileDataHandle {
    explicit TileDbHandle_ext(const char* p) : pathStorage(p ? p : "") {
        path = pathStorage.c_str();
        db.store(nullptr, std::memory_order_relaxed);
    }
    std::string pathStorage;
    // Written by every take that returns the tile; shrink keeps the lowest.
    u32 useStamp = 0;
};

TileDbHandle_ext* handleOf(TileBoxTake::TileBox const* box) {
    return static_cast<TileDbHandle_ext*>(static_cast<NorlVectorTileDb::TileDataHandle*>(box->userData));
}

} // namespace

class NorlVectorTileDb::Impl : public TileBoxTake::HandleTileAction {
public:
    Impl(NorlVectorTileDb* owner, bool threaded)
        : owner(owner), tileBoxTake(kLevelCount), threaded(threaded), running(threaded) {}

    ~Impl() override {
        stopLoader();
        for (const std::unique_ptr<TileDbHandle_ext>& h : registered) delete h->db.load(std::memory_order_acquire);
    }

    bool isTileLoaded(TileBoxTake::TileBox const* box) override {
        return handleOf(box)->db.load(std::memory_order_acquire) != nullptr;
    }

    void startLoader() {
        if (threaded) loaderThread = std::thread([this] { load_in_thread(); });
    }

    void stopLoader() {
        running.store(false, std::memory_order_release);
        if (loaderThread.joinable()) loaderThread.join();
    }

    void registerTile(const char* path, unsigned char level, double time, double minx, double miny, double maxx,
                      double maxy);
    TakeResult* take(unsigned level, double minx, double miny, double maxx, double maxy);
    void freeResult(TakeResult const* result);
    void shrink(unsigned keep);

private:
    void queueForLoader(TileDbHandle_ext* h);
    void loadNow(TileDbHandle_ext* h);
    int load_in_thread();

    std::vector<std::unique_ptr<TileDbHandle_ext>> registered;
    // Handles whose load completed and that were not evicted since. In
    // synchronous mode a failed load counts as completed.
    std::vector<TileDbHandle_ext*> loaded;
    // Waiting for the loader, lowest address first.
    std::set<TileDbHandle_ext*> pending;
    NorlVectorTileDb* owner;
    // Falls by one with every take that returns a result, so the most recently
    // returned tiles carry the lowest stamps and are the ones shrink keeps.
    u32 useStamp = 0xFFFFFFFEu;
    // Held from take to freeResult and during shrink. Always taken before
    // queueLock; the loader takes only queueLock, and never while it loads.
    std::mutex viewLock;
    std::mutex queueLock;
    TileBoxTake tileBoxTake;
    bool threaded;
    std::atomic<bool> running;
    std::thread loaderThread;
};

void NorlVectorTileDb::Impl::registerTile(const char* path, unsigned char level, double time, double minx, double miny,
                                          double maxx, double maxy) {
    if (level >= kLevelCount) {
        std::string message = "tile level " + std::to_string(level) + " has no level list, tile ignored: ";
        message += path ? path : "";
        warning(message.c_str());
        return;
    }
    registered.push_back(std::unique_ptr<TileDbHandle_ext>(new TileDbHandle_ext(path)));
    TileDbHandle_ext* h = registered.back().get();
    TileBoxTake::TileBox box{
        static_cast<u32>(registered.size() - 1), level, time, minx, miny, maxx, maxy, (maxx - minx) * (maxy - miny),
        static_cast<TileDataHandle*>(h)};
    tileBoxTake.registerTileBox(box);
}

NorlVectorTileDb::TakeResult* NorlVectorTileDb::Impl::take(unsigned level, double minx, double miny, double maxx,
                                                           double maxy) {
    // Both guards let go if the selection or a synchronous load throws, so the
    // view lock is never left held and no result block leaks.
    std::unique_lock<std::mutex> view(viewLock);
    auto freeBlock = [this](TakeResult* r) { tileBoxTake.freeResult(r); };
    std::unique_ptr<TakeResult, decltype(freeBlock)> result(tileBoxTake.take(level, minx, miny, maxx, maxy, this),
                                                            freeBlock);
    if (!result) return nullptr;
    for (u32 i = 0; i < result->count; ++i) {
        TileDbHandle_ext* h = handleOf(result->boxes[i]);
        if (!h->db.load(std::memory_order_acquire)) {
            if (threaded)
                queueForLoader(h);
            else
                loadNow(h);
        }
        h->useStamp = useStamp;
    }
    --useStamp;
    // The caller keeps the view lock until freeResult.
    view.release();
    return result.release();
}

void NorlVectorTileDb::Impl::queueForLoader(TileDbHandle_ext* h) {
    std::lock_guard<std::mutex> queue(queueLock);
    // Looked at again under the lock: the loader may have finished meanwhile.
    if (h->db.load(std::memory_order_acquire)) return;
    if (!pending.insert(h).second) std::printf("tile already loading %s\n", h->path);
}

void NorlVectorTileDb::Impl::loadNow(TileDbHandle_ext* h) {
    // Reserved first, so that the append after a successful load cannot fail.
    loaded.reserve(loaded.size() + 1);
    h->db.store(owner->loadTileDataInternal(h), std::memory_order_release);
    // A failed load is recorded too; the tile is tried again when next taken.
    loaded.push_back(h);
}

void NorlVectorTileDb::Impl::freeResult(TakeResult const* result) {
    tileBoxTake.freeResult(result);
    if (result) viewLock.unlock();
}

void NorlVectorTileDb::Impl::shrink(unsigned keep) {
    std::lock_guard<std::mutex> view(viewLock);
    std::lock_guard<std::mutex> queue(queueLock);
    // Stable, so that equal stamps keep the order in which the tiles loaded.
    std::stable_sort(loaded.begin(), loaded.end(),
                     [](const TileDbHandle_ext* a, const TileDbHandle_ext* b) { return a->useStamp < b->useStamp; });
    while (loaded.size() > keep) {
        TileDbHandle_ext* h = loaded.back();
        delete h->db.exchange(nullptr, std::memory_order_acq_rel);
        loaded.pop_back();
    }
}

int NorlVectorTileDb::Impl::load_in_thread() {
    // The pending tiles are visited in turn, so a tile that keeps failing
    // neither starves the others nor keeps the loader spinning: after a failed
    // load the loader waits one idle poll before the next attempt.
    TileDbHandle_ext* last = nullptr;
    while (running.load(std::memory_order_acquire)) {
        TileDbHandle_ext* h = nullptr;
        {
            std::lock_guard<std::mutex> queue(queueLock);
            if (!pending.empty()) {
                auto next = last ? pending.upper_bound(last) : pending.begin();
                h = next != pending.end() ? *next : *pending.begin();
            }
        }
        if (!h) {
            last = nullptr;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        last = h;
        std::printf("threading load>>");
        NorlVectorDb* db = owner->loadTileDataInternal(h);
        // A failed tile stays pending and is tried again in a later cycle.
        if (!db) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        std::lock_guard<std::mutex> queue(queueLock);
        h->db.store(db, std::memory_order_release);
        pending.erase(h);
        loaded.push_back(h);
    }
    return 0;
}

NorlVectorTileDb::NorlVectorTileDb(bool threaded) : m_impl(new Impl(this, threaded)) {
    try {
        m_impl->startLoader();
    } catch (...) {
        delete m_impl;
        throw;
    }
}

NorlVectorTileDb::~NorlVectorTileDb() {
    stopLoading();
    delete m_impl;
}

void NorlVectorTileDb::registerTile(const char* path, unsigned char level, double time, double minx, double miny,
                                    double maxx, double maxy) {
    m_impl->registerTile(path, level, time, minx, miny, maxx, maxy);
}

NorlVectorTileDb::TakeResult* NorlVectorTileDb::take(unsigned level, double minx, double miny, double maxx,
                                                     double maxy) {
    return m_impl->take(level, minx, miny, maxx, maxy);
}

void NorlVectorTileDb::freeResult(TakeResult const* result) { m_impl->freeResult(result); }

void NorlVectorTileDb::shrink(unsigned keep) { m_impl->shrink(keep); }

NorlVectorDb* NorlVectorTileDb::loadTileDataInternal(TileDataHandle* handle) {
    NorlVectorDb* db = NorlVectorDb::load(handle->path);
    if (!db) std::printf("Can't load tile db %s\n", handle->path);
    return db;
}

void NorlVectorTileDb::stopLoading() { m_impl->stopLoader(); }

} // namespace ky
