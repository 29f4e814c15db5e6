#include "app/net/pixel_buffer.hpp"

#include <algorithm>
#include <array>
#include <mutex>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define QV_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define QV_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define QV_POISON(p, n) ((void)(p), (void)(n))
#define QV_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace qv::app {

namespace {

// A decoder's picture, the window's and one on the way: a few blocks cover every session on screen.
constexpr std::size_t kCachedBlocks = 4;

struct Block {
    void* memory = nullptr;
    std::size_t bytes = 0;
};

struct BlockCache {
    std::mutex mutex;
    std::array<Block, kCachedBlocks> blocks{};  // the most recently freed last
    std::size_t count = 0;
};

BlockCache& cache() {
    static BlockCache* const instance = new BlockCache;  // outlives every picture freed during exit
    return *instance;
}

}  // namespace

void* take_pixel_block(std::size_t bytes) {
    if (bytes >= kPixelBlockMinimum) {
        BlockCache& c = cache();
        std::lock_guard lock(c.mutex);
        for (std::size_t i = c.count; i-- > 0;) {
            if (c.blocks[i].bytes != bytes) continue;
            void* memory = c.blocks[i].memory;
            std::move(c.blocks.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                      c.blocks.begin() + static_cast<std::ptrdiff_t>(c.count),
                      c.blocks.begin() + static_cast<std::ptrdiff_t>(i));
            c.blocks[--c.count] = Block{};
            QV_UNPOISON(memory, bytes);
            return memory;
        }
    }
    return ::operator new(bytes);
}

void give_back_pixel_block(void* block, std::size_t bytes) noexcept {
    if (block == nullptr) return;
    if (bytes < kPixelBlockMinimum) {
        ::operator delete(block);
        return;
    }
    Block evicted;
    {
        BlockCache& c = cache();
        std::lock_guard lock(c.mutex);
        if (c.count == kCachedBlocks) {
            // The oldest goes: after a change of picture size it is the one of the old size.
            evicted = c.blocks[0];
            std::move(c.blocks.begin() + 1, c.blocks.end(), c.blocks.begin());
            --c.count;
        }
        QV_POISON(block, bytes);
        c.blocks[c.count++] = Block{block, bytes};
    }
    if (evicted.memory != nullptr) {
        QV_UNPOISON(evicted.memory, evicted.bytes);
        ::operator delete(evicted.memory);
    }
}

}  // namespace qv::app
