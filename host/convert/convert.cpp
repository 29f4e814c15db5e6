#include "host/convert/convert.hpp"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#define QV_CONVERT_AVX2 1
#endif

namespace qv::host {
namespace {

// Pixels are handled as 32-bit words whose lowest byte comes first in memory.
static_assert(std::endian::native == std::endian::little);

// One conversion's blocks, shared with the workers that help with it. A worker may wake late, after the
// conversion is done and its caller gone: it then finds no block left and touches only these counters,
// which is why it holds them by reference count.
struct Progress {
    std::atomic<std::uint32_t> next{0};
    std::atomic<std::uint32_t> done{0};
    std::atomic<unsigned> helpers{0};  // workers that joined so far
    unsigned wanted = 0;               // workers beside the caller
    std::uint32_t blocks = 0;
    std::uint32_t units = 0;
    std::uint32_t block = 0;
    const std::function<void(std::uint32_t, std::uint32_t)>* convert = nullptr;
};

// Takes the next unconverted block until none is left.
void work_on(Progress& p) {
    for (std::uint32_t b = p.next.fetch_add(1); b < p.blocks; b = p.next.fetch_add(1)) {
        const std::uint32_t first = b * p.block;
        (*p.convert)(first, std::min(p.block, p.units - first));
        if (p.done.fetch_add(1) + 1 == p.blocks) p.done.notify_all();
    }
}

// The workers of the conversions that one thread runs, kept from picture to picture: starting threads
// for every picture cost more than a quarter of a 4K picture's conversion. They sleep between pictures
// and end with the thread that started them.
class WorkerPool {
public:
    WorkerPool() = default;
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;
    ~WorkerPool() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (auto& t : threads_) t.join();
    }

