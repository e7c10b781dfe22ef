// Reader throughput on 1,000,000 point features with three fields (u32 id,
// ftU16n height, a name from a pool of 5,000): a cursor walk reading every
// field and decoding every point, and the same through feature handles. And
// image files from tile size up, opened by reading and by mapping.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>

#include <norldb/norldb.h>

#include "TestImageWriter.h"

using namespace ky;

namespace {

const u32 kFeatures = 1000000;

const testimg::Bytes& pointImage() {
    static testimg::Bytes image = [] {
        testimg::Layer l;
        l.name = "points";
        l.geometryType = gtPoint;
        l.coordinateFormat = cfF32;
        l.extent[0] = -180;
        l.extent[1] = -90;
        l.extent[2] = 180;
        l.extent[3] = 90;
        l.addField("id", ftU32);
        l.addField("height", ftU16n, 0.0, 100.0);
        l.addField("name", ftSTR);
        for (int i = 0; i < 5000; ++i) l.strings.push_back("name" + std::to_string(i));
        std::mt19937 rng(42);
        std::uniform_real_distribution<double> lon(-180, 180), lat(-90, 90);
        l.rows.reserve(static_cast<size_t>(kFeatures) * 8);
        l.geometry.reserve(static_cast<size_t>(kFeatures) * 8);
        for (u32 i = 0; i < kFeatures; ++i) {
            size_t r = l.addRow();
            l.set<std::uint32_t>(r, 0, i);
            l.set<std::uint16_t>(r, 1, static_cast<std::uint16_t>(rng() & 0xFFFF));
            l.set<std::uint16_t>(r, 2, static_cast<std::uint16_t>(rng() % 5000));
            testimg::putVertex(l.geometry, cfF32, lon(rng), lat(rng));
        }
        return testimg::image({l});
    }();
    return image;
}

// Sink that sums the vertices it receives.
struct SumSink : GeometryReturn {
    double sum = 0;
    bool begin(const double*) override { return true; }
    void returnGeomrtryPart(GeometryPartEnum, point2_t* pts, int n) override {
        for (int i = 0; i < n; ++i) sum += pts[i].x + pts[i].y;
    }
    void end() override {}
};

void setCounters(benchmark::State& state) {
    state.counters["features/s"] =
        benchmark::Counter(static_cast<double>(kFeatures) * state.iterations(), benchmark::Counter::kIsRate);
    state.counters["image bytes/s"] = benchmark::Counter(static_cast<double>(pointImage().size()) * state.iterations(),
                                                         benchmark::Counter::kIsRate, benchmark::Counter::kIs1024);
}

void BM_CursorWalk(benchmark::State& state) {
    const testimg::Bytes& img = pointImage();
    NorlVectorDb* db = NorlVectorDb::load(const_cast<u8*>(img.data()), img.size());
    NorlVectorDbLayer* layer = db->getLayer(0);
    for (auto _ : state) {
        SumSink sink;
        std::uint64_t ids = 0, nameBytes = 0;
        double heights = 0;
        layer->rewind();
        while (layer->next()) {
            ids += static_cast<u32>(layer->getFieldAsInt(0));
            heights += layer->getFieldAsFloat(1);
            nameBytes += layer->getFieldAsStringView(2).size;
            layer->fetchGeometry(&sink);
        }
        benchmark::DoNotOptimize(ids + nameBytes + heights + sink.sum);
    }
    setCounters(state);
    delete db;
}

void BM_FeatureHandles(benchmark::State& state) {
    const testimg::Bytes& img = pointImage();
    NorlVectorDb* db = NorlVectorDb::load(const_cast<u8*>(img.data()), img.size());
    NorlVectorDbLayer* layer = db->getLayer(0);
    layer->tryGetFeatureAt(0); // builds the handle cache and chunk index once
    for (auto _ : state) {
        SumSink sink;
        std::uint64_t ids = 0, nameBytes = 0;
        double heights = 0;
        for (u32 i = 0; i < kFeatures; ++i) {
            NorlVectorDbFeature* f = layer->tryGetFeatureAt(i);
            ids += static_cast<u32>(f->getFieldAsInt(0));
            heights += f->getFieldAsFloat(1);
            nameBytes += f->getFieldAsStringView(2).size;
            f->fetchGeometry(&sink);
        }
        benchmark::DoNotOptimize(ids + nameBytes + heights + sink.sum);
    }
    setCounters(state);
    delete db;
}

void BM_Load(benchmark::State& state) {
    const testimg::Bytes& img = pointImage();
    for (auto _ : state) {
        NorlVectorDb* db = NorlVectorDb::load(const_cast<u8*>(img.data()), img.size());
        benchmark::DoNotOptimize(db);
        delete db;
    }
}

// Files removed when the program ends.
struct TempFiles {
    std::map<u32, std::string> paths;
    ~TempFiles() {
        for (const auto& kv : paths) std::remove(kv.second.c_str());
    }
};

// An image file of `points` points with one u32 field (12 bytes a point),
// written once into the temporary directory.
const std::string& imageFile(u32 points) {
    static TempFiles files;
    std::string& file = files.paths[points];
    if (file.empty()) {
        testimg::Layer l;
        l.name = "tile";
        l.geometryType = gtPoint;
        l.coordinateFormat = cfF32;
        l.addField("id", ftU32);
        for (u32 i = 0; i < points; ++i) {
            l.set<std::uint32_t>(l.addRow(), 0, i);
            testimg::putVertex(l.geometry, cfF32, i % 360, i % 180);
        }
        const testimg::Bytes image = testimg::image({l});
        file = std::string(P_tmpdir) + "/norldb_read_bench_" + std::to_string(points) + ".norldb";
        FILE* f = std::fopen(file.c_str(), "wb");
        if (f) {
            std::fwrite(image.data(), 1, image.size(), f);
            std::fclose(f);
        }
    }
    return file;
}

// What the tile cache pays per tile: open an image file (range 1: 0 reads it
// whole with load(path), 1 maps it with loadMapped), read every row and point
// when range 2 is 1, close. Range 0 is the point count (12 bytes each). The
// file is in the page cache.
void BM_OpenTile(benchmark::State& state) {
    const std::string& file = imageFile(static_cast<u32>(state.range(0)));
    const bool mapped = state.range(1) != 0, readAll = state.range(2) != 0;
    for (auto _ : state) {
        NorlVectorDb* db = mapped ? NorlVectorDb::loadMapped(file.c_str()) : NorlVectorDb::load(file.c_str());
        if (!db) {
            state.SkipWithError("no image");
            return;
        }
        NorlVectorDbLayer* layer = db->getLayer(0);
        if (readAll) {
            SumSink sink;
            std::uint64_t ids = 0;
            while (layer->next()) {
                ids += static_cast<u32>(layer->getFieldAsInt(0));
                layer->fetchGeometry(&sink);
            }
            benchmark::DoNotOptimize(ids + sink.sum);
        }
        benchmark::DoNotOptimize(layer);
        delete db;
    }
    state.counters["file bytes"] = static_cast<double>(64 + 12 * state.range(0));
}

} // namespace

BENCHMARK(BM_OpenTile)
    ->ArgsProduct({{64, 2048, 65536, 1048576}, {0, 1}, {0, 1}})
    ->ArgNames({"points", "mapped", "read"})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CursorWalk)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FeatureHandles)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Load)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
