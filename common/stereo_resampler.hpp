// Linear resampling of interleaved stereo float sound, carried across calls so that no frame is skipped or
// repeated at the borders between blocks. The host brings captured sound to 48 kHz with it and the viewer
// brings 48 kHz sound to its output device's rate.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace qv::common {

class StereoResampler {
public:
    // `step`: input frames per output frame (input rate / output rate).
    explicit StereoResampler(double step) : step_(step) {}

    // Takes `frames` (interleaved left, right; a trailing odd sample is ignored) and appends the output frames,
    // interleaved, to `out`.
    void process(std::span<const float> frames, std::vector<float>& out);
    // The same in two steps, for callers that build frames one by one: queue a frame, then produce.
    void push(float left, float right) { pending_.push_back(Frame{left, right}); }
    void produce(std::vector<float>& out);

    double step() const { return step_; }
    double position() const { return position_; }
    std::size_t pending_frames() const { return pending_.size(); }

private:
    struct Frame {
        float left;
        float right;
    };

    std::vector<Frame> pending_;
    double step_;
    double position_ = 0.0;
};

}  // namespace qv::common
