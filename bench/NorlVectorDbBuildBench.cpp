// Build and posting throughput of the database builder.
//
//   BM_Build*        builds a layer from prepared input (features per second)
//   BM_PostToBuffer  writes a built image into a preallocated buffer
//   BM_Save          writes a built image to a file in the temporary directory
//   BM_LazyTable*    a table that is not materialised: byteLength() for growing
//                    row counts, and posting 10,000,000 zero rows (with the
//                    number of heap allocations the post makes)
//
// Datasets: 1,000,000 points with a u32, an ftU16n and a string from a pool of
// 5,000 names; 200,000 line strings of 20 vertices; 50,000 polygons of 32
// vertices with a 16-vertex hole in every fourth (given as WKB, the only way
// polygons enter). Each in cfF32 and cfTx24. Geometry ingest by input form and
// the string lookup share are in NorlVectorDbLayerBuildBench.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <norldb/NorlVectorDbBuild.h>
#include <norldb/NorlVectorDbLayerBuild.h>

// Counts every operator new in the process, the library's included, so that a
// benchmark can report how many allocations the measured call made.
static std::atomic<std::uint64_t> g_allocations{0};

void* operator new(size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace {

const int kPointCount = 1000000;
const int kLineCount = 200000;
const int kLineVertices = 20;
const int kPolygonCount = 50000;
const int kRingVertices = 32;
const int kHoleVertices = 16;
const int kNamePool = 5000;

enum Dataset { kPoints, kLines, kPolygons };

// Small deterministic generator; the figures must not depend on the libc.
struct Lcg {
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    double next() {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<double>(state >> 11) / 9007199254740992.0;
    }
};

struct Input {
    std::vector<ky::point2_t> points;
    std::vector<std::uint32_t> ids;
    std::vector<double> heights;
    std::vector<std::string> names;
    std::vector<int> nameOf;
    std::vector<ky::point2_t> lineVertices;
    std::vector<std::vector<unsigned char>> polygonWkb;
};

// Appends raw bytes by growing first: GCC 12 misreads insert() from a small
// array as an overread in Release builds.
void appendBytes(std::vector<unsigned char>& out, const void* data, size_t n) {
    const size_t at = out.size();
    out.resize(at + n);
    std::memcpy(out.data() + at, data, n);
}

void appendU32(std::vector<unsigned char>& out, std::uint32_t v) { appendBytes(out, &v, 4); }

void appendRing(std::vector<unsigned char>& out, double cx, double cy, double r, int vertices) {
    appendU32(out, static_cast<std::uint32_t>(vertices + 1));
    for (int i = 0; i <= vertices; ++i) {
        double a = 2.0 * M_PI * (i % vertices) / vertices;
        double xy[2] = {cx + r * std::cos(a), cy + r * std::sin(a)};
        appendBytes(out, xy, 16);
    }
}

const Input& input() {
    static const Input in = [] {
        Input d;
        Lcg rng;
        for (int i = 0; i < kNamePool; ++i) d.names.push_back("street name " + std::to_string(i * 7919 % 100003));
        d.points.resize(kPointCount);
        d.ids.resize(kPointCount);
        d.heights.resize(kPointCount);
        d.nameOf.resize(kPointCount);
        for (int i = 0; i < kPointCount; ++i) {
            d.points[i] = ky::point2_t::make(rng.next() * 360.0 - 180.0, rng.next() * 180.0 - 90.0);
            d.ids[i] = static_cast<std::uint32_t>(i);
            d.heights[i] = rng.next() * 1000.0;
            d.nameOf[i] = static_cast<int>(rng.next() * kNamePool);
        }
        d.lineVertices.resize(static_cast<size_t>(kLineCount) * kLineVertices);
        for (int i = 0; i < kLineCount; ++i) {
            double x = rng.next() * 350.0 - 175.0, y = rng.next() * 170.0 - 85.0;
            for (int v = 0; v < kLineVertices; ++v)
                d.lineVertices[static_cast<size_t>(i) * kLineVertices + v] =
                    ky::point2_t::make(x + 0.01 * v, y + 0.005 * (v % 3));
        }
        for (int i = 0; i < kPolygonCount; ++i) {
            double x = rng.next() * 350.0 - 175.0, y = rng.next() * 170.0 - 85.0;
            bool hole = i % 4 == 0;
            std::vector<unsigned char> wkb;
            wkb.push_back(1);
            appendU32(wkb, 3);
            appendU32(wkb, hole ? 2 : 1);
            appendRing(wkb, x, y, 1.0, kRingVertices);
            if (hole) appendRing(wkb, x, y, 0.3, kHoleVertices);
            d.polygonWkb.push_back(std::move(wkb));
        }
        return d;
    }();
    return in;
}

int featureCount(Dataset set) { return set == kPoints ? kPointCount : set == kLines ? kLineCount : kPolygonCount; }

std::unique_ptr<ky::NorlVectorDbBuild> build(Dataset set, ky::CoordinateFormatEnum format) {
    const Input& in = input();
    std::unique_ptr<ky::NorlVectorDbBuild> b(new ky::NorlVectorDbBuild);
    switch (set) {
    case kPoints: {
        b->setGeometryType(ky::gtPoint, format);
        b->createLayerBegin("points");
        b->addField("id", ky::ftU32);
        b->addField("height", ky::ftU16n, 0.0, 1000.0);
        b->addField("name", ky::ftSTR);
        for (int i = 0; i < kPointCount; ++i) {
            b->addFeatureBegin();
            b->setGeometry(const_cast<ky::point2_t*>(&in.points[i]), 1, ky::ginPoint2);
            b->setField(0u, static_cast<double>(in.ids[i]));
            b->setField(1u, in.heights[i]);
            b->setField(2u, in.names[in.nameOf[i]].c_str());
            b->addFeatureEnd();
        }
        break;
    }
    case kLines:
        b->setGeometryType(ky::gtLineString, format, true);
        b->createLayerBegin("lines");
        for (int i = 0; i < kLineCount; ++i) {
            b->addFeatureBegin();
            b->setGeometry(const_cast<ky::point2_t*>(&in.lineVertices[static_cast<size_t>(i) * kLineVertices]),
                           kLineVertices, ky::ginLineString);
            b->addFeatureEnd();
        }
        break;
    case kPolygons:
        b->setGeometryType(ky::gtPolygon, format, true);
        b->createLayerBegin("polygons");
        for (int i = 0; i < kPolygonCount; ++i) {
            b->addFeatureBegin();
            b->setGeometry(const_cast<unsigned char*>(in.polygonWkb[i].data()), in.polygonWkb[i].size(), ky::ginWKB);
            b->addFeatureEnd();
        }
        break;
    }
    // The layer stays open: ending it would print its summary into the figures.
    return b;
}

void setLabel(benchmark::State& state, Dataset set, ky::CoordinateFormatEnum format) {
    static const char* sets[] = {"points", "lines", "polygons"};
    state.SetLabel(std::string(sets[set]) + (format == ky::cfF32 ? " cfF32" : " cfTx24"));
}

ky::CoordinateFormatEnum formatArg(int64_t v) { return v ? ky::cfTx24 : ky::cfF32; }

void BM_Build(benchmark::State& state) {
    Dataset set = static_cast<Dataset>(state.range(0));
    ky::CoordinateFormatEnum format = formatArg(state.range(1));
    input();
    for (auto _ : state) {
        auto b = build(set, format);
        benchmark::DoNotOptimize(b->byteLength());
    }
    state.SetItemsProcessed(state.iterations() * featureCount(set));
    setLabel(state, set, format);
}

void BM_PostToBuffer(benchmark::State& state) {
    Dataset set = static_cast<Dataset>(state.range(0));
    ky::CoordinateFormatEnum format = formatArg(state.range(1));
    auto b = build(set, format);
    std::vector<unsigned char> buffer(b->byteLength());
    for (auto _ : state) {
        size_t n = b->postToBuffer(buffer.data(), buffer.size());
        if (n != buffer.size()) state.SkipWithError("postToBuffer failed");
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * featureCount(set));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(buffer.size()));
    state.counters["image_bytes"] = static_cast<double>(buffer.size());
    setLabel(state, set, format);
}

void BM_Save(benchmark::State& state) {
    Dataset set = static_cast<Dataset>(state.range(0));
    ky::CoordinateFormatEnum format = formatArg(state.range(1));
    auto b = build(set, format);
    std::string path = std::string(P_tmpdir) + "/norldb_bench_save.norl";
    size_t length = b->byteLength();
    for (auto _ : state) b->save(path.c_str());
    std::remove(path.c_str());
    state.SetItemsProcessed(state.iterations() * featureCount(set));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(length));
    setLabel(state, set, format);
}

