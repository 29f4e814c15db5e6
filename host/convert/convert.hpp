// Converts a captured picture to I420 (for H.264) or packed RGB (for JPEG), scaling down by area
// averaging on the way, with the rows split over a few worker threads that each converting thread keeps.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "host/convert/captured_frame.hpp"

namespace qv::host {

// Source positions [start, end) that feed one output column or row.
struct ScaleSpan {
    std::uint32_t start = 0;
    std::uint32_t end = 0;
    bool operator==(const ScaleSpan&) const = default;
};

// One span per output position; each holds at least one source position and together they cover the
// source. Both lengths at least 1.
std::vector<ScaleSpan> make_scale_spans(std::uint32_t source_length, std::uint32_t output_length);

// One output row of packed RGB (3 bytes per column span) from the source rows in row_span.
void scale_rows_to_rgb(const CapturedFrame& frame, std::span<const ScaleSpan> columns, ScaleSpan row_span,
                       std::uint8_t* out_row);

// Output rows [first_row, first_row + rows) into `out` (rows x columns.size() x 3 bytes).
void rgb_rows_worker(const CapturedFrame& frame, std::span<const ScaleSpan> columns,
                     std::span<const ScaleSpan> row_spans, std::span<std::uint8_t> out, std::uint32_t first_row);

// Output row pairs from first_pair on, into the matching slices of the planes (y: 2 rows per pair,
// u and v: 1 row of width/2 per pair).
void yuv_rows_worker(const CapturedFrame& frame, std::span<const ScaleSpan> columns,
                     std::span<const ScaleSpan> row_spans, std::span<std::uint8_t> y, std::span<std::uint8_t> u,
                     std::span<std::uint8_t> v, std::uint32_t first_pair);

// Whether the conversions may use the processor's wider vector instructions where it has them (the
// default); off, they take the portable path, which gives the same bytes.
void allow_wide_vectors(bool allowed);

// How many workers a conversion of `units` uses: min(processors, 4, units), at least 1.
unsigned conversion_workers(std::uint32_t units);

// out_width x out_height x 3 bytes. The frame must be usable(); both sizes at least 1.
std::vector<std::uint8_t> convert_to_rgb(const CapturedFrame& frame, std::uint32_t out_width, std::uint32_t out_height);
void convert_to_rgb_into(const CapturedFrame& frame, std::uint32_t out_width, std::uint32_t out_height,
                         std::vector<std::uint8_t>& out);

// Y, then U, then V, out_width x out_height x 3 / 2 bytes. The frame must be usable(); both sizes even
// and at least 2.
std::vector<std::uint8_t> convert_to_i420(const CapturedFrame& frame, std::uint32_t out_width,
                                          std::uint32_t out_height);
// The same into a buffer that the caller reuses from picture to picture.
void convert_to_i420_into(const CapturedFrame& frame, std::uint32_t out_width, std::uint32_t out_height,
                          std::vector<std::uint8_t>& out);

}  // namespace qv::host

namespace qv::host {

struct PictureSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const PictureSize&) const = default;
};

// The size an encoder sends a picture at: no wider than max_width (height scaled alike), never
// enlarged, both sides even and at least 2.
PictureSize target_picture_size(std::uint32_t width, std::uint32_t height, std::uint32_t max_width);

}  // namespace qv::host