    // Converts on `helpers` workers besides the calling thread (fewer when threads cannot be started)
    // and returns once every block is done.
    void run(unsigned helpers, const std::shared_ptr<Progress>& progress) {
        while (threads_.size() < helpers) {
            try {
                threads_.emplace_back([this] {
                    pthread_setname_np(pthread_self(), "qv-convert");
                    serve();
                });
            } catch (const std::system_error&) {
                break;  // the workers there are and the caller share the work
            }
        }
        progress->wanted = helpers;
        if (helpers != 0 && !threads_.empty()) {
            {
                std::lock_guard lock(mutex_);
                current_ = progress;
                ++generation_;
            }
            wake_.notify_all();
        }
        work_on(*progress);
        for (std::uint32_t d = progress->done.load(); d != progress->blocks; d = progress->done.load()) {
            progress->done.wait(d);
        }
    }

private:
    void serve() {
        std::uint64_t seen = 0;
        {
            std::lock_guard lock(mutex_);
            seen = generation_;
        }
        for (;;) {
            std::shared_ptr<Progress> task;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
                if (stopping_) return;
                seen = generation_;
                task = current_;
            }
            // A conversion that wants fewer workers than there are leaves the others asleep.
            if (task->helpers.fetch_add(1) < task->wanted) work_on(*task);
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::uint64_t generation_ = 0;
    std::shared_ptr<Progress> current_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

thread_local WorkerPool worker_pool;

// Converts `units` in blocks of `block` on n workers: n - 1 pooled threads and the calling thread. Each
// takes the next unconverted block until none is left, and the call returns once every block is done.
// A worker the loaded machine wakes late then delays no one.
void run_in_blocks(unsigned n, std::uint32_t units, std::uint32_t block,
                   const std::function<void(std::uint32_t first, std::uint32_t count)>& convert) {
    auto progress = std::make_shared<Progress>();
    progress->blocks = (units + block - 1) / block;
    progress->units = units;
    progress->block = block;
    progress->convert = &convert;
    worker_pool.run(n - 1, progress);
}

// One unscaled row, in blocks of fixed size the compiler can turn into vector instructions.
template <std::uint32_t Red, std::uint32_t Blue>
void copy_row_to_rgb(const std::uint8_t* src, std::uint32_t width, std::uint8_t* out) {
    constexpr std::uint32_t block = 16;
    std::uint32_t x = 0;
    for (; x + block <= width; x += block, src += 4 * block, out += 3 * block) {
        std::uint8_t in[4 * block];
        std::uint8_t rgb[3 * block];
        std::memcpy(in, src, sizeof in);
        for (std::uint32_t i = 0; i < block; ++i) {
            rgb[3 * i] = in[4 * i + Red];
            rgb[3 * i + 1] = in[4 * i + 1];
            rgb[3 * i + 2] = in[4 * i + Blue];
        }
        std::memcpy(out, rgb, sizeof rgb);
    }
    for (; x < width; ++x, src += 4, out += 3) {
        out[0] = src[Red];
        out[1] = src[1];
        out[2] = src[Blue];
    }
}

// floor(sum / d) for the sums of up to 255 x d of one average: a multiply by m = floor(2^32 / d) + 1
// and a shift give the exact quotient while 255 x d x d < 2^32, i.e. d < 4104.
constexpr std::uint32_t kReciprocalLimit = 4104;

std::uint64_t reciprocal_of(std::uint32_t d) { return (std::uint64_t{1} << 32) / d + 1; }

std::uint8_t divide(std::uint32_t sum, std::uint64_t reciprocal) {
    return static_cast<std::uint8_t>((sum * reciprocal) >> 32);
}

std::atomic<bool> wide_vectors_allowed{true};

// Whether this processor runs AVX2 and the conversions may use it.
bool use_avx2() {
#if defined(QV_CONVERT_AVX2)
    static const bool present = __builtin_cpu_supports("avx2") != 0;
    return present && wide_vectors_allowed.load(std::memory_order_relaxed);
#else
    return false;
#endif
}

// Whether output column i is fed by source columns 2i and 2i + 1, for every i.
bool halves_columns(std::span<const ScaleSpan> columns) {
    for (std::uint32_t i = 0; i < columns.size(); ++i) {
        if (columns[i].start != 2 * i || columns[i].end != 2 * i + 2) return false;
    }
    return true;
}

// n output pixels, each the rounded-down average of a 2 x 2 block: source pixels 2i and 2i + 1 of the
// rows a and b. Two channels of a pixel side by side in 16-bit fields never carry into each other.
void halve_pixels(const std::uint8_t* a, const std::uint8_t* b, std::size_t n, std::uint32_t* out) {
    constexpr std::uint32_t mask = 0x00FF00FFu;
    for (std::size_t i = 0; i < n; ++i) {
        std::uint32_t p[4];
        std::memcpy(p, a + 8 * i, 8);
        std::memcpy(p + 2, b + 8 * i, 8);
        const std::uint32_t even = (p[0] & mask) + (p[1] & mask) + (p[2] & mask) + (p[3] & mask);
        const std::uint32_t odd =
            ((p[0] >> 8) & 0xFFu) + ((p[1] >> 8) & 0xFFu) + ((p[2] >> 8) & 0xFFu) + ((p[3] >> 8) & 0xFFu);
        out[i] = ((even >> 2) & mask) | (((odd >> 2) & 0xFFu) << 8);
    }
}

// Per converting thread: the column sums of one output row and the scaled rows themselves.
struct ScaleScratch {
    std::vector<std::uint16_t> sums;
    std::vector<std::uint32_t> top;
    std::vector<std::uint32_t> bottom;
    std::array<std::uint64_t, 17> reciprocals{};  // by column span width, for `reciprocal_rows` rows
    std::uint32_t reciprocal_rows = 0;
};
thread_local ScaleScratch scale_scratch;

// One output row of the scaled picture as 4-byte pixels in the frame's own byte order (the fourth byte
// left 0): each channel the sum over its source block divided by the block's size, rounded down.
void scale_row_pixels(const CapturedFrame& frame, std::span<const ScaleSpan> columns, bool halving, ScaleSpan row_span,
                      std::uint32_t* out, ScaleScratch& scratch) {
    const std::uint8_t* base = frame.pixels.data();
    const std::uint32_t rows = row_span.end - row_span.start;
    const std::size_t n = columns.size();
    if (halving && rows == 2) {
        const std::uint8_t* a = base + row_span.start * frame.stride;
        const std::uint8_t* b = a + frame.stride;
        std::size_t i = 0;
#if defined(__SSE2__)
        // Four output pixels at a time: the two rows added in 16-bit lanes, then each pair of neighbouring
        // pixels; 4 x 255 fits a lane, and the quarter fits a byte again.
        const __m128i zero = _mm_setzero_si128();
        const __m128i colour = _mm_set1_epi32(0x00FFFFFF);
        for (; i + 4 <= n; i += 4) {
            const __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + 8 * i));
            const __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + 8 * i + 16));
            const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 8 * i));
            const __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 8 * i + 16));
            const __m128i s0 = _mm_add_epi16(_mm_unpacklo_epi8(a0, zero), _mm_unpacklo_epi8(b0, zero));
            const __m128i s1 = _mm_add_epi16(_mm_unpackhi_epi8(a0, zero), _mm_unpackhi_epi8(b0, zero));
            const __m128i s2 = _mm_add_epi16(_mm_unpacklo_epi8(a1, zero), _mm_unpacklo_epi8(b1, zero));
            const __m128i s3 = _mm_add_epi16(_mm_unpackhi_epi8(a1, zero), _mm_unpackhi_epi8(b1, zero));
            const __m128i first = _mm_add_epi16(_mm_unpacklo_epi64(s0, s1), _mm_unpackhi_epi64(s0, s1));
            const __m128i second = _mm_add_epi16(_mm_unpacklo_epi64(s2, s3), _mm_unpackhi_epi64(s2, s3));
            const __m128i quarters = _mm_packus_epi16(_mm_srli_epi16(first, 2), _mm_srli_epi16(second, 2));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_and_si128(quarters, colour));
        }
