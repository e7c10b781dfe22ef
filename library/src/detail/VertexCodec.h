// The coordinate formats of a layer: one codec per format, each with its
// vertex size, its scale and the encoding and decoding of one vertex, and the
// run encoders and decoders (with their SIMD paths, VertexCodec.cpp) that the
// builder, the cursor, the feature handles and the batch reads share.
//
// A quantised code maps onto the layer extent along its own axis:
// value = (max - min) * code / scale + min, and a writer truncates
// (v - min) * scale / (max - min), saturating (detail/Quantize.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <norldb/NorlDbTypes.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "ByteOrder.h"
#include "Quantize.h"

namespace ky {
namespace detail {

// `extent` is always the layer's min x, min y, max x, max y.

// The float formats store x and y as they are, in `T`.
template <typename T, u32 Format>
struct FloatCodec {
    static constexpr u32 kFormat = Format;
    static constexpr std::size_t kSize = 2 * sizeof(T);
    static point2_t decode(const u8* p, const double* /*extent*/) {
        return point2_t::make(loadLE<T>(p), loadLE<T>(p + sizeof(T)));
    }
    static void encode(double x, double y, u8* out, const double* /*extent*/) {
        storeLE<T>(out, static_cast<T>(x));
        storeLE<T>(out + sizeof(T), static_cast<T>(y));
    }
};

using F32Codec = FloatCodec<float, cfF32>;
using F64Codec = FloatCodec<double, cfF64>;

// The quantised formats differ only in their code width; `Codes` loads and
// stores the two codes of one vertex.
template <typename Codes>
struct QuantizedCodec {
    static constexpr u32 kFormat = Codes::kFormat;
    static constexpr std::size_t kSize = Codes::kSize;
    static constexpr double kScale = Codes::kScale;
    static point2_t decode(const u8* p, const double* extent) {
        u32 x, y;
        Codes::load(p, x, y);
        return point2_t::make(dequantize(x, extent[0], extent[2], kScale), dequantize(y, extent[1], extent[3], kScale));
    }
    static void encode(double x, double y, u8* out, const double* extent) {
        Codes::store(quantize(x, extent[0], extent[2], kScale), quantize(y, extent[1], extent[3], kScale), out);
    }
    // Stores two codes already computed (the SIMD paths).
    static void storeCodes(u32 x, u32 y, u8* out) { Codes::store(x, y, out); }
};

// Codes as whole little-endian words: u16 for tx16, u32 for tx32.
template <typename Word, u32 Format>
struct WordCodes {
    static constexpr u32 kFormat = Format;
    static constexpr std::size_t kSize = 2 * sizeof(Word);
    static constexpr double kScale = static_cast<double>(static_cast<Word>(~Word(0)));
    static void load(const u8* p, u32& x, u32& y) {
        x = loadLE<Word>(p);
        y = loadLE<Word>(p + sizeof(Word));
    }
    static void store(u32 x, u32 y, u8* out) {
        storeLE<Word>(out, static_cast<Word>(x));
        storeLE<Word>(out + sizeof(Word), static_cast<Word>(y));
    }
};

using Tx16Codes = WordCodes<u16, cfTx16>;
using Tx32Codes = WordCodes<u32, cfTx32>;

struct Tx24Codes {
    static constexpr u32 kFormat = cfTx24;
    static constexpr std::size_t kSize = 6;
    static constexpr double kScale = 16777215.0;
    // Both codes from two loads that stay inside the vertex's six bytes.
    static void load(const u8* p, u32& x, u32& y) {
        const u32 low = loadLE<u32>(p);
        x = low & 0xFFFFFFu;
        y = (low >> 24) | (static_cast<u32>(loadLE<u16>(p + 4)) << 8);
    }
    static void store(u32 x, u32 y, u8* out) {
        storeLE<u32>(out, (x & 0xFFFFFFu) | (y << 24));
        storeLE<u16>(out + 4, static_cast<u16>(y >> 8));
    }
};

using Tx16Codec = QuantizedCodec<Tx16Codes>;
using Tx24Codec = QuantizedCodec<Tx24Codes>;
using Tx32Codec = QuantizedCodec<Tx32Codes>;

// The one switch over the formats: calls `use(Codec())` with the codec of
// `format` and returns what it returns; `other()` for a format outside
// 1..5.
template <typename Use, typename Other>
inline auto withVertexCodec(u32 format, Use&& use, Other&& other) -> decltype(other()) {
    switch (format) {
    case cfF32:
        return use(F32Codec());
    case cfF64:
        return use(F64Codec());
    case cfTx16:
        return use(Tx16Codec());
    case cfTx24:
        return use(Tx24Codec());
    case cfTx32:
        return use(Tx32Codec());
    default:
        return other();
    }
}

inline bool validCoordinateFormat(u32 format) { return format >= cfF32 && format <= cfTx32; }

// One vertex of a valid format.
inline point2_t decodeVertex(u32 format, const u8* p, const double* extent) {
    return withVertexCodec(
        format, [p, extent](auto codec) { return decltype(codec)::decode(p, extent); },
        [] { return point2_t::make(0.0, 0.0); });
}

// The scale and the code loads of a quantised codec; the float codecs get a
// stand-in that decodeRun never uses.
template <typename Codec>
struct QuantizedScale {
    static constexpr double kValue = 1.0;
    static void load(const u8*, u32& x, u32& y) { x = y = 0; }
};
template <typename Codes>
struct QuantizedScale<QuantizedCodec<Codes>> {
    static constexpr double kValue = Codes::kScale;
    static void load(const u8* p, u32& x, u32& y) { Codes::load(p, x, y); }
};

// Decodes `n` vertices of `Codec` from `p` into `out`, inline for callers
// that chose the codec once; floats two lanes at a time where SSE2 exists.
template <typename Codec>
inline void decodeRun(const u8* p, u32 n, point2_t* out, const double* extent) {
#if defined(__SSE2__)
    // n == 0 may come with no array at all.
    if (n != 0 && Codec::kFormat != cfF32 && Codec::kFormat != cfF64) {
        // A quantised vertex's two codes in the two lanes: one division for
        // both, each lane the same operations in the same order as decode().
        const __m128d min = _mm_set_pd(extent[1], extent[0]);
        const __m128d span = _mm_set_pd(extent[3] - extent[1], extent[2] - extent[0]);
        const __m128d scale = _mm_set1_pd(QuantizedScale<Codec>::kValue);
        double* o = &out->x;
        for (u32 k = 0; k < n; ++k, p += Codec::kSize, o += 2) {
            u32 x, y;
            QuantizedScale<Codec>::load(p, x, y);
            const __m128d code = _mm_set_pd(static_cast<double>(y), static_cast<double>(x));
            _mm_storeu_pd(o, _mm_add_pd(_mm_div_pd(_mm_mul_pd(span, code), scale), min));
        }
        return;
    }
#endif
    for (u32 k = 0; k < n; ++k, p += Codec::kSize) out[k] = Codec::decode(p, extent);
}

#if defined(__SSE2__)
template <>
inline void decodeRun<F32Codec>(const u8* p, u32 n, point2_t* out, const double*) {
    if (n == 0) return; // perhaps with no array at all
    double* o = &out->x;
    u32 k = 0;
    // Two vertices a load, four a step; through memcpy: the vertices need
    // not be aligned.
    for (; k + 4 <= n; k += 4, p += 32, o += 8) {
        __m128 a, b;
        std::memcpy(&a, p, sizeof a);
        std::memcpy(&b, p + 16, sizeof b);
        _mm_storeu_pd(o, _mm_cvtps_pd(a));
        _mm_storeu_pd(o + 2, _mm_cvtps_pd(_mm_movehl_ps(a, a)));
        _mm_storeu_pd(o + 4, _mm_cvtps_pd(b));
        _mm_storeu_pd(o + 6, _mm_cvtps_pd(_mm_movehl_ps(b, b)));
    }
    for (; k + 2 <= n; k += 2, p += 16, o += 4) {
        __m128 pair;
        std::memcpy(&pair, p, sizeof pair);
        _mm_storeu_pd(o, _mm_cvtps_pd(pair));
        _mm_storeu_pd(o + 2, _mm_cvtps_pd(_mm_movehl_ps(pair, pair)));
    }
    if (k < n) {
        long long bits;
        std::memcpy(&bits, p, sizeof bits);
        _mm_storeu_pd(o, _mm_cvtps_pd(_mm_castsi128_ps(_mm_cvtsi64_si128(bits))));
    }
}
#endif

// Decodes `n` vertices of a valid format from `p` into `out`; one switch per
// run, not per vertex.
void decodeVertices(u32 format, const u8* p, u32 n, point2_t* out, const double* extent);

// Encodes `count` vertices, x and y at coords[i * stride], into `out` (count
// times the vertex size); nothing for a format outside 1..5.
void encodeVertices(u32 format, const double* coords, std::size_t count, std::size_t stride, u8* out,
                    const double* extent);

// Widens the running corners `mn` and `mx` by `count` vertices of `stride`
// doubles with selections (`x < min ? x : min`): a vertex that compares
// false, NaN included, leaves a corner as it is. Two lanes at once where
// SSE2 exists: minpd and maxpd are exactly these selections, lane by lane.
// Inline: the callers' constant stride makes the loop tight.
inline void widenBounds(const double* coords, std::size_t count, std::size_t stride, double mn[2], double mx[2]) {
#if defined(__SSE2__)
    __m128d lo = _mm_loadu_pd(mn), hi = _mm_loadu_pd(mx);
    for (std::size_t i = 0; i < count; ++i, coords += stride) {
        const __m128d p = _mm_loadu_pd(coords);
        lo = _mm_min_pd(p, lo);
        hi = _mm_max_pd(p, hi);
    }
    _mm_storeu_pd(mn, lo);
    _mm_storeu_pd(mx, hi);
#else
    for (std::size_t i = 0; i < count; ++i, coords += stride) {
        for (int k = 0; k < 2; ++k) {
            mn[k] = coords[k] < mn[k] ? coords[k] : mn[k];
            mx[k] = coords[k] > mx[k] ? coords[k] : mx[k];
        }
    }
#endif
}

// ---- feature boxes: four 16-bit codes on the extent, whatever the format

constexpr double kBoxScale = Tx16Codes::kScale;

// min x, min y, max x, max y of the box at `p`.
inline void decodeBox(const u8* p, const double* extent, double box[4]) {
    box[0] = dequantize(loadLE<u16>(p), extent[0], extent[2], kBoxScale);
    box[1] = dequantize(loadLE<u16>(p + 2), extent[1], extent[3], kBoxScale);
    box[2] = dequantize(loadLE<u16>(p + 4), extent[0], extent[2], kBoxScale);
    box[3] = dequantize(loadLE<u16>(p + 6), extent[1], extent[3], kBoxScale);
}

// Box corners as codes that decode (as readers decode them) to at most the
// lowest and at least the highest stored coordinate, where the extent allows:
// the code of the bound widened by a quantum, stepped outward when the
// rounding of the division still left it inside.
u16 lowerBoxCode(double widened, double bound, double min, double max);
u16 upperBoxCode(double widened, double bound, double min, double max);

// The box of a chunk: `bounds` holds the stored min x, min y, max x, max y,
// `quantum` the extent's code step on each axis.
inline void encodeBox(const double bounds[4], const double quantum[2], const double* extent, u8* out) {
    storeLE<u16>(out, lowerBoxCode(bounds[0] - quantum[0], bounds[0], extent[0], extent[2]));
    storeLE<u16>(out + 2, lowerBoxCode(bounds[1] - quantum[1], bounds[1], extent[1], extent[3]));
    storeLE<u16>(out + 4, upperBoxCode(bounds[2] + quantum[0], bounds[2], extent[0], extent[2]));
    storeLE<u16>(out + 6, upperBoxCode(bounds[3] + quantum[1], bounds[3], extent[1], extent[3]));
}

} // namespace detail
} // namespace ky
