/*
 * Scales a captured four-byte-per-pixel frame and converts it to packed RGB or to planar I420.
 * Spans computed once per axis say which source columns and rows feed each output pixel, and
 * scale_rows_to_rgb averages those boxes one output row at a time. The I420 path builds on the
 * same RGB rows, taking them in pairs because a chroma sample covers two rows. Output rows are
 * split among a few threads that write to separate slices of the buffer and only read shared data,
 * so no locking is needed.
 */
#include "host/convert.hpp"

#include <algorithm>
#include <functional>
#include <system_error>
#include <thread>

namespace qv::host {
namespace {

// Green is at offset 1 in both layouts, and the fourth byte is not read.
struct Channels {
    std::uint32_t red;   // byte offset of red within a pixel
    std::uint32_t blue;
};

Channels channels_of(const CapturedFrame& frame) { return frame.rgba ? Channels{0, 2} : Channels{2, 0}; }

// Runs job(i) for i in [0, n) on n threads and waits for all; a thread that cannot be started leaves its
// job to the calling thread.
void run_parallel(unsigned n, const std::function<void(unsigned)>& job) {
    // Also covers n = 0, where job(0) still runs once.
    if (n <= 1) {
        job(0);
        return;
    }
    std::vector<std::thread> threads;
    // With the room reserved, emplace_back cannot fail on growing the vector while earlier threads
    // are running; destroying a joinable thread would end the process.
    threads.reserve(n);
    std::vector<unsigned> left_over;
    for (unsigned i = 0; i < n; ++i) {
        try {
            threads.emplace_back(job, i);
        } catch (const std::system_error&) {
            left_over.push_back(i);
        }
    }
    for (const unsigned i : left_over) {
        job(i);
    }
    // The jobs refer to the caller's locals, so no thread may outlive this call.
    for (std::thread& t : threads) {
        t.join();
    }
}

}  // namespace

// Splits source_length into one half-open span per output position. Shrinking 5 to 2 gives [0,2)
// and [2,5), with no gap or overlap. Enlarging 2 to 4 gives [0,1), [0,1), [1,2), [1,2), so pixels
// repeat. A zero length on either side gives no spans.
std::vector<ScaleSpan> make_scale_spans(std::uint32_t source_length, std::uint32_t output_length) {
    std::vector<ScaleSpan> spans;
    if (source_length == 0 || output_length == 0) {
        return spans;
    }
    spans.reserve(output_length);
    for (std::uint64_t i = 0; i < output_length; ++i) {
        // The index is 64-bit so that the product with the length cannot overflow.
        const std::uint64_t floor_start = i * source_length / output_length;
        const std::uint64_t start = std::min<std::uint64_t>(floor_start, source_length - 1);
        std::uint64_t end = (i + 1) * source_length / output_length;
        // When enlarging, both ends can round to the same number. Forcing at least one source
        // pixel keeps the averaging from dividing by zero.
        end = std::max(end, floor_start + 1);
        end = std::min<std::uint64_t>(end, source_length);
        spans.push_back(ScaleSpan{static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(end)});
    }
    return spans;
}

void scale_rows_to_rgb(const CapturedFrame& frame, std::span<const ScaleSpan> columns, ScaleSpan row_span,
                       std::uint8_t* out_row) {
    const Channels ch = channels_of(frame);
    const std::uint8_t* base = frame.pixels.data();
    // As many columns as the frame is wide means each span is one pixel, so a plain copy gives the
    // same result as averaging boxes of one.
    if (row_span.end - row_span.start == 1 && columns.size() == frame.width) {
        const std::uint8_t* src = base + row_span.start * frame.stride;
        for (std::uint32_t x = 0; x < frame.width; ++x, src += 4, out_row += 3) {
            out_row[0] = src[ch.red];
            out_row[1] = src[1];
            out_row[2] = src[ch.blue];
        }
        return;
    }
    const std::uint32_t rows = row_span.end - row_span.start;
    for (const ScaleSpan& col : columns) {
        // A 32-bit sum holds a box of up to 16,843,009 pixels at the full value 255.
        std::uint32_t r = 0, g = 0, b = 0;
        for (std::uint32_t y = row_span.start; y < row_span.end; ++y) {
            const std::uint8_t* src = base + y * frame.stride + std::size_t{col.start} * 4;
            for (std::uint32_t x = col.start; x < col.end; ++x, src += 4) {
                r += src[ch.red];
                g += src[1];
                b += src[ch.blue];
            }
        }
        const std::uint32_t count = rows * (col.end - col.start);
        // The average is rounded down: 10 and 13 give 11.
        out_row[0] = static_cast<std::uint8_t>(r / count);
        out_row[1] = static_cast<std::uint8_t>(g / count);
        out_row[2] = static_cast<std::uint8_t>(b / count);
        out_row += 3;
    }
}

// Fills out from its start, while first_row selects the matching spans in the whole picture's
// list. The number of rows follows from the size of out, and columns must not be empty because its
// row size is the divisor.
void rgb_rows_worker(const CapturedFrame& frame, std::span<const ScaleSpan> columns,
                     std::span<const ScaleSpan> row_spans, std::span<std::uint8_t> out, std::uint32_t first_row) {
    const std::size_t row_bytes = columns.size() * 3;
    const std::size_t rows = out.size() / row_bytes;
    for (std::size_t r = 0; r < rows; ++r) {
        scale_rows_to_rgb(frame, columns, row_spans[first_row + r], out.data() + r * row_bytes);
    }
}

// Turns each pair of output rows into two luma rows and one row each of U and V. The number of
// pairs comes from the size of u, so y must hold two full rows for each, and row_spans must reach
// 2 * (first_pair + pairs).
void yuv_rows_worker(const CapturedFrame& frame, std::span<const ScaleSpan> columns,
                     std::span<const ScaleSpan> row_spans, std::span<std::uint8_t> y, std::span<std::uint8_t> u,
                     std::span<std::uint8_t> v, std::uint32_t first_pair) {
    const std::size_t width = columns.size();
    const std::size_t half = width / 2;
    if (half == 0) {
        return;
    }
    const std::size_t pairs = u.size() / half;
    std::vector<std::uint8_t> top(width * 3);
    std::vector<std::uint8_t> bottom(width * 3);
    for (std::size_t k = 0; k < pairs; ++k) {
        const std::size_t row = 2 * (first_pair + k);
        scale_rows_to_rgb(frame, columns, row_spans[row], top.data());
        scale_rows_to_rgb(frame, columns, row_spans[row + 1], bottom.data());
        std::uint8_t* y0 = y.data() + 2 * k * width;
        std::uint8_t* y1 = y0 + width;
        for (std::size_t x = 0; x < width; ++x) {
            const std::uint8_t* a = &top[3 * x];
            const std::uint8_t* b = &bottom[3 * x];
            // The weights add up to 220, so the largest sum is 255 * 220 + 128 = 56228 and fits 16
            // bits. White gives 219 + 16 = 235 and black gives 16.
            y0[x] = static_cast<std::uint8_t>(
                ((static_cast<std::uint16_t>(47 * a[0] + 157 * a[1] + 16 * a[2] + 128)) >> 8) + 16);
            y1[x] = static_cast<std::uint8_t>(
                ((static_cast<std::uint16_t>(47 * b[0] + 157 * b[1] + 16 * b[2] + 128)) >> 8) + 16);
        }
        std::uint8_t* u_row = u.data() + k * half;
        std::uint8_t* v_row = v.data() + k * half;
        for (std::size_t j = 0; j < half; ++j) {
            const std::uint8_t* a = &top[6 * j];
            const std::uint8_t* b = &bottom[6 * j];
            // Averages a 2x2 block, two neighbouring pixels from each row; the 2 added before the
            // shift rounds to nearest.
            const std::int32_t red = (a[0] + a[3] + b[0] + b[3] + 2) >> 2;
            const std::int32_t green = (a[1] + a[4] + b[1] + b[4] + 2) >> 2;
            const std::int32_t blue = (a[2] + a[5] + b[2] + b[5] + 2) >> 2;
            // The weights cancel out for equal inputs, so any grey gives exactly 128. Negative
            // sums rely on the arithmetic right shift that C++20 guarantees.
            const std::int32_t cu = ((113 * blue - 87 * green - 26 * red + 128) >> 8) + 128;
            const std::int32_t cv = ((113 * red - 102 * green - 11 * blue + 128) >> 8) + 128;
            // Rounding can pass the range by one: pure blue gives (28815 + 128) >> 8 = 113, so
            // 241, which is cut to 240.
            u_row[j] = static_cast<std::uint8_t>(std::clamp(cu, 16, 240));
            v_row[j] = static_cast<std::uint8_t>(std::clamp(cv, 16, 240));
        }
    }
}

unsigned conversion_workers(std::uint32_t units) {
    // The library may return 0 when the number is unknown. The result lies between 1 and 4 and
    // exceeds units only when units is 0.
    unsigned processors = std::thread::hardware_concurrency();
    if (processors == 0) {
        processors = 2;
    }
    return std::max(1u, std::min({processors, 4u, units}));
}

void convert_to_rgb_into(const CapturedFrame& frame, std::uint32_t out_width, std::uint32_t out_height,
                         std::vector<std::uint8_t>& out) {
    out.assign(std::size_t{out_width} * out_height * 3, 0);
    const auto columns = make_scale_spans(frame.width, out_width);
    const auto rows = make_scale_spans(frame.height, out_height);
    const unsigned n = conversion_workers(out_height);
    // Rounded up so that the shares cover all rows: 10 rows on 4 workers are split 3, 3, 3 and 1.
    const std::uint32_t per_worker = (out_height + n - 1) / n;
    const std::size_t row_bytes = std::size_t{out_width} * 3;
    run_parallel(n, [&](unsigned i) {
        const std::uint32_t first = i * per_worker;
        // Rounding up can leave a late worker without rows: 5 rows on 4 workers are split 2, 2 and
        // 1, and the fourth would start at 6.
        if (first >= out_height) return;
        const std::uint32_t count = std::min(per_worker, out_height - first);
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
    // Needs an even width and height, as target_picture_size returns them; then a quarter of the
    // luma size equals half the width times the row pairs. A 4x2 picture takes 8 + 2 + 2 bytes.
    const std::size_t chroma = luma / 4;
    // A reused buffer keeps its old bytes here; the workers overwrite them.
    out.resize(luma + 2 * chroma);
    const auto columns = make_scale_spans(frame.width, out_width);
    const auto rows = make_scale_spans(frame.height, out_height);
    const std::uint32_t pairs = out_height / 2;
    const unsigned n = conversion_workers(pairs);
    const std::uint32_t per_worker = (pairs + n - 1) / n;
    const std::size_t half = out_width / 2;
    std::span<std::uint8_t> all(out);
    const auto y_plane = all.subspan(0, luma);
    const auto u_plane = all.subspan(luma, chroma);
    const auto v_plane = all.subspan(luma + chroma, chroma);
    run_parallel(n, [&](unsigned i) {
        const std::uint32_t first = i * per_worker;
        if (first >= pairs) return;
        const std::uint32_t count = std::min(per_worker, pairs - first);
        // Luma advances two full rows per pair and chroma one half-width row, so all three slices
        // start at the same place in the picture.
        yuv_rows_worker(frame, columns, rows, y_plane.subspan(2 * first * std::size_t{out_width}, 2 * count * std::size_t{out_width}),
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

// Shrinks to max_width with the height in proportion and never enlarges for it. 1366x768 with a
// limit of 1000 gives a height of 562 after rounding down.
PictureSize target_picture_size(std::uint32_t width, std::uint32_t height, std::uint32_t max_width) {
    PictureSize size{width, height};
    if (width > max_width) {
        size.width = max_width;
        size.height = static_cast<std::uint32_t>(std::uint64_t{height} * max_width / width);
    }
    // Clearing the lowest bit makes the size even, as the I420 conversion needs: 1367x769 becomes
    // 1366x768. A side of 0 or 1 becomes 2.
    size.width = std::max(size.width & ~1u, 2u);
    size.height = std::max(size.height & ~1u, 2u);
    return size;
}

}  // namespace qv::host
