// Loads a tile pyramid through the C++ tile cache and lists what a view of
// one level reaches: the pyramid test checks that every feature of the
// source is there.
//
//     tile_reach TILES_DIR LEVEL MINX MINY MAXX MAXY
//
// Registers every tile of TILES_DIR/tiles.txt with a synchronous
// NorlVectorTileDb, takes the view at LEVEL and prints, for every tile of that
// level in the result, "tile PATH" and then "LAYER VALUE" per feature, VALUE
// being the feature's first field as a number. Exit status 1 when the list
// cannot be read or a tile of the view does not load.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <norldb/norldb.h>

int main(int argc, char** argv) {
    if (argc != 7) {
        std::fprintf(stderr, "usage: %s TILES_DIR LEVEL MINX MINY MAXX MAXY\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    const unsigned level = static_cast<unsigned>(std::atoi(argv[2]));
    const double minx = std::atof(argv[3]), miny = std::atof(argv[4]);
    const double maxx = std::atof(argv[5]), maxy = std::atof(argv[6]);

    ky::NorlVectorTileDb cache(false);
    std::ifstream list(dir + "/tiles.txt");
    if (!list) {
        std::fprintf(stderr, "cannot read %s/tiles.txt\n", dir.c_str());
        return 1;
    }
    std::string line;
    while (std::getline(list, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        unsigned tileLevel;
        double time, x0, y0, x1, y1;
        std::string path;
        if (!(fields >> tileLevel >> time >> x0 >> y0 >> x1 >> y1 >> path) || tileLevel > 31) {
            std::fprintf(stderr, "malformed line: %s\n", line.c_str());
            return 1;
        }
        const std::string full = dir + "/" + path;
        cache.registerTile(full.c_str(), static_cast<unsigned char>(tileLevel), time, x0, y0, x1, y1);
    }

    ky::NorlVectorTileDb::TakeResult* r = cache.take(level, minx, miny, maxx, maxy);
    int status = 0;
    for (ky::u32 i = 0; r && i < r->count; ++i) {
        const ky::TileBoxTake::TileBox* box = r->boxes[i];
        if (box->level != level) continue;
        auto* handle = static_cast<ky::NorlVectorTileDb::TileDataHandle*>(box->userData);
        ky::NorlVectorDb* db = handle->db.load();
        if (!db) {
            std::fprintf(stderr, "tile not loaded: %s\n", handle->path);
            status = 1;
            continue;
        }
        std::printf("tile %s\n", handle->path);
        for (ky::u32 l = 0; l < db->getLayerCount(); ++l) {
            ky::NorlVectorDbLayer* layer = db->getLayer(l);
            if (layer->getFieldCount() == 0) continue;
            layer->rewind();
            while (layer->next()) std::printf("%s %.17g\n", layer->name(), layer->getFieldAsFloat(0));
            layer->rewind();
        }
    }
    cache.freeResult(r);
    return status;
}
