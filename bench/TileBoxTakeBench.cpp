// Latency of TileBoxTake::take.
//
// Pyramid: 4 levels over a 1024 x 1024 extent, level L holding 4^L tiles in a
// 2^L x 2^L grid (85 tiles), views taken at the finest level with every tile
// loaded, none loaded, or a fixed random half loaded.
// Crowd: 10,000 tiles of one level that all overlap the view.
//
// Most of the time goes to the polygon library; `perf record` on this program
// and a report by shared object shows the share.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include <norldb/TileBoxTake.h>

using namespace ky;

namespace {

typedef TileBoxTake::TileBox TileBox;

struct LoadedMask : TileBoxTake::HandleTileAction {
    std::vector<bool> loaded;
    bool isTileLoaded(TileBox const* box) override { return loaded[box->id]; }
};

enum Loading { kAll = 0, kNone = 1, kHalf = 2 };

LoadedMask makeMask(size_t count, int loading) {
    LoadedMask mask;
    mask.loaded.assign(count, loading == kAll);
    if (loading == kHalf) {
        std::mt19937 rng(42);
        for (size_t i = 0; i < count; ++i) mask.loaded[i] = (rng() & 1) != 0;
    }
    return mask;
}

size_t registerPyramid(TileBoxTake& take) {
    const double extent = 1024.0;
    u32 id = 0;
    for (int level = 0; level < 4; ++level) {
        int n = 1 << level;
        double size = extent / n;
        for (int ix = 0; ix < n; ++ix)
            for (int iy = 0; iy < n; ++iy) {
                double x = ix * size, y = iy * size;
                take.registerTileBox(
                    TileBox{id++, static_cast<u8>(level), 0.0, x, y, x + size, y + size, size * size, nullptr});
            }
    }
    return id;
}

// Arguments: loading (0 all, 1 none, 2 half), view (0 whole extent, 1 a quarter
// off the grid lines).
void BM_PyramidTake(benchmark::State& state) {
    TileBoxTake take(32);
    size_t count = registerPyramid(take);
    LoadedMask mask = makeMask(count, static_cast<int>(state.range(0)));
    double v[4] = {0, 0, 1024, 1024};
    if (state.range(1) == 1) {
        v[0] = 300;
        v[1] = 300;
        v[2] = 556;
        v[3] = 556;
    }
    take.freeResult(take.take(3, v[0], v[1], v[2], v[3], &mask)); // orders the lists once
    u32 selected = 0;
    for (auto _ : state) {
        TileBoxTake::TakeResult* r = take.take(3, v[0], v[1], v[2], v[3], &mask);
        selected = r ? r->count : 0;
        take.freeResult(r);
    }
    state.counters["selected"] = selected;
}
BENCHMARK(BM_PyramidTake)
    ->ArgNames({"loading", "view"})
    ->ArgsProduct({{kAll, kNone, kHalf}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

// 10,000 tiles of level 0, all overlapping the view [400, 600] x [400, 600]:
// each is a random box around the view's centre with a random time.
void BM_CrowdTake(benchmark::State& state) {
    TileBoxTake take(1);
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> reach(10.0, 400.0);
    std::uniform_real_distribution<double> time(0.0, 1000.0);
    const u32 count = 10000;
    for (u32 id = 0; id < count; ++id) {
        double x0 = 500 - reach(rng), y0 = 500 - reach(rng), x1 = 500 + reach(rng), y1 = 500 + reach(rng);
        take.registerTileBox(TileBox{id, 0, time(rng), x0, y0, x1, y1, (x1 - x0) * (y1 - y0), nullptr});
    }
    LoadedMask mask = makeMask(count, static_cast<int>(state.range(0)));
    take.freeResult(take.take(0, 400, 400, 600, 600, &mask));
    u32 selected = 0;
    for (auto _ : state) {
        TileBoxTake::TakeResult* r = take.take(0, 400, 400, 600, 600, &mask);
        selected = r ? r->count : 0;
        take.freeResult(r);
    }
    state.counters["selected"] = selected;
}
BENCHMARK(BM_CrowdTake)->ArgNames({"loading"})->Arg(kAll)->Arg(kNone)->Arg(kHalf)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