#endif
        halve_pixels(a + 8 * i, b + 8 * i, n - i, out + i);
        return;
    }
    if (rows > 257) {
        // Column sums would not fit 16 bits: sum each block on its own.
        for (std::size_t i = 0; i < n; ++i) {
            const ScaleSpan col = columns[i];
            std::uint32_t sum[3] = {0, 0, 0};
            for (std::uint32_t y = row_span.start; y < row_span.end; ++y) {
                const std::uint8_t* src = base + y * frame.stride + std::size_t{col.start} * 4;
                for (std::uint32_t x = col.start; x < col.end; ++x, src += 4) {
                    sum[0] += src[0];
                    sum[1] += src[1];
                    sum[2] += src[2];
                }
            }
            const std::uint32_t count = rows * (col.end - col.start);
            out[i] = (sum[0] / count) | ((sum[1] / count) << 8) | ((sum[2] / count) << 16);
        }
        return;
    }
    // The rows of the span summed per source byte, in blocks the compiler turns into vector
    // instructions, then each column span summed and divided.
    const std::size_t bytes = std::size_t{frame.width} * 4;
    scratch.sums.resize(bytes);
    std::uint16_t* sums = scratch.sums.data();
    constexpr std::size_t block = 32;
    for (std::uint32_t y = row_span.start; y < row_span.end; ++y) {
        const std::uint8_t* src = base + y * frame.stride;
        const bool first = y == row_span.start;
        std::size_t k = 0;
        for (; k + block <= bytes; k += block) {
            std::uint16_t acc[block];
            if (first) {
                for (std::size_t j = 0; j < block; ++j) acc[j] = src[k + j];
            } else {
                for (std::size_t j = 0; j < block; ++j) acc[j] = static_cast<std::uint16_t>(sums[k + j] + src[k + j]);
            }
            std::memcpy(sums + k, acc, sizeof acc);
        }
        for (; k < bytes; ++k) sums[k] = static_cast<std::uint16_t>((first ? 0 : sums[k]) + src[k]);
    }
    if (scratch.reciprocal_rows != rows) {
        scratch.reciprocal_rows = rows;
        scratch.reciprocals.fill(0);
    }
    for (std::size_t i = 0; i < n; ++i) {
        const ScaleSpan col = columns[i];
        const std::uint32_t width = col.end - col.start;
        std::uint32_t s0 = 0, s1 = 0, s2 = 0;
        for (const std::uint16_t* p = sums + std::size_t{col.start} * 4; p != sums + std::size_t{col.end} * 4; p += 4) {
            s0 += p[0];
            s1 += p[1];
            s2 += p[2];
        }
        const std::uint32_t count = rows * width;
        std::uint32_t pixel = 0;
        if (count < kReciprocalLimit) {
            std::uint64_t m = 0;
            if (width < scratch.reciprocals.size()) {
                m = scratch.reciprocals[width];
                if (m == 0) m = scratch.reciprocals[width] = reciprocal_of(count);
            } else {
                m = reciprocal_of(count);
            }
            pixel = divide(s0, m) | (std::uint32_t{divide(s1, m)} << 8) | (std::uint32_t{divide(s2, m)} << 16);
        } else {
            pixel = (s0 / count) | ((s1 / count) << 8) | ((s2 / count) << 16);
        }
        out[i] = pixel;
    }
}

}  // namespace

std::vector<ScaleSpan> make_scale_spans(std::uint32_t source_length, std::uint32_t output_length) {
    std::vector<ScaleSpan> spans;
    if (source_length == 0 || output_length == 0) {
        return spans;
    }
    spans.reserve(output_length);
    for (std::uint64_t i = 0; i < output_length; ++i) {
        const std::uint64_t floor_start = i * source_length / output_length;
        const std::uint64_t start = std::min<std::uint64_t>(floor_start, source_length - 1);
        std::uint64_t end = (i + 1) * source_length / output_length;
        end = std::max(end, floor_start + 1);
        end = std::min<std::uint64_t>(end, source_length);
        spans.push_back(ScaleSpan{static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(end)});
    }
    return spans;
}

