// Little-endian unaligned loads and stores. The image format is little-endian
// and nothing in it is aligned, so every multi-byte value goes through these.
#pragma once

#include <cstdint>
#include <cstring>

#if !defined(__BYTE_ORDER__) || __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "norldb reads and writes little-endian images and needs a little-endian host"
#endif

namespace ky {
namespace detail {

template <typename T>
inline T loadLE(const void* p) {
    T v;
    std::memcpy(&v, p, sizeof(T));
    return v;
}

template <typename T>
inline void storeLE(void* p, T v) {
    std::memcpy(p, &v, sizeof(T));
}

// 24-bit unsigned value, three bytes little-endian.
inline std::uint32_t loadU24(const void* p) {
    const unsigned char* b = static_cast<const unsigned char*>(p);
    return static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
           (static_cast<std::uint32_t>(b[2]) << 16);
}

inline void storeU24(void* p, std::uint32_t v) {
    unsigned char* b = static_cast<unsigned char*>(p);
    b[0] = static_cast<unsigned char>(v);
    b[1] = static_cast<unsigned char>(v >> 8);
    b[2] = static_cast<unsigned char>(v >> 16);
}

} // namespace detail
} // namespace ky
