#include "common/stereo_resampler.hpp"

#include <algorithm>

namespace qv::common {

void StereoResampler::process(std::span<const float> frames, std::vector<float>& out) {
    const std::size_t count = frames.size() / 2;
    const std::size_t before = pending_.size();
    pending_.resize(before + count);
    Frame* to = pending_.data() + before;
    for (std::size_t i = 0; i < count; ++i) to[i] = Frame{frames[2 * i], frames[2 * i + 1]};
    produce(out);
}

void StereoResampler::produce(std::vector<float>& out) {
    const std::size_t len = pending_.size();
    // Written in place into room made beforehand: the frames that fit, plus a margin for the rounding of the
    // carried position (the loop below still decides, and makes more room should it ever need it).
    const std::size_t start = out.size();
    std::size_t room = 0;
    if (step_ > 0.0 && static_cast<double>(len) > position_ + 1.0) {
        const double fit = (static_cast<double>(len) - 1.0 - position_) / step_;
        if (fit < 1e8) room = 2 * (static_cast<std::size_t>(fit) + 2);
    }
    out.resize(start + room);
    std::size_t at = start;
    const Frame* in = pending_.data();
    double position = position_;
    while (static_cast<double>(len) > position + 1.0) {
        if (at + 2 > out.size()) out.resize(out.size() + 64);
        const auto i = static_cast<std::size_t>(position);
        const auto t = static_cast<float>(position - static_cast<double>(i));
        const Frame a = in[i];
        const Frame b = in[i + 1];
        out[at] = a.left + (b.left - a.left) * t;
        out[at + 1] = a.right + (b.right - a.right) * t;
        at += 2;
        position += step_;
    }
    out.resize(at);
    position_ = position;
    const std::size_t used = len == 0 ? 0 : std::min(static_cast<std::size_t>(position_), len - 1);
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(used));
    position_ -= static_cast<double>(used);
}

}  // namespace qv::common
