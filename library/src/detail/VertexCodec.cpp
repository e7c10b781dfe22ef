// Run encoders and decoders of the coordinate formats, with their SIMD paths:
// SSE2 where the compiler targets it (every x86-64), AVX2 chosen at run time
// where the processor has it. Every path gives the bytes the scalar codec
// gives.
#include "VertexCodec.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__SSE2__) && defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define NORLDB_QUANTIZE_AVX2 1
#endif

namespace ky {
namespace detail {

namespace {

template <typename Codec>
void encodeEach(const double* coords, std::size_t count, std::size_t stride, u8* out, const double* extent) {
    for (std::size_t i = 0; i < count; ++i, coords += stride, out += Codec::kSize)
        Codec::encode(coords[0], coords[1], out, extent);
}

#if defined(__SSE2__)
// Quantised vertices, x and y in the two lanes. The code is the truncation of
// (v - min) * scale / (max - min), computed as quantize computes it
// (the same operations in the same order, the division correctly rounded).
//
// A division costs several times a multiplication, so the quotient is first
// estimated as a * (1 / range). Both it and the rounded quotient lie within
// 1.5 units in the last place of the exact quotient a / range, so within
// q * 2^-51 of each other; when the estimate q is farther than q * 2^-50 from
// every integer, both truncate to the same code. Lanes that are nearer (the
// extent's own edges, grid values), not in (0, 2^31) (NaN, negative, huge) or
// on a degenerate extent take quantize with its division and
// saturation.
#if defined(NORLDB_QUANTIZE_AVX2)
// The same estimate and test as quantizeEach, two vertices (four lanes) at a
// time where the processor has AVX2. Encodes whole pairs and returns how many
// vertices it encoded, advancing `coords` and `out` past them.
template <size_t vertexSize, typename Store>
__attribute__((target("avx2"))) size_t quantizePairs(const double*& coords, size_t count, u8*& out,
                                                     const double extent[4], double scale, Store store) {
    const double rangeX = extent[2] - extent[0], rangeY = extent[3] - extent[1];
    const __m256d mn = _mm256_set_pd(extent[1], extent[0], extent[1], extent[0]);
    const __m256d inverse = _mm256_div_pd(_mm256_set1_pd(1.0), _mm256_set_pd(rangeY, rangeX, rangeY, rangeX));
    const __m256d sc = _mm256_set1_pd(scale);
    const __m256d zero = _mm256_setzero_pd();
    const __m256d one = _mm256_set1_pd(1.0);
    const __m256d tolerance = _mm256_set1_pd(1.0 / 1125899906842624.0); // 2^-50
    size_t i = 0;
    for (; i + 2 <= count; i += 2, coords += 4, out += 2 * vertexSize) {
        __builtin_prefetch(coords + 128);
        const __m256d q = _mm256_mul_pd(_mm256_mul_pd(_mm256_sub_pd(_mm256_loadu_pd(coords), mn), sc), inverse);
        const __m128i codes = _mm256_cvttpd_epi32(q);
        const __m256d t = _mm256_cvtepi32_pd(codes);
        const __m256d margin = _mm256_mul_pd(q, tolerance);
        const __m256d clear = _mm256_and_pd(_mm256_cmp_pd(_mm256_sub_pd(q, t), margin, _CMP_GT_OQ),
                                            _mm256_cmp_pd(_mm256_sub_pd(_mm256_add_pd(t, one), q), margin, _CMP_GT_OQ));
        if (_mm256_movemask_pd(_mm256_and_pd(_mm256_cmp_pd(q, zero, _CMP_GT_OQ), clear)) == 15) {
            // The four codes x0 y0 x1 y1 as the two stored vertices: the low
            // two, three or four bytes of each, in order.
            if (vertexSize == 4) {
                const __m128i pick = _mm_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, -1, -1, -1, -1, -1, -1, -1, -1);
                _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(codes, pick));
            } else if (vertexSize == 6) {
                const __m128i pick = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
                const __m128i packed = _mm_shuffle_epi8(codes, pick);
                _mm_storel_epi64(reinterpret_cast<__m128i*>(out), packed);
                storeLE<u32>(out + 8, static_cast<u32>(_mm_extract_epi32(packed, 2)));
            } else {
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out), codes);
            }
        } else {
            for (size_t k = 0; k < 2; ++k)
                store(quantize(coords[2 * k], extent[0], extent[2], scale),
                      quantize(coords[2 * k + 1], extent[1], extent[3], scale), out + k * vertexSize);
        }
    }
    return i;
}
#endif

