// Fresh memory in large blocks: vectors that leave new elements uninitialised
// and a hint for huge pages. On some systems faulting in fresh small pages
// (with the kernel clearing each) costs more than the work done in them, so a
// large array that is about to be written whole should neither be zero-filled
// first nor faulted 4 KiB at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace ky {
namespace detail {

// An allocator whose vectors default-initialise new elements: for trivial
// types resize() writes nothing, so the first pass that fills the elements is
// the only one over the memory.
template <typename T>
class UninitialisedAllocator : public std::allocator<T> {
public:
    template <typename U>
    struct rebind {
        typedef UninitialisedAllocator<U> other;
    };
    UninitialisedAllocator() = default;
    template <typename U>
    UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept {}

    template <typename U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

template <typename T>
using UninitialisedVector = std::vector<T, UninitialisedAllocator<T>>;

// Asks for huge pages over the whole 2 MiB pages inside [p, p + bytes): the
// fresh memory there is then faulted 2 MiB at a time. A hint only, for memory
// about to be written; a block holds a whole huge page from 4 MiB on.
inline void preferLargePages(const void* p, size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    const std::uintptr_t kLarge = 2u << 20;
    if (bytes < 2 * kLarge) return;
    const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(p);
    const std::uintptr_t first = (at + kLarge - 1) & ~(kLarge - 1);
    const std::uintptr_t last = (at + bytes) & ~(kLarge - 1);
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
    (void)p;
    (void)bytes;
#endif
}

// Gives `v` room for `n` elements, asking for huge pages over a large new
// block before anything is written into it.
template <typename Vector>
void reserveLarge(Vector& v, size_t n) {
    if (n <= v.capacity()) return;
    v.reserve(n);
    preferLargePages(v.data(), v.capacity() * sizeof(typename Vector::value_type));
}

} // namespace detail
} // namespace ky
