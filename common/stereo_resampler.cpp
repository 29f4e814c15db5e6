#include "common/stereo_resampler.hpp"

#include <algorithm>

namespace qv::common {

void StereoResampler::process(std::span<const float> frames, std::vector<float>& out) {
    for (std::size_t i = 0; i + 1 < frames.size(); i += 2) pending_.push_back(Frame{frames[i], frames[i + 1]});
    produce(out);
}

void StereoResampler::produce(std::vector<float>& out) {
    const std::size_t len = pending_.size();
    while (static_cast<double>(len) > position_ + 1.0) {
        const auto i = static_cast<std::size_t>(position_);
        const auto t = static_cast<float>(position_ - static_cast<double>(i));
        const Frame a = pending_[i];
        const Frame b = pending_[i + 1];
        out.push_back(a.left + (b.left - a.left) * t);
        out.push_back(a.right + (b.right - a.right) * t);
        position_ += step_;
    }
    const std::size_t used = len == 0 ? 0 : std::min(static_cast<std::size_t>(position_), len - 1);
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(used));
    position_ -= static_cast<double>(used);
}

}  // namespace qv::common
