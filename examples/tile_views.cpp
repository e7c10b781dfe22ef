// Serving map views from a tile pyramid with NorlVectorTileDb in background
// mode.
//
//     norldb_tile_views TILES_DIR
//
// Reads the list TILES_DIR/tiles.txt that `norldb tiles` (norldb4py.tiles) writes beside
// the tiles ("level time minx miny maxx maxy path" per line, paths relative to
// the list), registers every tile and moves a view from the whole world into
// Europe and over to East Asia. Each view is taken at once: tiles that are
// still loading come back without a database, and loaded coarser tiles come
// back with them to stand in. The example waits for the loader thread, takes
// the view again and counts, per tile, the features whose geometry reaches
// into the view. Between views the cache is shrunk, so tiles not used lately
// are unloaded and load again when a view needs them.
//
// The cache prints "threading load>>" for every tile its loader loads.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <norldb/norldb.h>

namespace {

typedef ky::NorlVectorTileDb::TileDataHandle Handle;

struct View {
    const char* name;
    unsigned level;
    double minx, miny, maxx, maxy;
};

// Registers the tiles of the list; returns how many, or -1 when the list
// cannot be read.
int registerTiles(ky::NorlVectorTileDb& cache, const std::string& dir) {
    std::ifstream list(dir + "/tiles.txt");
    if (!list) return -1;
    int count = 0;
    std::string line;
    while (std::getline(list, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        unsigned level;
        double time, minx, miny, maxx, maxy;
        std::string path;
        if (!(fields >> level >> time >> minx >> miny >> maxx >> maxy >> path) || level > 31) {
            std::printf("skipping a malformed line of tiles.txt: %s\n", line.c_str());
            continue;
        }
        const std::string full = dir + "/" + path;
        cache.registerTile(full.c_str(), static_cast<unsigned char>(level), time, minx, miny, maxx, maxy);
        ++count;
    }
    return count;
}

// Features of one layer whose geometry reaches into the view: the point lies
// in it, or the bounds of the line or polygon overlap it.
ky::u32 featuresInView(ky::NorlVectorDbLayer* layer, const ky::aabbox_t& view) {
    ky::GeometryUtils g;
    ky::u32 inView = 0;
    layer->rewind();
    while (layer->next()) {
        layer->fetchGeometry(&g);
        if (layer->getGeometryType() == ky::gtPoint) {
            if (view.contains(g.point)) ++inView;
        } else if (g.get_point_count() > 0) {
            g.udpate_bounding_box();
            if (view.intersects(ky::aabbox_t::make(g.minx, g.miny, g.maxx, g.maxy))) ++inView;
        }
    }
    layer->rewind();
    return inView;
}

// The tile's path from its level folder on: ".../3/4_6.norldb" shows as "3/4_6.norldb".
std::string shortPath(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return path;
    const size_t folder = path.rfind('/', slash - 1);
    return folder == std::string::npos ? path : path.substr(folder + 1);
}

void show(ky::NorlVectorTileDb& cache, const View& v, std::set<Handle*>& seen) {
    std::printf("== %s at level %u: view (%g, %g) - (%g, %g)\n", v.name, v.level, v.minx, v.miny, v.maxx, v.maxy);
    const auto start = std::chrono::steady_clock::now();

    // First take: what is in memory now, and which tiles were queued.
    std::vector<Handle*> waiting;
    ky::NorlVectorTileDb::TakeResult* r = cache.take(v.level, v.minx, v.miny, v.maxx, v.maxy);
    if (!r) {
        std::printf("no tile covers this view\n\n");
        return;
    }
    unsigned loaded = 0;
    unsigned standIns = 0;
    for (ky::u32 i = 0; i < r->count; ++i) {
        Handle* h = static_cast<Handle*>(r->boxes[i]->userData);
        seen.insert(h);
        if (h->db.load()) {
            ++loaded;
            if (r->boxes[i]->level < v.level) ++standIns;
        } else {
            waiting.push_back(h);
        }
    }
    std::printf("first take: %u %s, %u loaded (%u of them coarser stand-ins), %zu queued for the loader\n", r->count,
                r->count == 1 ? "tile" : "tiles", loaded, standIns, waiting.size());
    cache.freeResult(r);

    // Wait for the loader thread: the handles live as long as the cache, and
    // their database pointer is published atomically. A tile whose file
    // cannot be loaded stays queued (the loader keeps trying), so give up
    // waiting after two seconds.
    const auto deadline = start + std::chrono::seconds(2);
    unsigned missing = 0;
    for (Handle* h : waiting) {
        while (!h->db.load() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        missing += h->db.load() == nullptr;
    }
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!waiting.empty()) std::printf("\n");

    r = cache.take(v.level, v.minx, v.miny, v.maxx, v.maxy);
    const unsigned count = r ? r->count : 0;
    if (missing)
        std::printf("%u of the queued tiles still not loaded after %.1f ms; the view takes %u %s\n", missing, ms, count,
                    count == 1 ? "tile" : "tiles");
    else
        std::printf("complete after %.1f ms: %u %s\n", ms, count, count == 1 ? "tile" : "tiles");
    const ky::aabbox_t view = ky::aabbox_t::make(v.minx, v.miny, v.maxx, v.maxy);
    for (ky::u32 i = 0; r && i < r->count; ++i) {
        const ky::TileBoxTake::TileBox* box = r->boxes[i];
        Handle* h = static_cast<Handle*>(box->userData);
        ky::NorlVectorDb* db = h->db.load();
        std::printf("  level %u %-14s", box->level, shortPath(h->path).c_str());
        for (ky::u32 l = 0; db && l < db->getLayerCount(); ++l) {
            ky::NorlVectorDbLayer* layer = db->getLayer(l);
            std::printf("  %s %u of %u", layer->name(), featuresInView(layer, view), layer->getFeatureCount());
        }
        std::printf("%s\n", db ? "" : "  (not loaded)");
    }
    cache.freeResult(r);
    std::printf("\n");
}

unsigned loadedCount(const std::set<Handle*>& seen) {
    unsigned n = 0;
    for (Handle* h : seen) n += h->db.load() != nullptr;
    return n;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s TILES_DIR   (a folder written by norldb tiles)\n", argv[0]);
        return 2;
    }
    ky::NorlVectorTileDb cache(true);
    const int registered = registerTiles(cache, argv[1]);
    if (registered < 0) {
        std::fprintf(stderr, "cannot read %s/tiles.txt\n", argv[1]);
        return 1;
    }
    std::printf("registered %d tiles from %s/tiles.txt\n\n", registered, argv[1]);

    const View views[] = {
        {"the world", 0, -180, -90, 180, 90}, {"Europe", 1, -25, 34, 45, 72},
        {"Europe", 2, -25, 34, 45, 72},       {"western Europe", 3, -10, 40, 20, 58},
        {"East Asia", 3, 100, 20, 145, 50},   {"western Europe again", 3, -10, 40, 20, 58},
    };
    std::set<Handle*> seen;
    const unsigned keep = 6;
    for (const View& v : views) {
        show(cache, v, seen);
        cache.shrink(keep);
        std::printf("shrink(%u): %u tiles stay loaded\n\n", keep, loadedCount(seen));
    }
    return 0; // the cache stops its loader and unloads every tile
}
