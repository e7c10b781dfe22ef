// The deterministic workloads of the side-by-side benchmarks: P (points), L
// (line strings) and G (polygons), as plain arrays.
//
// Every value comes from one splitmix64 sequence per workload through exact
// IEEE double arithmetic (no library maths: no sin, no cos, no pow), so a port
// to another language that follows bench/README.md ("The workload generator")
// gives bit-identical data from the same seed. Keep the two in step: the order
// of the draws and of every operation is part of the definition. The bench
// targets are compiled with -ffp-contract=off so that no multiply-add is fused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace bench {

// splitmix64: a 64-bit counter stepped by the golden-ratio constant and
// scrambled by two multiply-xorshift rounds.
class SplitMix64 {
public:
    explicit SplitMix64(std::uint64_t seed) : m_state(seed) {}

    std::uint64_t next() {
        m_state += 0x9E3779B97F4A7C15ull;
        std::uint64_t z = m_state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }

    // Uniform in [0, 1): the top 53 bits times 2^-53 (both steps exact).
    double unit() { return static_cast<double>(next() >> 11) * (1.0 / 9007199254740992.0); }

    // lo + (hi - lo) * unit(), in that order.
    double uniform(double lo, double hi) { return lo + (hi - lo) * unit(); }

    // Uniform integer in [0, n): the top 32 bits times n, shifted down 32.
    std::uint32_t below(std::uint32_t n) {
        return static_cast<std::uint32_t>(((next() >> 32) * static_cast<std::uint64_t>(n)) >> 32);
    }

private:
    std::uint64_t m_state;
};

enum class WorkloadKind { P, L, G };

// Seeds of the three workloads.
const std::uint64_t kSeedP = 1;
const std::uint64_t kSeedL = 2;
const std::uint64_t kSeedG = 3;

const std::uint32_t kPointCount = 1000000;
const std::uint32_t kLineCount = 200000;
const std::uint32_t kLineVertices = 20;
const std::uint32_t kPolygonCount = 50000;
const std::uint32_t kOuterVertices = 32; // distinct vertices; rings are stored closed (33)
const std::uint32_t kHoleVertices = 8;   // distinct vertices; stored closed (9)
const std::uint32_t kNamePool = 5000;

// One workload as plain arrays. Feature i has id ids[i], height heights[i],
// name names[nameOf[i]], and parts partFirst[i] .. partFirst[i + 1] - 1; part
// k has vertices xy[2 * vertexFirst[k] ..] (x, y interleaved) up to
// vertexFirst[k + 1]. A polygon's first part is its outer ring, any further
// part a hole; rings repeat their first vertex at the end.
struct Workload {
    WorkloadKind kind;
    const char* name; // "P", "L" or "G"
    std::uint32_t featureCount = 0;
    std::vector<std::uint32_t> ids;
    std::vector<double> heights;
    std::vector<std::uint32_t> nameOf;
    std::vector<std::string> names;
    std::vector<std::uint32_t> partFirst;
    std::vector<std::uint32_t> vertexFirst;
    std::vector<double> xy;

    std::size_t vertexCount() const { return xy.size() / 2; }
    std::size_t partCount() const { return vertexFirst.empty() ? 0 : vertexFirst.size() - 1; }
};

// Name j of the pool: three syllables chosen by the base-20 digits of j
// (lowest first), the first letter upper case, then one of four endings
// chosen by j mod 4. Every name is distinct: the syllables are all two
// letters long, so a name spells out its digits.
inline std::vector<std::string> namePool() {
    static const char* const syllables[20] = {"ka", "lo", "mi", "ne", "ru", "sa", "ti", "vo", "ze", "ba",
                                              "do", "fe", "gu", "hi", "jo", "pe", "qu", "wa", "xi", "yu"};
    static const char* const endings[4] = {"", " Road", " Lane", " Hill"};
    std::vector<std::string> pool;
    pool.reserve(kNamePool);
    for (std::uint32_t j = 0; j < kNamePool; ++j) {
        std::string s = std::string(syllables[j % 20]) + syllables[(j / 20) % 20] + syllables[(j / 400) % 20];
        s[0] = static_cast<char>(s[0] - 'a' + 'A');
        pool.push_back(s + endings[j % 4]);
    }
    return pool;
}

