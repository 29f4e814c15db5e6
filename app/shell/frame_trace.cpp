/*
 * Turns the items drawn in one frame into a JSON array in a file. Between begin_frame and
 * end_frame the object is the global UI recorder, and the drawing code's calls to item and tooltip
 * fill items_. end_frame then writes the list, unless its text equals the last text written.
 */
#include "app/shell/frame_trace.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

namespace qv::app {

FrameTrace::FrameTrace(std::filesystem::path path) : path_(std::move(path)) {}

// Unhooks only itself: a recorder installed by someone else stays, and no pointer to a destroyed
// object remains.
FrameTrace::~FrameTrace() {
    if (gui::ui_recorder() == this) gui::set_ui_recorder(nullptr);
}

void FrameTrace::begin_frame() {
    items_.clear();
    gui::set_ui_recorder(this);
}

void FrameTrace::end_frame() {
    gui::set_ui_recorder(nullptr);
    nlohmann::json frame = nlohmann::json::array();
    for (const gui::DrawnItem& item : items_) {
        frame.push_back({{"kind", item.kind},
                         {"label", item.label},
                         {"x0", item.rect.x0},
                         {"y0", item.rect.y0},
                         {"x1", item.rect.x1},
                         {"y1", item.rect.y1},
                         {"tooltip", item.tooltip.value_or("")}});
    }
    // Invalid UTF-8 in a label becomes the replacement character here; the default handler would
    // throw.
    std::string text = frame.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (text == last_written_) return;
    const std::string temp = path_.string() + ".part";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    // last_written_ changes only after the rename succeeds, so a failed write is tried again next
    // frame even if nothing changed.
    if (done == text.size() && std::rename(temp.c_str(), path_.c_str()) == 0) last_written_ = std::move(text);
}

void FrameTrace::item(gui::DrawnItem item) { items_.push_back(std::move(item)); }

// Belongs to the item recorded last; before the first item it is dropped.
void FrameTrace::tooltip(const std::string& text) {
    if (!items_.empty()) items_.back().tooltip = text;
}

std::unique_ptr<FrameTrace> frame_trace_from_environment() {
    const char* path = std::getenv("QV_TEST_UI_TRACE");
    if (path == nullptr || *path == '\0') return nullptr;
    return std::make_unique<FrameTrace>(path);
}

}  // namespace qv::app
