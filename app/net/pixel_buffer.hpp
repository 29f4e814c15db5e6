// Picture memory. A session decodes a new picture many times a second and the window drops the one it has
// drawn, so the buffers come from a small cache of recently freed blocks instead of fresh pages, and their
// bytes are left for the decoder to write instead of being zeroed first: at 1080p a fresh, zeroed buffer
// per picture costs about as much as the conversion that fills it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>
#include <vector>

namespace qv::app {

// Blocks of at least this size are cached; smaller ones go straight to the heap.
inline constexpr std::size_t kPixelBlockMinimum = 256 * 1024;

void* take_pixel_block(std::size_t bytes);
void give_back_pixel_block(void* block, std::size_t bytes) noexcept;

template <class T>
struct PixelAllocator {
    using value_type = T;

    PixelAllocator() noexcept = default;
    template <class U>
    PixelAllocator(const PixelAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
        return static_cast<T*>(take_pixel_block(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept { give_back_pixel_block(p, n * sizeof(T)); }

    // Growing the buffer leaves the new elements unset: the decoder writes every byte.
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }

    friend bool operator==(const PixelAllocator&, const PixelAllocator&) noexcept { return true; }
};

using PixelBuffer = std::vector<std::uint8_t, PixelAllocator<std::uint8_t>>;

}  // namespace qv::app