namespace detail {

// The fields every workload shares, drawn per feature before its geometry:
// height = uniform(0, 100), then name = below(5000). The id is the index.
inline void drawFields(Workload& w, SplitMix64& rng, std::uint32_t i) {
    w.ids.push_back(i);
    w.heights.push_back(rng.uniform(0.0, 100.0));
    w.nameOf.push_back(rng.below(kNamePool));
}

inline void beginFeature(Workload& w) { w.partFirst.push_back(static_cast<std::uint32_t>(w.vertexFirst.size())); }

inline void beginPart(Workload& w) { w.vertexFirst.push_back(static_cast<std::uint32_t>(w.xy.size() / 2)); }

inline void addVertex(Workload& w, double x, double y) {
    w.xy.push_back(x);
    w.xy.push_back(y);
}

inline Workload start(WorkloadKind kind, const char* name, std::uint32_t featureCount) {
    Workload w;
    w.kind = kind;
    w.name = name;
    w.featureCount = featureCount;
    w.names = namePool();
    w.ids.reserve(featureCount);
    w.heights.reserve(featureCount);
    w.nameOf.reserve(featureCount);
    w.partFirst.reserve(featureCount + 1);
    return w;
}

inline void finish(Workload& w) {
    w.partFirst.push_back(static_cast<std::uint32_t>(w.vertexFirst.size()));
    w.vertexFirst.push_back(static_cast<std::uint32_t>(w.xy.size() / 2));
}

// Direction k (0 <= k < 4n) on the boundary of the square [-1, 1]^2, n per
// side, counter-clockwise from (1, -1). Every value is an exact binary
// fraction when n is a power of two.
inline void squareDirection(std::uint32_t k, std::uint32_t n, double& dx, double& dy) {
    const std::uint32_t side = k / n;
    const double t = 2.0 * static_cast<double>(k % n) / static_cast<double>(n);
    switch (side) {
    case 0:
        dx = 1.0;
        dy = -1.0 + t;
        break;
    case 1:
        dx = 1.0 - t;
        dy = 1.0;
        break;
    case 2:
        dx = -1.0;
        dy = 1.0 - t;
        break;
    default:
        dx = -1.0 + t;
        dy = -1.0;
        break;
    }
}

} // namespace detail

// P: 1,000,000 points. Per feature: height, name, then x = uniform(-180, 180),
// y = uniform(-90, 90).
inline Workload makePoints() {
    Workload w = detail::start(WorkloadKind::P, "P", kPointCount);
    SplitMix64 rng(kSeedP);
    w.vertexFirst.reserve(kPointCount + 1);
    w.xy.reserve(2 * kPointCount);
    for (std::uint32_t i = 0; i < kPointCount; ++i) {
        detail::drawFields(w, rng, i);
        detail::beginFeature(w);
        detail::beginPart(w);
        const double x = rng.uniform(-180.0, 180.0);
        const double y = rng.uniform(-90.0, 90.0);
        detail::addVertex(w, x, y);
    }
    detail::finish(w);
    return w;
}

// L: 200,000 line strings of 20 vertices, each a random walk inside its own
// 1-degree box. Per feature: height, name, the box corner
// x0 = uniform(-180, 179), y0 = uniform(-90, 89), the start
// x = x0 + unit(), y = y0 + unit(); then for each of the 19 further vertices
// x = x + uniform(-0.1, 0.1), y = y + uniform(-0.1, 0.1), each clamped into
// [x0, x0 + 1] and [y0, y0 + 1] (max with the low edge, then min with the
// high edge).
inline Workload makeLines() {
    Workload w = detail::start(WorkloadKind::L, "L", kLineCount);
    SplitMix64 rng(kSeedL);
    w.xy.reserve(2 * static_cast<std::size_t>(kLineCount) * kLineVertices);
    for (std::uint32_t i = 0; i < kLineCount; ++i) {
        detail::drawFields(w, rng, i);
        detail::beginFeature(w);
        detail::beginPart(w);
        const double x0 = rng.uniform(-180.0, 179.0);
        const double y0 = rng.uniform(-90.0, 89.0);
        const double x1 = x0 + 1.0;
        const double y1 = y0 + 1.0;
        double x = x0 + rng.unit();
        double y = y0 + rng.unit();
        detail::addVertex(w, x, y);
        for (std::uint32_t v = 1; v < kLineVertices; ++v) {
            x = x + rng.uniform(-0.1, 0.1);
            y = y + rng.uniform(-0.1, 0.1);
            x = x < x0 ? x0 : x;
            x = x > x1 ? x1 : x;
            y = y < y0 ? y0 : y;
            y = y > y1 ? y1 : y;
            detail::addVertex(w, x, y);
        }
    }
    detail::finish(w);
    return w;
}