// Counts bytes and pieces without keeping them.
class CountingStream : public ky::WriteStream {
public:
    void write(void* data, size_t len) override {
        benchmark::DoNotOptimize(data);
        bytes += len;
        ++pieces;
    }
    std::uint64_t bytes = 0;
    std::uint64_t pieces = 0;
};

std::unique_ptr<ky::NorlVectorDbBuild> lazyTable(unsigned rows) {
    std::unique_ptr<ky::NorlVectorDbBuild> b(new ky::NorlVectorDbBuild);
    b->setGeometryType(ky::gtNone);
    ky::NorlVectorDbLayerBuild* layer = b->createLayerBegin("table");
    b->addField("id", ky::ftU32);
    b->addField("height", ky::ftU16n, 0.0, 1000.0);
    b->addField("weight", ky::ftF64);
    layer->setTableBufferMaterialized(false);
    b->truncate("table", rows);
    return b;
}

void BM_LazyTableByteLength(benchmark::State& state) {
    auto b = lazyTable(static_cast<unsigned>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(b->byteLength());
    state.counters["held_row_bytes"] = static_cast<double>(b->tableBufferBytes());
}

void BM_LazyTablePost(benchmark::State& state) {
    auto b = lazyTable(10000000);
    std::uint64_t allocations = 0;
    std::uint64_t bytes = 0;
    std::uint64_t pieces = 0;
    for (auto _ : state) {
        CountingStream sink;
        std::uint64_t before = g_allocations.load();
        b->post(&sink);
        allocations += g_allocations.load() - before;
        bytes = sink.bytes;
        pieces = sink.pieces;
    }
    if (bytes != b->byteLength()) state.SkipWithError("posted length differs from byteLength()");
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
    state.counters["allocs_per_post"] = static_cast<double>(allocations) / static_cast<double>(state.iterations());
    state.counters["held_row_bytes"] = static_cast<double>(b->tableBufferBytes());
    state.counters["write_calls"] = static_cast<double>(pieces);
}

void datasetArgs(benchmark::internal::Benchmark* b) {
    for (int set = kPoints; set <= kPolygons; ++set)
        for (int format = 0; format < 2; ++format) b->Args({set, format});
}

BENCHMARK(BM_Build)->Apply(datasetArgs)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PostToBuffer)->Apply(datasetArgs)->Unit(benchmark::kMillisecond);
// Wall time: most of a save is spent in the kernel, outside the process's CPU time.
BENCHMARK(BM_Save)->Apply(datasetArgs)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LazyTableByteLength)->Arg(1000)->Arg(100000)->Arg(10000000);
BENCHMARK(BM_LazyTablePost)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
