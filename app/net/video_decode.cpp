/*
 * Turns compressed frames into RGBA pictures by two separate ways. An H.264 access unit is cut
 * into NAL units, each is fed to a decoder that the caller opened earlier, and the YUV planes it
 * yields are converted row by row in integer arithmetic. That decoder carries reference pictures
 * from call to call, so frames must reach it in order. A JPEG needs no earlier state: it gets a
 * handle for the one call, and TurboJPEG writes the RGBA itself. A failure comes back as an error
 * value.
 */
#include "app/net/video_decode.hpp"

#include <turbojpeg.h>
#include <wels/codec_api.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>
#include <string>

namespace qv::app {

using common::Error;

void H264DecoderDeleter::operator()(ISVCDecoder* decoder) const {
    if (decoder == nullptr) return;
    decoder->Uninitialize();
    WelsDestroyDecoder(decoder);
}

common::Expected<H264Decoder> open_h264_decoder() {
    ISVCDecoder* raw = nullptr;
    if (WelsCreateDecoder(&raw) != 0 || raw == nullptr) {
        return Error("cannot open the H.264 decoder", Error("WelsCreateDecoder failed"));
    }
    // Ownership is taken before Initialize, so that each error return below destroys the decoder
    // through the deleter.
    H264Decoder decoder(raw);
    SDecodingParam param{};
    param.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
    const long code = decoder->Initialize(&param);
    if (code != 0) {
        return Error("cannot open the H.264 decoder", Error("Initialize failed: " + std::to_string(code)));
    }
    // Quiet (the library would write its own lines to the terminal), on the calling thread, and without
    // concealment: a damaged picture is dropped rather than shown patched.
    struct Setting {
        DECODER_OPTION option;
        int value;
        const char* name;
    };
    for (const Setting& s : {Setting{DECODER_OPTION_TRACE_LEVEL, WELS_LOG_QUIET, "trace level"},
                             Setting{DECODER_OPTION_NUM_OF_THREADS, 0, "threads"},
                             Setting{DECODER_OPTION_ERROR_CON_IDC, ERROR_CON_DISABLE, "error concealment"}}) {
        // SetOption takes a pointer to a writable value, and the table entry is const, hence the
        // copy.
        int value = s.value;
        if (const long set = decoder->SetOption(s.option, &value); set != 0) {
            return Error("cannot open the H.264 decoder",
                         Error(std::string("setting the ") + s.name + " failed: " + std::to_string(set)));
        }
    }
    return decoder;
}

std::vector<std::span<const std::uint8_t>> split_nal_units(std::span<const std::uint8_t> data) {
    // A start code is 0x01 after at least two zeros; a unit begins at the last two of them.
    std::vector<std::size_t> starts;
    // For 00 00 00 01 67 00 00 01 68 the ones at 3 and 7 give the starts 1 and 5, so the units are
    // bytes 1 to 4 and 5 to 8. When a later start code has three zeros, its first one stays at the
    // tail of the unit before. Fewer than three bytes give no unit.
    for (std::size_t i = 2; i < data.size(); ++i) {
        if (data[i] == 1 && data[i - 1] == 0 && data[i - 2] == 0) starts.push_back(i - 2);
    }
    std::vector<std::span<const std::uint8_t>> units;
    units.reserve(starts.size());
    for (std::size_t k = 0; k < starts.size(); ++k) {
        const std::size_t end = k + 1 < starts.size() ? starts[k + 1] : data.size();
        units.push_back(data.subspan(starts[k], end - starts[k]));
    }
    return units;
}

namespace {

// Limited-range BT.709 in 8-bit fixed point; y_term folds in the -16 offset and the rounding.
inline int y_term(int y) { return 298 * y - 298 * 16 + 128; }
// The factors are scaled by 256, so 459 stands for about 1.79. Chroma is centred on 128: a grey
// pixel adds nothing here and depends on y_term alone.
inline int red_term(int v) { return 459 * (v - 128); }
inline int green_term(int u, int v) { return -55 * (u - 128) - 136 * (v - 128); }
inline int blue_term(int u) { return 541 * (u - 128); }
// The shift undoes the scale of 256, and the clamp catches values outside the limited range.
// White, y = 235, gives 65390 >> 8 = 255; y = 255 gives 71350 >> 8 = 278, which is cut to 255.
inline std::uint32_t channel(int sum) { return static_cast<std::uint32_t>(std::min(std::max(sum >> 8, 0), 255)); }
// Red sits in the lowest byte, so that a little-endian store puts the bytes in the order R, G, B,
// A; alpha is always opaque.
inline std::uint32_t pixel(int c, int r, int g, int b) {
    return channel(c + r) | channel(c + g) << 8 | channel(c + b) << 16 | 0xFF000000u;
}

// One row in blocks of fixed size with no branch inside, which the compiler turns into vector instructions;
// the chroma terms are widened to one per pixel first so the pixel loop is element by element. The 32-bit
// products want AVX2's wide multiply; processors without it take the baseline copy.
__attribute__((target_clones("avx2", "default"))) void convert_row(const std::uint8_t* y, const std::uint8_t* u,
                                                                   const std::uint8_t* v, std::uint32_t width,
                                                                   std::uint8_t* out) {
    // The block has to be even, because two neighbouring pixels share one chroma sample: 32 luma
    // samples go with 16 of each chroma plane, and x / 2 stays exact.
    constexpr std::uint32_t block = 32;
    std::uint32_t x = 0;
    for (; x + block <= width; x += block) {
        std::uint8_t ys[block];
        std::uint8_t us[block / 2];
        std::uint8_t vs[block / 2];
        std::memcpy(ys, y + x, sizeof ys);
        std::memcpy(us, u + x / 2, sizeof us);
        std::memcpy(vs, v + x / 2, sizeof vs);
        int r[block];
        int g[block];
        int b[block];
        for (std::uint32_t i = 0; i < block / 2; ++i) {
            const int rt = red_term(vs[i]);
            const int gt = green_term(us[i], vs[i]);
            const int bt = blue_term(us[i]);
            r[2 * i] = rt;
            r[2 * i + 1] = rt;
            g[2 * i] = gt;
            g[2 * i + 1] = gt;
            b[2 * i] = bt;
            b[2 * i + 1] = bt;
        }
        std::uint32_t pixels[block];
        for (std::uint32_t i = 0; i < block; ++i) pixels[i] = pixel(y_term(ys[i]), r[i], g[i], b[i]);
        static_assert(std::endian::native == std::endian::little);
        std::memcpy(out + std::size_t{x} * 4, pixels, sizeof pixels);
    }
    // The pixels left after the last full block: a width of 70 leaves 6. With an odd width the
    // last pixel has a chroma sample to itself, so a chroma row must hold (width + 1) / 2 samples.
    for (; x < width; ++x) {
        const std::uint32_t p =
            pixel(y_term(y[x]), red_term(v[x / 2]), green_term(u[x / 2], v[x / 2]), blue_term(u[x / 2]));
        std::memcpy(out + std::size_t{x} * 4, &p, 4);
    }
}

}  // namespace

void i420_to_rgba(const std::uint8_t* y_plane, int y_stride, const std::uint8_t* u_plane, const std::uint8_t* v_plane,
                  int uv_stride, std::uint32_t width, std::uint32_t height, std::uint8_t* rgba) {
    for (std::uint32_t row = 0; row < height; ++row) {
        // Rows 0 and 1 both read chroma row 0, rows 2 and 3 read row 1. The source strides may be
        // larger than the width, while the output rows follow each other without padding.
        convert_row(y_plane + static_cast<std::ptrdiff_t>(row) * y_stride,
                    u_plane + static_cast<std::ptrdiff_t>(row / 2) * uv_stride,
                    v_plane + static_cast<std::ptrdiff_t>(row / 2) * uv_stride, width,
                    rgba + static_cast<std::size_t>(row) * width * 4);
    }
}

namespace {

// The picture a decode or flush call yielded, converted; none when it yielded none.
std::optional<DecodedPicture> yielded_picture(unsigned char* const planes[3], const SBufferInfo& info) {
    // A status of 1 means that a picture is ready. The planes are the decoder's own memory, so
    // they are converted here, before the next call on the decoder can overwrite them.
    if (info.iBufferStatus != 1 || planes[0] == nullptr) return std::nullopt;
    const SSysMEMBuffer& buffer = info.UsrData.sSystemBuffer;
    if (buffer.iWidth <= 0 || buffer.iHeight <= 0) return std::nullopt;
    DecodedPicture picture;
    picture.width = static_cast<std::uint32_t>(buffer.iWidth);
    picture.height = static_cast<std::uint32_t>(buffer.iHeight);
    picture.rgba.resize(static_cast<std::size_t>(picture.width) * picture.height * 4);
    // The second stride covers both chroma planes.
    i420_to_rgba(planes[0], buffer.iStride[0], planes[1], planes[2], buffer.iStride[1], picture.width, picture.height,
                 picture.rgba.data());
    return picture;
}

}  // namespace

common::Expected<DecodedPicture> decode_h264_frame(H264Decoder& decoder, std::span<const std::uint8_t> data) {
    // One error serves a missing decoder, oversized data and an access unit without a picture. The
    // size limit keeps the cast of a unit's size to int below from overflowing.
    const Error none("no decodable frame yet (waiting for a keyframe)");
    if (!decoder || data.size() > static_cast<std::size_t>(INT32_MAX)) return none;
    // Unit by unit, so that a damaged unit costs only itself: the others of the access unit still decode.
    std::optional<DecodedPicture> last;
    for (std::span<const std::uint8_t> unit : split_nal_units(data)) {
        unsigned char* planes[3] = {nullptr, nullptr, nullptr};
        SBufferInfo info{};
        const DECODING_STATE state =
            decoder->DecodeFrameNoDelay(unit.data(), static_cast<int>(unit.size()), planes, &info);
        // A picture is taken whatever the state says; the state only decides whether asking for a
        // held one is worthwhile.
        if (auto picture = yielded_picture(planes, info)) {
            last = std::move(picture);
            continue;
        }
        if (state != dsErrorFree) continue;
        int remaining = 0;
        // The decoder may accept a unit and still hold its picture back for reordering. Flushing
        // brings it out now instead of with a later frame.
        if (decoder->GetOption(DECODER_OPTION_NUM_OF_FRAMES_REMAINING_IN_BUFFER, &remaining) != 0 || remaining <= 0) {
            continue;
        }
        unsigned char* flushed[3] = {nullptr, nullptr, nullptr};
        SBufferInfo flushed_info{};
        (void)decoder->FlushFrame(flushed, &flushed_info);
        if (auto picture = yielded_picture(flushed, flushed_info)) last = std::move(picture);
    }
    if (!last) return none;
    return std::move(*last);
}

bool holds_idr_picture(std::span<const std::uint8_t> data) {
    for (std::size_t i = 0; i + 3 < data.size(); ++i) {
        // The low five bits of the byte after the start code are the NAL unit type, and 5 is an
        // IDR slice: 0x65 & 0x1F = 5, while 0x41 gives 1. A start code with three zeros matches
        // from its second zero.
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 && (data[i + 3] & 0x1F) == 5) return true;
    }
    return false;
}

