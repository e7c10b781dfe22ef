// Writes the seed corpus of every fuzz target into <out>/<target>/:
//   load_and_read    images of every kind the builder posts, and truncations
//                    of each at a few telling lengths;
//   geometry_ingest  WKT texts and WKB byte strings of every geometry kind,
//                    after the byte that selects the form;
//   tile_take        tile pyramids, overlapping and odd boxes, and the views
//                    taken of them, in the format TileTakeCheck.h reads;
//   build_orders     choice strings for BuildOrderCheck.h: runs of features,
//                    late fields, truncates and features ended twice.
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include "SampleImages.h"
#include "TileTakeCheck.h"

namespace {

typedef std::vector<std::uint8_t> Bytes;

int written = 0;

bool writeFile(const std::string& path, const Bytes& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
        std::perror(path.c_str());
        return false;
    }
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    if (ok) ++written;
    return std::fclose(f) == 0 && ok;
}

bool makeDir(const std::string& path) { return ::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST; }

// ---- load_and_read

bool imageSeeds(const std::string& dir) {
    bool ok = true;
    for (const samples::Sample& s : samples::all()) {
        const Bytes image = samples::post(s);
        if (image.empty()) {
            std::fprintf(stderr, "sample %s did not post\n", s.name.c_str());
            return false;
        }
        ok = writeFile(dir + "/" + s.name + ".norl", image) && ok;
        // Inside the image header, the first layer header, the field
        // definitions, the middle, and one byte short.
        for (size_t cut : {size_t(19), size_t(100), size_t(200), image.size() / 2, image.size() - 1}) {
            if (cut >= image.size()) continue;
            ok = writeFile(dir + "/" + s.name + ".cut" + std::to_string(cut),
                           Bytes(image.begin(), image.begin() + cut)) &&
                 ok;
        }
    }
    return ok;
}

// ---- geometry_ingest

// Encodes WKB in either byte order.
class Wkb {
public:
    explicit Wkb(bool bigEndian = false) : m_big(bigEndian) { bytes.push_back(bigEndian ? 0 : 1); }
    Wkb& u32(std::uint32_t v) { return put(&v, 4); }
    Wkb& dbl(double v) { return put(&v, 8); }
    Wkb& header(std::uint32_t type) {
        if (bytes.size() > 1) bytes.push_back(m_big ? 0 : 1);
        return u32(type);
    }
    Wkb& points(std::initializer_list<double> xy) {
        u32(static_cast<std::uint32_t>(xy.size() / 2));
        for (double v : xy) dbl(v);
        return *this;
    }
    Bytes bytes;

private:
    Wkb& put(const void* v, size_t n) {
        const std::uint8_t* b = static_cast<const std::uint8_t*>(v);
        for (size_t i = 0; i < n; ++i) bytes.push_back(m_big ? b[n - 1 - i] : b[i]);
        return *this;
    }
    bool m_big;
};

