// For the app's acceptance tests only: when QV_TEST_UI_TRACE names a file, the window writes there what each
// changed frame drew (kind, text, rectangle in window points), so a test of the real program can read the
// texts and click at their places. Without the variable nothing is recorded.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/gui/ui_record.hpp"

namespace qv::app {

class FrameTrace final : public gui::UiRecorder {
public:
    explicit FrameTrace(std::filesystem::path path);
    ~FrameTrace() override;
    FrameTrace(const FrameTrace&) = delete;
    FrameTrace& operator=(const FrameTrace&) = delete;

    // Around one frame: installs itself as the recorder, then writes the frame when it differs from the last
    // one written (a new owner-only file put in place whole).
    void begin_frame();
    void end_frame();

    void item(gui::DrawnItem item) override;
    void tooltip(const std::string& text) override;

private:
    std::filesystem::path path_;
    std::vector<gui::DrawnItem> items_;
    std::string last_written_;
};

// The trace the environment asks for, or none.
std::unique_ptr<FrameTrace> frame_trace_from_environment();

}  // namespace qv::app