template <size_t vertexSize, typename Store>
void quantizeEach(const double* coords, size_t count, u8* out, const double extent[4], double scale, Store store) {
#if defined(NORLDB_QUANTIZE_AVX2)
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2) count -= quantizePairs<vertexSize>(coords, count, out, extent, scale, store);
#endif
    const __m128d mn = _mm_set_pd(extent[1], extent[0]);
    const __m128d inverse = _mm_div_pd(_mm_set1_pd(1.0), _mm_set_pd(extent[3] - extent[1], extent[2] - extent[0]));
    const __m128d sc = _mm_set1_pd(scale);
    const __m128d zero = _mm_setzero_pd();
    const __m128d one = _mm_set1_pd(1.0);
    const __m128d tolerance = _mm_set1_pd(1.0 / 1125899906842624.0); // 2^-50
    for (size_t i = 0; i < count; ++i, coords += 2, out += vertexSize) {
        __builtin_prefetch(coords + 128);
        const __m128d q = _mm_mul_pd(_mm_mul_pd(_mm_sub_pd(_mm_loadu_pd(coords), mn), sc), inverse);
        // Truncated to int32; from 2^31 on (and for NaN) that gives -2^31,
        // for which t + 1 - q below is negative and the lane is not taken.
        const __m128i codes = _mm_cvttpd_epi32(q);
        const __m128d t = _mm_cvtepi32_pd(codes);
        const __m128d margin = _mm_mul_pd(q, tolerance);
        const __m128d clear =
            _mm_and_pd(_mm_cmpgt_pd(_mm_sub_pd(q, t), margin), _mm_cmpgt_pd(_mm_sub_pd(_mm_add_pd(t, one), q), margin));
        if (_mm_movemask_pd(_mm_and_pd(_mm_cmpgt_pd(q, zero), clear)) == 3) {
            store(static_cast<u32>(_mm_cvtsi128_si32(codes)),
                  static_cast<u32>(_mm_cvtsi128_si32(_mm_shuffle_epi32(codes, 1))), out);
        } else {
            store(quantize(coords[0], extent[0], extent[2], scale), quantize(coords[1], extent[1], extent[3], scale),
                  out);
        }
    }
}
#endif

#if defined(__SSE2__)
// Vertices packed as x, y pairs (every input but SpatiaLite's 3- and 4-D
// ones): the same values, two lanes at a time.
void encodeF32Pairs(const double* coords, std::size_t count, u8* out) {
    std::size_t i = 0;
    for (; i + 2 <= count; i += 2, coords += 4, out += 16) {
        __builtin_prefetch(coords + 128);
        const __m128 a = _mm_cvtpd_ps(_mm_loadu_pd(coords));
        const __m128 b = _mm_cvtpd_ps(_mm_loadu_pd(coords + 2));
        _mm_storeu_ps(reinterpret_cast<float*>(out), _mm_movelh_ps(a, b));
    }
    if (i < count) _mm_storel_pi(reinterpret_cast<__m64*>(out), _mm_cvtpd_ps(_mm_loadu_pd(coords)));
}

template <typename Codec>
void encodePairs(const double* coords, std::size_t count, u8* out, const double* extent) {
    quantizeEach<Codec::kSize>(coords, count, out, extent, Codec::kScale,
                               [](u32 x, u32 y, u8* o) { Codec::storeCodes(x, y, o); });
}

template <>
void encodePairs<F32Codec>(const double* coords, std::size_t count, u8* out, const double*) {
    encodeF32Pairs(coords, count, out);
}

// SSE2 hosts are little-endian: the doubles are already stored form.
template <>
void encodePairs<F64Codec>(const double* coords, std::size_t count, u8* out, const double*) {
    if (count) std::memcpy(out, coords, 16 * count);
}
#endif

// 16-bit box code: saturating quantisation limited to 0..65535.
u32 boxCode(double v, double min, double max) {
    const u32 code = quantize(v, min, max, kBoxScale);
    return code > 0xFFFFu ? 0xFFFFu : code;
}

} // namespace

u16 lowerBoxCode(double widened, double bound, double min, double max) {
    u32 code = boxCode(widened, min, max);
    for (int k = 0; k < 2 && code > 0 && dequantize(code, min, max, kBoxScale) > bound; ++k) --code;
    return static_cast<u16>(code);
}

u16 upperBoxCode(double widened, double bound, double min, double max) {
    u32 code = boxCode(widened, min, max);
    for (int k = 0; k < 2 && code < 0xFFFFu && dequantize(code, min, max, kBoxScale) < bound; ++k) ++code;
    return static_cast<u16>(code);
}

void decodeVertices(u32 format, const u8* p, u32 n, point2_t* out, const double* extent) {
    withVertexCodec(format, [=](auto codec) { decodeRun<decltype(codec)>(p, n, out, extent); }, [] {});
}

void encodeVertices(u32 format, const double* coords, std::size_t count, std::size_t stride, u8* out,
                    const double* extent) {
    withVertexCodec(
        format,
        [=](auto codec) {
            using Codec = decltype(codec);
#if defined(__SSE2__)
            if (stride == 2) {
                encodePairs<Codec>(coords, count, out, extent);
                return;
            }
#endif
            encodeEach<Codec>(coords, count, stride, out, extent);
        },
        [] {});
}

} // namespace detail
} // namespace ky