common::Expected<DecodedPicture> decode_jpeg_frame(std::span<const std::uint8_t> data) {
    // The destructor frees the handle on every return below.
    struct Handle {
        tjhandle h = tjInitDecompress();
        ~Handle() {
            if (h) tjDestroy(h);
        }
    } handle;
    if (!handle.h) return Error("jpeg decode", Error("cannot start the JPEG decoder"));
    if (data.size() > static_cast<std::size_t>(UINT32_MAX / 2)) return Error("jpeg decode", Error("image too large"));
    int width = 0;
    int height = 0;
    int subsampling = 0;
    int colorspace = 0;
    if (tjDecompressHeader3(handle.h, data.data(), static_cast<unsigned long>(data.size()), &width, &height,
                            &subsampling, &colorspace) != 0) {
        return Error("jpeg decode", Error(tjGetErrorStr2(handle.h)));
    }
    // The sides are checked before anything is reserved, so a small file cannot ask for gigabytes.
    if (width <= 0 || height <= 0 || static_cast<std::uint32_t>(width) > kMaxJpegSide ||
        static_cast<std::uint32_t>(height) > kMaxJpegSide) {
        return Error("jpeg decode", Error("image too large: " + std::to_string(width) + "x" + std::to_string(height)));
    }
    DecodedPicture picture;
    picture.width = static_cast<std::uint32_t>(width);
    picture.height = static_cast<std::uint32_t>(height);
    // With both sides at most 16384 this is at most 1 GiB.
    picture.rgba.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
    // The pitch of 0 means rows without padding, which matches the buffer's size; TJFLAG_FASTDCT
    // gives up some accuracy for speed.
    if (tjDecompress2(handle.h, data.data(), static_cast<unsigned long>(data.size()), picture.rgba.data(), width, 0,
                      height, TJPF_RGBA, TJFLAG_FASTDCT) != 0) {
        return Error("jpeg decode", Error(tjGetErrorStr2(handle.h)));
    }
    return picture;
}

}  // namespace qv::app