void scale_rows_to_rgb(const CapturedFrame& frame, std::span<const ScaleSpan> columns, ScaleSpan row_span,
                       std::uint8_t* out_row) {
    const std::uint8_t* base = frame.pixels.data();
    if (row_span.end - row_span.start == 1 && columns.size() == frame.width) {
        const std::uint8_t* src = base + row_span.start * frame.stride;
        if (frame.rgba) {
            copy_row_to_rgb<0, 2>(src, frame.width, out_row);
        } else {
            copy_row_to_rgb<2, 0>(src, frame.width, out_row);
        }
        return;
    }
    ScaleScratch& scratch = scale_scratch;
    scratch.top.resize(columns.size());
    scale_row_pixels(frame, columns, halves_columns(columns), row_span, scratch.top.data(), scratch);
    const auto* scaled = reinterpret_cast<const std::uint8_t*>(scratch.top.data());
    if (frame.rgba) {
        copy_row_to_rgb<0, 2>(scaled, static_cast<std::uint32_t>(columns.size()), out_row);
    } else {
        copy_row_to_rgb<2, 0>(scaled, static_cast<std::uint32_t>(columns.size()), out_row);
    }
}

void rgb_rows_worker(const CapturedFrame& frame, std::span<const ScaleSpan> columns,
                     std::span<const ScaleSpan> row_spans, std::span<std::uint8_t> out, std::uint32_t first_row) {
    const std::size_t row_bytes = columns.size() * 3;
    const std::size_t rows = out.size() / row_bytes;
    for (std::size_t r = 0; r < rows; ++r) {
        scale_rows_to_rgb(frame, columns, row_spans[first_row + r], out.data() + r * row_bytes);
    }
}

