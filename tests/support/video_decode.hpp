// Decoders for checking what the encoders publish: OpenH264's own, ffprobe (when installed) and TurboJPEG.
#pragma once

#include <turbojpeg.h>
#include <wels/codec_api.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace qv::testing {

struct DecodedSize {
    int width = 0;
    int height = 0;
    // Lets a test compare a decode result with an expected size in one expression.
    bool operator==(const DecodedSize&) const = default;
};

// One decoder lives as long as the object and keeps the parameter sets and reference pictures of
// earlier calls. Feed it one stream in order; a picture that depends on earlier ones can't be
// decoded by a fresh object.
class H264Decoder {
public:
    H264Decoder() {
        WelsCreateDecoder(&decoder_);
        SDecodingParam param{};
        param.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
        decoder_->Initialize(&param);
    }
    ~H264Decoder() {
        decoder_->Uninitialize();
        WelsDestroyDecoder(decoder_);
    }
    // A copy would share the raw decoder pointer and destroy it twice.
    H264Decoder(const H264Decoder&) = delete;
    H264Decoder& operator=(const H264Decoder&) = delete;

    // The size of the picture the data decodes to; none on an error or when no picture came out.
    std::optional<DecodedSize> decode(const std::vector<std::uint8_t>& data) {
        // The decoder points these at its own picture memory, so there is nothing to free here.
        unsigned char* planes[3] = {nullptr, nullptr, nullptr};
        SBufferInfo info{};
        const DECODING_STATE state =
            decoder_->DecodeFrameNoDelay(data.data(), static_cast<int>(data.size()), planes, &info);
        // Both checks are needed: data holding only parameter sets can decode without an error and
        // still give no picture, which leaves the buffer status at 0.
        if (state != dsErrorFree || info.iBufferStatus != 1) {
            return std::nullopt;
        }
        return DecodedSize{info.UsrData.sSystemBuffer.iWidth, info.UsrData.sSystemBuffer.iHeight};
    }

private:
    ISVCDecoder* decoder_ = nullptr;
};

// "width,height,frames" as ffprobe reads an Annex B stream; none when ffprobe is not installed.
inline std::optional<std::string> ffprobe_h264(const std::vector<std::uint8_t>& stream) {
    if (std::system("command -v ffprobe >/dev/null 2>&1") != 0) {
        return std::nullopt;
    }
    // mkstemp writes the unique name over the six X's, so this must be a writable array and not a
    // pointer to a literal.
    char path[] = "/tmp/qv-h264-XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0) return std::nullopt;
    ::close(fd);
    {
        // The inner scope closes the stream, which flushes it, before ffprobe opens the file.
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(stream.data()), static_cast<std::streamsize>(stream.size()));
    }
    // nb_read_frames is filled in only because -count_frames makes ffprobe decode the stream. A
    // good result looks like "640,480,30". Error output is merged in, so for a broken stream the
    // caller gets ffprobe's message as the text, not an empty optional.
    const std::string command = std::string(
                                    "ffprobe -v error -f h264 -count_frames -select_streams v:0 "
                                    "-show_entries stream=width,height,nb_read_frames -of csv=p=0 ") +
                                path + " 2>&1";
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
        ::pclose(pipe);
    }
    ::unlink(path);
    while (!output.empty() && (output.back() == '\n' || output.back() == ',')) output.pop_back();
    return output;
}

struct JpegHeader {
    int width = 0;
    int height = 0;
    // Stays -1 when the header can't be read, as 0 is a real TurboJPEG value (4:4:4).
    int subsampling = -1;
    bool decodes = false;
};

// Reads the header first, because its width and height size the buffer for the full decode. If the
// header fails, decodes stays false.
inline JpegHeader read_jpeg(const std::vector<std::uint8_t>& file) {
    JpegHeader h;
    tjhandle handle = tjInitDecompress();
    int colourspace = 0;
    if (tjDecompressHeader3(handle, file.data(), file.size(), &h.width, &h.height, &h.subsampling, &colourspace) == 0) {
        std::vector<std::uint8_t> rgb(static_cast<std::size_t>(h.width) * h.height * 3);
        // The pitch of 0 means rows without padding, width * 3 bytes each, which matches the
        // buffer above.
        h.decodes = tjDecompress2(handle, file.data(), file.size(), rgb.data(), h.width, 0, h.height, TJPF_RGB, 0) == 0;
    }
    tjDestroy(handle);
    return h;
}

// Baseline: the file's frame header is SOF0 (FF C0), not progressive or extended.
inline bool is_baseline_jpeg(const std::vector<std::uint8_t>& file) {
    // Starts after the two-byte start-of-image marker and walks from segment to segment. The bound
    // keeps the marker and both length bytes readable.
    for (std::size_t i = 2; i + 4 < file.size();) {
        if (file[i] != 0xFF) return false;
        const std::uint8_t marker = file[i + 1];
        if (marker == 0xC0) return true;
        // C4, C8 and CC lie in the same range but are not frame headers (C4 holds Huffman tables,
        // for example), so the walk steps over them.
        if (marker >= 0xC1 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) return false;
        // The big-endian length counts its own two bytes but not the marker. A segment at 2 with
        // length 00 10 is 16 long, so the next one starts at 2 + 2 + 16 = 20.
        i += 2 + ((file[i + 2] << 8) | file[i + 3]);
    }
    return false;
}

}  // namespace qv::testing
