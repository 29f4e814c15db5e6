#include "app/net/video_decode.hpp"

#include <turbojpeg.h>
#include <wels/codec_api.h>

#include <algorithm>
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
    H264Decoder decoder(raw);
    SDecodingParam param{};
    param.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
    const long code = decoder->Initialize(&param);
    if (code != 0) {
        return Error("cannot open the H.264 decoder", Error("Initialize failed: " + std::to_string(code)));
    }
    return decoder;
}

namespace {

inline std::uint8_t clamp_byte(int v) { return static_cast<std::uint8_t>(std::clamp(v, 0, 255)); }

}  // namespace

void i420_to_rgba(const std::uint8_t* y_plane, int y_stride, const std::uint8_t* u_plane, const std::uint8_t* v_plane,
                  int uv_stride, std::uint32_t width, std::uint32_t height, std::uint8_t* rgba) {
    for (std::uint32_t row = 0; row < height; ++row) {
        const std::uint8_t* y = y_plane + static_cast<std::ptrdiff_t>(row) * y_stride;
        const std::uint8_t* u = u_plane + static_cast<std::ptrdiff_t>(row / 2) * uv_stride;
        const std::uint8_t* v = v_plane + static_cast<std::ptrdiff_t>(row / 2) * uv_stride;
        std::uint8_t* out = rgba + static_cast<std::size_t>(row) * width * 4;
        for (std::uint32_t col = 0; col < width; ++col) {
            const int c = 298 * (static_cast<int>(y[col]) - 16) + 128;
            const int d = static_cast<int>(u[col / 2]) - 128;
            const int e = static_cast<int>(v[col / 2]) - 128;
            out[0] = clamp_byte((c + 459 * e) >> 8);
            out[1] = clamp_byte((c - 55 * d - 136 * e) >> 8);
            out[2] = clamp_byte((c + 541 * d) >> 8);
            out[3] = 255;
            out += 4;
        }
    }
}

common::Expected<DecodedPicture> decode_h264_frame(H264Decoder& decoder, std::span<const std::uint8_t> data) {
    const Error none("no decodable frame yet (waiting for a keyframe)");
    if (!decoder || data.empty() || data.size() > static_cast<std::size_t>(INT32_MAX)) return none;
    unsigned char* planes[3] = {nullptr, nullptr, nullptr};
    SBufferInfo info{};
    const DECODING_STATE state = decoder->DecodeFrameNoDelay(data.data(), static_cast<int>(data.size()), planes, &info);
    if (state != dsErrorFree || info.iBufferStatus != 1 || planes[0] == nullptr) return none;
    const SSysMEMBuffer& buffer = info.UsrData.sSystemBuffer;
    if (buffer.iWidth <= 0 || buffer.iHeight <= 0) return none;
    DecodedPicture picture;
    picture.width = static_cast<std::uint32_t>(buffer.iWidth);
    picture.height = static_cast<std::uint32_t>(buffer.iHeight);
    picture.rgba.resize(static_cast<std::size_t>(picture.width) * picture.height * 4);
    i420_to_rgba(planes[0], buffer.iStride[0], planes[1], planes[2], buffer.iStride[1], picture.width, picture.height,
                 picture.rgba.data());
    return picture;
}

common::Expected<DecodedPicture> decode_jpeg_frame(std::span<const std::uint8_t> data) {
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
    picture.rgba.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
    if (tjDecompress2(handle.h, data.data(), static_cast<unsigned long>(data.size()), picture.rgba.data(), width, 0,
                      height, TJPF_RGBA, TJFLAG_FASTDCT) != 0) {
        return Error("jpeg decode", Error(tjGetErrorStr2(handle.h)));
    }
    return picture;
}

}  // namespace qv::app