namespace {

// The unscaled case, two source rows straight to two luma rows and one chroma row of each plane, in
// blocks of 16 pixels of fixed size so the compiler turns each loop into vector instructions; the
// results equal the general path's exactly (the chroma sums fit 16-bit lanes).
template <bool Rgba>
void yuv_pair_unscaled(const std::uint8_t* top, const std::uint8_t* bottom, std::size_t width, std::uint8_t* y0,
                       std::uint8_t* y1, std::uint8_t* u_row, std::uint8_t* v_row) {
    constexpr unsigned red_shift = Rgba ? 0 : 16;
    constexpr unsigned blue_shift = Rgba ? 16 : 0;
    constexpr std::size_t block = 16;
    const auto luma = [](std::uint32_t p) {
        const auto r = static_cast<std::uint16_t>((p >> red_shift) & 0xFF);
        const auto g = static_cast<std::uint16_t>((p >> 8) & 0xFF);
        const auto b = static_cast<std::uint16_t>((p >> blue_shift) & 0xFF);
        return static_cast<std::uint8_t>((static_cast<std::uint16_t>(47 * r + 157 * g + 16 * b + 128) >> 8) + 16);
    };
    const auto chroma = [](std::uint32_t a0, std::uint32_t a1, std::uint32_t b0, std::uint32_t b1, std::uint8_t& u,
                           std::uint8_t& v) {
        // Red and blue in one 16-bit field each, green in another: four pixels never carry out of a field.
        const std::uint32_t rb = (a0 & 0xFF00FFu) + (a1 & 0xFF00FFu) + (b0 & 0xFF00FFu) + (b1 & 0xFF00FFu) + 0x20002u;
        const std::uint32_t gs =
            ((a0 >> 8) & 0xFFu) + ((a1 >> 8) & 0xFFu) + ((b0 >> 8) & 0xFFu) + ((b1 >> 8) & 0xFFu) + 2u;
        const auto red = static_cast<std::int32_t>(((Rgba ? rb : rb >> 16) & 0xFFFFu) >> 2);
        const auto blue = static_cast<std::int32_t>(((Rgba ? rb >> 16 : rb) & 0xFFFFu) >> 2);
        const auto green = static_cast<std::int32_t>(gs >> 2);
        const std::int32_t cu = ((113 * blue - 87 * green - 26 * red + 128) >> 8) + 128;
        const std::int32_t cv = ((113 * red - 102 * green - 11 * blue + 128) >> 8) + 128;
        u = static_cast<std::uint8_t>(std::clamp(cu, 16, 240));
        v = static_cast<std::uint8_t>(std::clamp(cv, 16, 240));
    };
    std::size_t x = 0;
    for (; x + block <= width; x += block) {
        std::uint32_t a[block];
        std::uint32_t b[block];
        std::memcpy(a, top + x * 4, sizeof a);
        std::memcpy(b, bottom + x * 4, sizeof b);
        for (std::size_t i = 0; i < block; ++i) y0[x + i] = luma(a[i]);
        for (std::size_t i = 0; i < block; ++i) y1[x + i] = luma(b[i]);
        // Column sums of the two rows, then the sums of neighbouring columns, each channel apart.
        std::uint16_t red2[block], green2[block], blue2[block];
        for (std::size_t i = 0; i < block; ++i) {
            red2[i] = static_cast<std::uint16_t>(((a[i] >> red_shift) & 0xFF) + ((b[i] >> red_shift) & 0xFF));
            green2[i] = static_cast<std::uint16_t>(((a[i] >> 8) & 0xFF) + ((b[i] >> 8) & 0xFF));
            blue2[i] = static_cast<std::uint16_t>(((a[i] >> blue_shift) & 0xFF) + ((b[i] >> blue_shift) & 0xFF));
        }
        for (std::size_t j = 0; j < block / 2; ++j) {
            const auto red = static_cast<std::int16_t>((red2[2 * j] + red2[2 * j + 1] + 2) >> 2);
            const auto green = static_cast<std::int16_t>((green2[2 * j] + green2[2 * j + 1] + 2) >> 2);
            const auto blue = static_cast<std::int16_t>((blue2[2 * j] + blue2[2 * j + 1] + 2) >> 2);
            // Within 16 bits: |113 x 255| + 128 < 32768.
            const auto cu = static_cast<std::int16_t>(
                ((static_cast<std::int16_t>(113 * blue - 87 * green - 26 * red + 128)) >> 8) + 128);
            const auto cv = static_cast<std::int16_t>(
                ((static_cast<std::int16_t>(113 * red - 102 * green - 11 * blue + 128)) >> 8) + 128);
            u_row[x / 2 + j] = static_cast<std::uint8_t>(std::clamp<std::int16_t>(cu, 16, 240));
            v_row[x / 2 + j] = static_cast<std::uint8_t>(std::clamp<std::int16_t>(cv, 16, 240));
        }
    }
    for (; x + 2 <= width; x += 2) {
        std::uint32_t a[2];
        std::uint32_t b[2];
        std::memcpy(a, top + x * 4, sizeof a);
        std::memcpy(b, bottom + x * 4, sizeof b);
        y0[x] = luma(a[0]);
        y0[x + 1] = luma(a[1]);
        y1[x] = luma(b[0]);
        y1[x + 1] = luma(b[1]);
        chroma(a[0], a[1], b[0], b[1], u_row[x / 2], v_row[x / 2]);
    }
}

#if defined(QV_CONVERT_AVX2)

// Two rows of the output picture straight to two luma rows and a row of each chroma plane, 8 columns a
// step, each channel in a 16-bit lane, with the arithmetic of the portable path (so the same bytes).
// Halving reads its four source rows once and stores no row of scaled pixels between the steps.

// The four channel weights, in the frame's byte order, for each 16-bit lane of a pixel.
__attribute__((target("avx2"))) inline __m256i channel_weights(std::int16_t c0, std::int16_t c1, std::int16_t c2) {
    return _mm256_setr_epi16(c0, c1, c2, 0, c0, c1, c2, 0, c0, c1, c2, 0, c0, c1, c2, 0);
}

struct YuvWeights {
    __m256i y, u, v;
};

__attribute__((target("avx2"))) inline YuvWeights yuv_weights(bool rgba) {
    if (rgba) {
        return {channel_weights(47, 157, 16), channel_weights(-26, -87, 113), channel_weights(113, -102, -11)};
    }
    return {channel_weights(16, 157, 47), channel_weights(113, -87, -26), channel_weights(-11, -102, 113)};
}

// Luma of 8 pixels given as `first` (columns 0, 1 | 4, 5) and `second` (columns 2, 3 | 6, 7), as 32-bit
// values in column order.
__attribute__((target("avx2"))) inline __m256i luma8(__m256i first, __m256i second, __m256i weights) {
    const __m256i sums = _mm256_hadd_epi32(_mm256_madd_epi16(first, weights), _mm256_madd_epi16(second, weights));
    return _mm256_add_epi32(_mm256_srli_epi32(_mm256_add_epi32(sums, _mm256_set1_epi32(128)), 8),
                            _mm256_set1_epi32(16));
}

// 8 columns of two output rows, each row's pixels laid out as luma8 takes them: 8 luma bytes a row and
// 4 bytes of each chroma plane.
__attribute__((target("avx2"))) inline void yuv8(__m256i top_first, __m256i top_second, __m256i bottom_first,
                                                 __m256i bottom_second, const YuvWeights& k, std::uint8_t* y0,
                                                 std::uint8_t* y1, std::uint8_t* u, std::uint8_t* v) {
    // Both luma rows to bytes: T0..T3 B0..B3 | T4..T7 B4..B7, then the halves interleaved by 4 bytes.
    const __m256i luma = _mm256_packus_epi16(
        _mm256_packs_epi32(luma8(top_first, top_second, k.y), luma8(bottom_first, bottom_second, k.y)),
        _mm256_setzero_si256());
    const __m128i rows = _mm_unpacklo_epi32(_mm256_castsi256_si128(luma), _mm256_extracti128_si256(luma, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(y0), rows);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(y1), _mm_srli_si128(rows, 8));

    // Each 2 x 2 block summed (at most 1020 a channel) and averaged with rounding: blocks 0, 1 | 2, 3.
    const __m256i first = _mm256_add_epi16(top_first, bottom_first);
    const __m256i second = _mm256_add_epi16(top_second, bottom_second);
    const __m256i blocks = _mm256_add_epi16(_mm256_unpacklo_epi64(first, second), _mm256_unpackhi_epi64(first, second));
    const __m256i average = _mm256_srli_epi16(_mm256_add_epi16(blocks, _mm256_set1_epi16(2)), 2);
    // U0 U1 V0 V1 | U2 U3 V2 V3, shifted arithmetically and clamped.
    __m256i uv = _mm256_hadd_epi32(_mm256_madd_epi16(average, k.u), _mm256_madd_epi16(average, k.v));
    uv = _mm256_add_epi32(_mm256_srai_epi32(_mm256_add_epi32(uv, _mm256_set1_epi32(128)), 8), _mm256_set1_epi32(128));
    uv = _mm256_min_epi32(_mm256_max_epi32(uv, _mm256_set1_epi32(16)), _mm256_set1_epi32(240));
    const __m256i words = _mm256_packs_epi32(uv, uv);
    const __m256i bytes = _mm256_packus_epi16(words, words);
    const __m128i planes = _mm_unpacklo_epi16(_mm256_castsi256_si128(bytes), _mm256_extracti128_si256(bytes, 1));
    const auto u4 = static_cast<std::uint32_t>(_mm_cvtsi128_si32(planes));
    const auto v4 = static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(planes, 4)));
    std::memcpy(u, &u4, 4);
    std::memcpy(v, &v4, 4);
}

