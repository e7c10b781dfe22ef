// Reader throughput on 1,000,000 point features with three fields (u32 id,
// ftU16n height, a name from a pool of 5,000): a cursor walk reading every
// field and decoding every point, and the same through feature handles.
#include <benchmark/benchmark.h>

#include <cstdio>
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

} // namespace

BENCHMARK(BM_CursorWalk)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FeatureHandles)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Load)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
