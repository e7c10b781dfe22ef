// A tile pyramid served from a NorlVectorTileDb in background mode.
//
// Writes levels 0 to 2 of a small pyramid over the box (0,0)-(100,100), one
// image file per tile, registers them, and takes a few views at several
// levels. While a tile is still loading, the loaded coarser tiles stand in for
// it; a second take of the same view then shows the finer tiles loaded.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <norldb/norldb.h>

namespace {

std::string writeTile(const std::string& dir, int level, int col, int row, double minx, double miny, double size) {
    char name[64];
    std::snprintf(name, sizeof name, "tile_%d_%d_%d", level, col, row);
    ky::NorlVectorDbBuild builder;
    builder.setGeometryType(ky::gtPoint, ky::cfF64);
    builder.createLayerBegin(name);
    // One point at the tile's centre stands for its content.
    ky::point2_t centre = ky::point2_t::make(minx + size / 2, miny + size / 2);
    builder.addFeatureBegin();
    builder.setGeometry(&centre, 1, ky::ginPoint2);
    builder.addFeatureEnd();
    std::string path = dir + "/" + name + ".norldb";
    builder.save(path.c_str());
    return path;
}

void show(ky::NorlVectorTileDb& cache, unsigned level, double minx, double miny, double maxx, double maxy) {
    ky::NorlVectorTileDb::TakeResult* r = cache.take(level, minx, miny, maxx, maxy);
    std::printf("view (%g,%g)-(%g,%g) at level %u: %u tiles\n", minx, miny, maxx, maxy, level, r ? r->count : 0);
    for (ky::u32 i = 0; r && i < r->count; ++i) {
        const ky::TileBoxTake::TileBox* box = r->boxes[i];
        auto* handle = static_cast<ky::NorlVectorTileDb::TileDataHandle*>(box->userData);
        ky::NorlVectorDb* db = handle->db.load();
        std::printf("  level %u  (%5.1f,%5.1f)-(%5.1f,%5.1f)  %s\n", box->level, box->minx, box->miny, box->maxx,
                    box->maxy, db ? db->getLayer(0)->name() : "(loading)");
    }
    cache.freeResult(r);
}

} // namespace

int main() {
    char dirTemplate[] = "/tmp/norldb-pyramid-XXXXXX";
    const char* dir = mkdtemp(dirTemplate);
    if (!dir) return 1;

    std::vector<std::string> paths;
    {
        ky::NorlVectorTileDb cache(true);
        for (int level = 0; level <= 2; ++level) {
            const int n = 1 << level;
            const double size = 100.0 / n;
            for (int col = 0; col < n; ++col) {
                for (int row = 0; row < n; ++row) {
                    const double minx = col * size, miny = row * size;
                    paths.push_back(writeTile(dir, level, col, row, minx, miny, size));
                    cache.registerTile(paths.back().c_str(), static_cast<unsigned char>(level), 0.0, minx, miny,
                                       minx + size, miny + size);
                }
            }
        }
        std::printf("registered %zu tiles in %s\n", paths.size(), dir);

        const struct {
            unsigned level;
            double minx, miny, maxx, maxy;
        } views[] = {{0, 10, 10, 90, 90}, {1, 10, 10, 40, 40}, {2, 55, 55, 95, 70}};
        for (const auto& v : views) {
            show(cache, v.level, v.minx, v.miny, v.maxx, v.maxy);
            // Give the loader a moment, then look again.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            std::printf("\n");
            show(cache, v.level, v.minx, v.miny, v.maxx, v.maxy);
            std::printf("\n");
        }
        cache.shrink(4);
        std::printf("shrunk to the 4 most recently used tiles\n");
        show(cache, 2, 55, 55, 95, 70);
    } // the cache stops its loader and unloads every tile here

    for (const std::string& p : paths) std::remove(p.c_str());
    rmdir(dir);
    return 0;
}