// Rows far apart are read at once: asking for their bytes well ahead keeps the memory busy all along.
constexpr std::size_t read_ahead = 1024;

// Four source pixels of row x and the four below them in z (16 bytes each of a 128-bit half) to two
// output pixels in that half, each channel the rounded-down quarter of its 2 x 2 block: the channels of
// neighbouring pixels put side by side and added in pairs, then the two rows added.
__attribute__((target("avx2"))) inline __m256i quarter_blocks(__m256i x, __m256i z) {
    const __m256i neighbours = _mm256_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15, 0, 4, 1, 5, 2, 6,
                                                3, 7, 8, 12, 9, 13, 10, 14, 11, 15);
    const __m256i ones = _mm256_set1_epi8(1);
    const __m256i top = _mm256_maddubs_epi16(_mm256_shuffle_epi8(x, neighbours), ones);
    const __m256i bottom = _mm256_maddubs_epi16(_mm256_shuffle_epi8(z, neighbours), ones);
    return _mm256_srli_epi16(_mm256_add_epi16(top, bottom), 2);
}

// 8 output pixels from 16 source pixels of rows r0 and r1, laid out as luma8 takes them.
__attribute__((target("avx2"))) inline void halve8(const std::uint8_t* r0, const std::uint8_t* r1, __m256i& first,
                                                   __m256i& second) {
    // Columns 0, 1 | 2, 3 and 4, 5 | 6, 7, then their middle halves swapped.
    const __m256i low = quarter_blocks(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(r0)),
                                       _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r1)));
    const __m256i high = quarter_blocks(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(r0 + 32)),
                                        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r1 + 32)));
    first = _mm256_permute2x128_si256(low, high, 0x20);
    second = _mm256_permute2x128_si256(low, high, 0x31);
}

// Halving both ways: output rows from source rows a0, a1 and b0, b1. Columns [0, done) are converted;
// the rest (fewer than 8) is left to the caller.
__attribute__((target("avx2"))) std::size_t yuv_pair_halved_avx2(const std::uint8_t* a0, const std::uint8_t* a1,
                                                                 const std::uint8_t* b0, const std::uint8_t* b1,
                                                                 std::size_t width, bool rgba, std::uint8_t* y0,
                                                                 std::uint8_t* y1, std::uint8_t* u_row,
                                                                 std::uint8_t* v_row) {
    const YuvWeights k = yuv_weights(rgba);
    std::size_t x = 0;
    for (; x + 8 <= width; x += 8) {
        for (const std::uint8_t* row : {a0, a1, b0, b1}) {
            _mm_prefetch(reinterpret_cast<const char*>(row + 8 * x + read_ahead), _MM_HINT_T0);
        }
        __m256i top_first, top_second, bottom_first, bottom_second;
        halve8(a0 + 8 * x, a1 + 8 * x, top_first, top_second);
        halve8(b0 + 8 * x, b1 + 8 * x, bottom_first, bottom_second);
        yuv8(top_first, top_second, bottom_first, bottom_second, k, y0 + x, y1 + x, u_row + x / 2, v_row + x / 2);
    }
    return x;
}

