// Mapping between coordinates or normalised numbers and their integer codes.
#pragma once

#include <cstdint>

namespace ky {
namespace detail {

// value = (max - min) * code / scale + min, the multiplication first.
inline double dequantize(double code, double min, double max, double scale) { return (max - min) * code / scale + min; }

// Truncation toward zero into an unsigned 32-bit value with saturation; NaN
// gives 0.
inline std::uint32_t saturateU32(double v) {
    if (!(v > 0.0)) return 0;
    if (v >= 4294967295.0) return 0xFFFFFFFFu;
    return static_cast<std::uint32_t>(v);
}

// Truncation toward zero into a signed 32-bit value with saturation; NaN
// gives 0.
inline std::int32_t saturateI32(double v) {
    if (v != v) return 0;
    if (v <= -2147483648.0) return INT32_MIN;
    if (v >= 2147483647.0) return INT32_MAX;
    return static_cast<std::int32_t>(v);
}

// code = (v - min) * scale / (max - min), in that order, truncated with
// saturation.
inline std::uint32_t quantize(double v, double min, double max, double scale) {
    return saturateU32((v - min) * scale / (max - min));
}

} // namespace detail
} // namespace ky