// G: 50,000 polygons, star-shaped around a centre so that no ring crosses
// itself. Per feature: height, name, the centre cx = uniform(-179.5, 179.5),
// cy = uniform(-89.5, 89.5); then for each k < 32 a radius
// r = uniform(0.2, 0.35) and the vertex (cx + r * dx, cy + r * dy) with
// (dx, dy) the square direction k of 32 (8 per side, counter-clockwise), and
// the first vertex again. Every fourth feature (i mod 4 == 0) then gets a
// hole: for k = 7 down to 0, (cx + 0.1 * dx, cy + 0.1 * dy) with the square
// direction k of 8 (clockwise), and its first vertex again. The hole lies
// inside the outer ring: 0.1 * sqrt(2) < 0.2.
inline Workload makePolygons() {
    Workload w = detail::start(WorkloadKind::G, "G", kPolygonCount);
    SplitMix64 rng(kSeedG);
    for (std::uint32_t i = 0; i < kPolygonCount; ++i) {
        detail::drawFields(w, rng, i);
        detail::beginFeature(w);
        const double cx = rng.uniform(-179.5, 179.5);
        const double cy = rng.uniform(-89.5, 89.5);
        detail::beginPart(w);
        double dx, dy;
        for (std::uint32_t k = 0; k < kOuterVertices; ++k) {
            const double r = rng.uniform(0.2, 0.35);
            detail::squareDirection(k, kOuterVertices / 4, dx, dy);
            detail::addVertex(w, cx + r * dx, cy + r * dy);
        }
        detail::addVertex(w, w.xy[2 * w.vertexFirst.back()], w.xy[2 * w.vertexFirst.back() + 1]);
        if (i % 4 == 0) {
            detail::beginPart(w);
            for (std::uint32_t k = kHoleVertices; k-- > 0;) {
                detail::squareDirection(k, kHoleVertices / 4, dx, dy);
                detail::addVertex(w, cx + 0.1 * dx, cy + 0.1 * dy);
            }
            detail::addVertex(w, w.xy[2 * w.vertexFirst.back()], w.xy[2 * w.vertexFirst.back() + 1]);
        }
    }
    detail::finish(w);
    return w;
}

inline Workload makeWorkload(WorkloadKind kind) {
    switch (kind) {
    case WorkloadKind::P:
        return makePoints();
    case WorkloadKind::L:
        return makeLines();
    default:
        return makePolygons();
    }
}

// FNV-1a 64 over the little-endian bytes of ids, heights, nameOf, partFirst,
// vertexFirst and xy, in that order: a port checks its data against this.
inline std::uint64_t checksum(const Workload& w) {
    std::uint64_t h = 0xCBF29CE484222325ull;
    auto mix = [&h](const void* data, std::size_t bytes) {
        const unsigned char* p = static_cast<const unsigned char*>(data);
        for (std::size_t i = 0; i < bytes; ++i) {
            h ^= p[i];
            h *= 0x100000001B3ull;
        }
    };
    mix(w.ids.data(), w.ids.size() * sizeof(std::uint32_t));
    mix(w.heights.data(), w.heights.size() * sizeof(double));
    mix(w.nameOf.data(), w.nameOf.size() * sizeof(std::uint32_t));
    mix(w.partFirst.data(), w.partFirst.size() * sizeof(std::uint32_t));
    mix(w.vertexFirst.data(), w.vertexFirst.size() * sizeof(std::uint32_t));
    mix(w.xy.data(), w.xy.size() * sizeof(double));
    return h;
}

} // namespace bench