// Unscaled: output rows from source rows a and b, the same way.
__attribute__((target("avx2"))) std::size_t yuv_pair_unscaled_avx2(const std::uint8_t* a, const std::uint8_t* b,
                                                                   std::size_t width, bool rgba, std::uint8_t* y0,
                                                                   std::uint8_t* y1, std::uint8_t* u_row,
                                                                   std::uint8_t* v_row) {
    const YuvWeights k = yuv_weights(rgba);
    const __m256i zero = _mm256_setzero_si256();
    std::size_t x = 0;
    for (; x + 8 <= width; x += 8) {
        _mm_prefetch(reinterpret_cast<const char*>(a + 4 * x + read_ahead), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(b + 4 * x + read_ahead), _MM_HINT_T0);
        const __m256i top = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + 4 * x));
        const __m256i bottom = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + 4 * x));
        yuv8(_mm256_unpacklo_epi8(top, zero), _mm256_unpackhi_epi8(top, zero), _mm256_unpacklo_epi8(bottom, zero),
             _mm256_unpackhi_epi8(bottom, zero), k, y0 + x, y1 + x, u_row + x / 2, v_row + x / 2);
    }
    return x;
}

#endif
}  // namespace

void yuv_rows_worker(const CapturedFrame& frame, std::span<const ScaleSpan> columns,
                     std::span<const ScaleSpan> row_spans, std::span<std::uint8_t> y, std::span<std::uint8_t> u,
                     std::span<std::uint8_t> v, std::uint32_t first_pair) {
    const std::size_t width = columns.size();
    const std::size_t half = width / 2;
    if (half == 0) {
        return;
    }
    const std::size_t pairs = u.size() / half;
    const bool full_width = width == frame.width;
    const bool halving = halves_columns(columns);
    [[maybe_unused]] const bool wide = use_avx2();
    ScaleScratch& scratch = scale_scratch;
    scratch.top.resize(width);
    scratch.bottom.resize(width);
    for (std::size_t k = 0; k < pairs; ++k) {
        const std::size_t row = 2 * (first_pair + k);
        std::uint8_t* y0 = y.data() + 2 * k * width;
        std::uint8_t* y1 = y0 + width;
        std::uint8_t* u_row = u.data() + k * half;
        std::uint8_t* v_row = v.data() + k * half;
        const ScaleSpan top_span = row_spans[row];
        const ScaleSpan bottom_span = row_spans[row + 1];
        if (full_width && width % 2 == 0 && top_span.end - top_span.start == 1 &&
            bottom_span.end - bottom_span.start == 1) {
            const std::uint8_t* a = frame.pixels.data() + top_span.start * frame.stride;
            const std::uint8_t* b = frame.pixels.data() + bottom_span.start * frame.stride;
            std::size_t done = 0;
#if defined(QV_CONVERT_AVX2)
            if (wide) done = yuv_pair_unscaled_avx2(a, b, width, frame.rgba, y0, y1, u_row, v_row);
#endif
            if (frame.rgba) {
                yuv_pair_unscaled<true>(a + 4 * done, b + 4 * done, width - done, y0 + done, y1 + done,
                                        u_row + done / 2, v_row + done / 2);
            } else {
                yuv_pair_unscaled<false>(a + 4 * done, b + 4 * done, width - done, y0 + done, y1 + done,
                                         u_row + done / 2, v_row + done / 2);
            }
            continue;
        }
#if defined(QV_CONVERT_AVX2)
        if (halving && wide && top_span.end - top_span.start == 2 && bottom_span.end - bottom_span.start == 2) {
            const std::uint8_t* a0 = frame.pixels.data() + top_span.start * frame.stride;
            const std::uint8_t* b0 = frame.pixels.data() + bottom_span.start * frame.stride;
            const std::uint8_t* a1 = a0 + frame.stride;
            const std::uint8_t* b1 = b0 + frame.stride;
            const std::size_t done = yuv_pair_halved_avx2(a0, a1, b0, b1, width, frame.rgba, y0, y1, u_row, v_row);
            if (done == width) continue;
            const std::size_t rest = width - done;
            halve_pixels(a0 + 8 * done, a1 + 8 * done, rest, scratch.top.data());
            halve_pixels(b0 + 8 * done, b1 + 8 * done, rest, scratch.bottom.data());
            const auto* a = reinterpret_cast<const std::uint8_t*>(scratch.top.data());
            const auto* b = reinterpret_cast<const std::uint8_t*>(scratch.bottom.data());
            if (frame.rgba) {
                yuv_pair_unscaled<true>(a, b, rest, y0 + done, y1 + done, u_row + done / 2, v_row + done / 2);
            } else {
                yuv_pair_unscaled<false>(a, b, rest, y0 + done, y1 + done, u_row + done / 2, v_row + done / 2);
            }
            continue;
        }
#endif
        // Scaled: both rows as 4-byte pixels in the frame's order, then the unscaled formulas on them.
        scale_row_pixels(frame, columns, halving, top_span, scratch.top.data(), scratch);
        scale_row_pixels(frame, columns, halving, bottom_span, scratch.bottom.data(), scratch);
        const auto* a = reinterpret_cast<const std::uint8_t*>(scratch.top.data());
        const auto* b = reinterpret_cast<const std::uint8_t*>(scratch.bottom.data());
        if (frame.rgba) {
            yuv_pair_unscaled<true>(a, b, width, y0, y1, u_row, v_row);
        } else {
            yuv_pair_unscaled<false>(a, b, width, y0, y1, u_row, v_row);
        }
    }
}