bool geometrySeeds(const std::string& dir) {
    const char* wkt[] = {
        "POINT(1 2)",
        "POINT(-1000 -500)",
        "POINT(1000 500)",
        "POINT(1e308 -1e-308)",
        "POINT EMPTY",
        "POINT Z(1 2 3)",
        "POINTM(1 2 3)",
        "MULTIPOINT(1 2,3 4)",
        "LINESTRING(0 0,10 10,20 5)",
        "LINESTRING(-2000 0,2000 0)",
        "LINESTRING Z(0 0 0,1 1 1)",
        "MULTILINESTRING((1 2,3 4),(-5 -6,7 8,9.5 10.25))",
        "POLYGON((0 0,10 0,10 10,0 10,0 0))",
        "POLYGON((-20 -20,20 -20,20 20,-20 20,-20 -20),(-1 -1,1 -1,1 1,-1 -1),(5 5,6 5,6 6,5 5))",
        "MULTIPOLYGON(((0 0,10 0,10 10,0 0)),((30 30,40 30,40 40,30 30),(31 31,32 31,32 32,31 31)))",
        "GEOMETRYCOLLECTION(POINT(1 1),LINESTRING(0 0,1 1))",
        "GEOMETRYCOLLECTION(LINESTRING(0 0,1 1),LINESTRING(2 2,3 3))",
        "GEOMETRYCOLLECTION(POLYGON((0 0,1 0,1 1,0 0)))",
        "SRID=4326;POINT(1 2)",
        "linestring(1.5e2 -2.25E1, .5 -.5)",
    };
    bool ok = true;
    int i = 0;
    for (const char* text : wkt) {
        Bytes b = {0};
        b.insert(b.end(), text, text + std::strlen(text));
        ok = writeFile(dir + "/wkt" + std::to_string(i++), b) && ok;
    }
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<Bytes> wkb;
    wkb.push_back(Wkb().u32(1).dbl(1).dbl(2).bytes);
    wkb.push_back(Wkb(true).u32(1).dbl(-3.5).dbl(4.25).bytes);
    wkb.push_back(Wkb().u32(1).dbl(nan).dbl(inf).bytes);
    wkb.push_back(Wkb().u32(1001).dbl(1).dbl(2).dbl(3).bytes);
    wkb.push_back(Wkb().u32(2).points({0, 0, 10, 10, 20, 5}).bytes);
    wkb.push_back(Wkb(true).u32(2).points({-5, -5, 5, 5}).bytes);
    wkb.push_back(Wkb().u32(2).points({}).bytes);
    {
        Wkb w;
        w.u32(3).u32(2).points({0, 0, 10, 0, 10, 10, 0, 0}).points({1, 1, 2, 1, 2, 2, 1, 1});
        wkb.push_back(w.bytes);
    }
    {
        Wkb w;
        w.u32(5).u32(2);
        w.header(2).points({1, 2, 3, 4});
        w.header(2).points({-1, -2, -3, -4, 0, 0});
        wkb.push_back(w.bytes);
    }
    {
        Wkb w;
        w.u32(6).u32(2);
        w.header(3).u32(1).points({0, 0, 4, 0, 4, 4, 0, 0});
        w.header(3).u32(2).points({10, 10, 20, 10, 20, 20, 10, 10}).points({11, 11, 12, 11, 12, 12, 11, 11});
        wkb.push_back(w.bytes);
    }
    {
        Wkb w;
        w.u32(7).u32(2);
        w.header(1).dbl(1).dbl(1);
        w.header(2).points({0, 0, 1, 1});
        wkb.push_back(w.bytes);
    }
    for (const Bytes& b : wkb) {
        Bytes seed = {1};
        seed.insert(seed.end(), b.begin(), b.end());
        ok = writeFile(dir + "/wkb" + std::to_string(i++), seed) && ok;
    }
    // Vertex arrays: a part count, a vertex count per part, the doubles.
    const std::vector<std::pair<Bytes, std::vector<double>>> parts = {
        {{1, 3}, {0, 0, 10, 10, 20, 5}},
        {{2, 4, 4}, {0, 0, 10, 0, 10, 10, 0, 0, 1, 1, 2, 1, 2, 2, 1, 1}},
        {{3, 2, 0, 2}, {-5, -5, 5, 5, 1, 2, 3, nan}},
    };
    for (const auto& p : parts) {
        Bytes seed = {2};
        seed.insert(seed.end(), p.first.begin(), p.first.end());
        const unsigned char* d = reinterpret_cast<const unsigned char*>(p.second.data());
        seed.insert(seed.end(), d, d + p.second.size() * sizeof(double));
        ok = writeFile(dir + "/parts" + std::to_string(i++), seed) && ok;
    }
    return ok;
}

// ---- tile_take