void allow_wide_vectors(bool allowed) { wide_vectors_allowed.store(allowed); }

unsigned conversion_workers(std::uint32_t units) {
    unsigned processors = std::thread::hardware_concurrency();
    if (processors == 0) {
        processors = 2;
    }
    return std::max(1u, std::min({processors, 4u, units}));
}

void convert_to_rgb_into(const CapturedFrame& frame, std::uint32_t out_width, std::uint32_t out_height,
                         std::vector<std::uint8_t>& out) {
    out.resize(std::size_t{out_width} * out_height * 3);  // every byte is written below
    const auto columns = make_scale_spans(frame.width, out_width);
    const auto rows = make_scale_spans(frame.height, out_height);
    const unsigned n = conversion_workers(out_height);
    const std::size_t row_bytes = std::size_t{out_width} * 3;
    run_in_blocks(n, out_height, 32, [&](std::uint32_t first, std::uint32_t count) {
        rgb_rows_worker(frame, columns, rows, std::span(out).subspan(first * row_bytes, count * row_bytes), first);
    });
}

std::vector<std::uint8_t> convert_to_rgb(const CapturedFrame& frame, std::uint32_t out_width,
                                         std::uint32_t out_height) {
    std::vector<std::uint8_t> out;
    convert_to_rgb_into(frame, out_width, out_height, out);
    return out;
}

void convert_to_i420_into(const CapturedFrame& frame, std::uint32_t out_width, std::uint32_t out_height,
                          std::vector<std::uint8_t>& out) {
    const std::size_t luma = std::size_t{out_width} * out_height;
    const std::size_t chroma = luma / 4;
    out.resize(luma + 2 * chroma);
    const auto columns = make_scale_spans(frame.width, out_width);
    const auto rows = make_scale_spans(frame.height, out_height);
    const std::uint32_t pairs = out_height / 2;
    const unsigned n = conversion_workers(pairs);
    const std::size_t half = out_width / 2;
    std::span<std::uint8_t> all(out);
    const auto y_plane = all.subspan(0, luma);
    const auto u_plane = all.subspan(luma, chroma);
    const auto v_plane = all.subspan(luma + chroma, chroma);
    run_in_blocks(n, pairs, 16, [&](std::uint32_t first, std::uint32_t count) {
        yuv_rows_worker(frame, columns, rows,
                        y_plane.subspan(2 * first * std::size_t{out_width}, 2 * count * std::size_t{out_width}),
                        u_plane.subspan(first * half, count * half), v_plane.subspan(first * half, count * half),
                        first);
    });
}

std::vector<std::uint8_t> convert_to_i420(const CapturedFrame& frame, std::uint32_t out_width,
                                          std::uint32_t out_height) {
    std::vector<std::uint8_t> out;
    convert_to_i420_into(frame, out_width, out_height, out);
    return out;
}

}  // namespace qv::host

namespace qv::host {

PictureSize target_picture_size(std::uint32_t width, std::uint32_t height, std::uint32_t max_width) {
    PictureSize size{width, height};
    if (width > max_width) {
        size.width = max_width;
        size.height = static_cast<std::uint32_t>(std::uint64_t{height} * max_width / width);
    }
    size.width = std::max(size.width & ~1u, 2u);
    size.height = std::max(size.height & ~1u, 2u);
    return size;
}

}  // namespace qv::host