bool tileSeeds(const std::string& dir) {
    using tiletakecheck::Writer;
    std::vector<Writer> seeds;

    // A three-level pyramid over 0..64, every tile loaded, then some not.
    {
        Writer w;
        w.levels(32).tile(0, 0, 0, 0, 64, 64, true);
        for (int l = 1; l <= 2; ++l) {
            const int n = 1 << l;
            const double size = 64.0 / n;
            for (int i = 0; i < n * n; ++i)
                w.tile(l, 0, (i % n) * size, (i / n) * size, (i % n + 1) * size, (i / n + 1) * size, l == 1 || i % 3);
        }
        w.take(2, 5, 5, 60, 60).take(1, 10, 10, 20, 20).take(0, 1, 1, 2, 2).take(2, 0, 0, 64, 64, false);
        w.toggle(0).toggle(3).take(2, 16, 16, 48, 48).take(2, 32, 32, 32, 40);
        seeds.push_back(w);
    }
    // Equal extents of different ages; a small tile inside a large one.
    {
        Writer w;
        w.levels(4).tile(1, 2, 0, 0, 10, 10, true).tile(1, 1, 0, 0, 10, 10, true);
        w.tile(1, 0, 2, 2, 4, 4, true).tile(1, 0, 0, 0, 100, 100, true);
        w.take(1, 1, 1, 9, 9).take(1, 3, 3, 50, 50).take(1, 2.5, 2.5, 3.5, 3.5);
        w.toggle(0).take(1, 1, 1, 9, 9);
        seeds.push_back(w);
    }
    // Fractions, tiles sharing edges, a tile registered after the first take.
    {
        Writer w;
        w.levels(2).tile(0, 0, -1.5, -1.5, 0.125, 0.125, true).tile(0, 0, 0.125, -1.5, 1.75, 0.125, false);
        w.take(0, -1, -1, 1, 0).tile(0, 5, -1.5, -1.5, 1.75, 0.125, true).take(0, -1, -1, 1, 0);
        seeds.push_back(w);
    }
    // Zero-width tiles and views, an unordered view, out-of-range levels.
    {
        Writer w;
        w.levels(33).tile(0, 0, 0, 0, 0, 10, true).tile(0, 0, 0, 0, 10, 10, true).tile(40, 0, 0, 0, 5, 5, true);
        w.take(0, 5, 1, 5, 9).take(0, 9, 9, 1, 1).take(32, 1, 1, 2, 2).take(200, 1, 1, 2, 2);
        seeds.push_back(w);
    }
    // Coordinates near and beyond the polygon range, NaN and infinity.
    {
        Writer w;
        const double nan = std::numeric_limits<double>::quiet_NaN();
        const double inf = std::numeric_limits<double>::infinity();
        w.levels(3).tile(0, 0, 0, 0, 1e15, 1e15, true).tile(1, 0, 1e15, 0, 2e16, 10, true);
        w.tile(1, nan, 0, 0, 10, 10, true).tile(2, 0, -inf, 0, 10, 10, true).tile(2, 0, 0, 0, nan, 10, false);
        w.take(0, 1, 1, 2e14, 2e14).take(1, 1e15, 1, 3e16, 2).take(2, 1, 1, 2, 2).take(2, nan, 0, 1, 1);
        seeds.push_back(w);
    }
    bool ok = true;
    for (size_t i = 0; i < seeds.size(); ++i) ok = writeFile(dir + "/tiles" + std::to_string(i), seeds[i].bytes) && ok;
    return ok;
}

// ---- build_orders

bool orderSeeds(const std::string& dir) {
    // Each byte is one choice; BuildOrderCheck.h reads them in its own order
    // (field count and types, an early truncate, the number of operations,
    // then per operation what it is and its values).
    const std::vector<std::vector<std::uint8_t>> seeds = {
        {3, 0, 5, 6, 1, 30, 5, 2, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
        {2, 5, 6, 1, 0, 20, 0, 3, 1, 5, 9, 1, 7, 2, 1, 0, 40, 3, 1, 1, 1, 0, 6},
        {1, 6, 0, 12, 4, 7, 7, 7, 0, 0, 1, 0, 2, 5, 5, 5, 5, 5, 5},
    };
    bool ok = true;
    for (size_t i = 0; i < seeds.size(); ++i) ok = writeFile(dir + "/orders" + std::to_string(i), seeds[i]) && ok;
    return ok;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT-DIRECTORY\n", argv[0]);
        return 2;
    }
    const std::string out = argv[1];
    const std::string images = out + "/load_and_read", geometries = out + "/geometry_ingest",
                      tiles = out + "/tile_take", orders = out + "/build_orders";
    if (!makeDir(out) || !makeDir(images) || !makeDir(geometries) || !makeDir(tiles) || !makeDir(orders)) {
        std::perror(out.c_str());
        return 1;
    }
    // The builder prints layer summaries and warnings; the seeds are the point here.
    if (!std::freopen("/dev/null", "w", stdout)) std::perror("freopen");
    const bool ok = imageSeeds(images) && geometrySeeds(geometries) && tileSeeds(tiles) && orderSeeds(orders);
    std::fprintf(stderr, "%d seed files written to %s\n", written, out.c_str());
    return ok ? 0 : 1;
}
