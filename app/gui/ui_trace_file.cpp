/*
 * Collects the widgets drawn during a frame and, at flush, turns them into tab-separated text that
 * replaces the trace file if it changed. item() and tooltip() fill one list and flush() empties
 * it, so flush() belongs after each frame's drawing.
 */
#include "app/gui/ui_trace_file.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

namespace qv::app::gui {

namespace {

// Climbs from the current window through its parents up to the first window that is not a child;
// one hidden window on the way is enough for false.
bool shown_on_screen() {
    if (ImGui::GetCurrentContext() == nullptr) return true;
    for (const ImGuiWindow* w = ImGui::GetCurrentWindowRead(); w != nullptr; w = w->ParentWindow) {
        if (w->Hidden) return false;
        if ((w->Flags & ImGuiWindowFlags_ChildWindow) == 0) break;
    }
    return true;
}

}  // namespace

UiTraceFile::UiTraceFile(std::string path) : path_(std::move(path)) {}

void UiTraceFile::item(DrawnItem item) {
    if (shown_on_screen()) items_.push_back(std::move(item));
}

void UiTraceFile::tooltip(const std::string& text) {
    if (!items_.empty()) items_.back().tooltip = text;
}

void UiTraceFile::flush() {
    std::string text;
    auto one_line = [](std::string t) {
        for (char& c : t) {
            // Tabs and newlines separate fields and records, so inside a text they become spaces.
            if (c == '\n' || c == '\t') c = ' ';
        }
        return t;
    };
    for (const DrawnItem& i : items_) {
        char rect[160];
        std::snprintf(rect, sizeof rect, "\t%.1f\t%.1f\t%.1f\t%.1f", i.rect.x0, i.rect.y0, i.rect.x1, i.rect.y1);
        text += i.kind + "\t" + one_line(i.label) + rect;
        if (i.tooltip) text += "\t" + one_line(*i.tooltip);
        text += "\n";
    }
    items_.clear();
    if (path_.empty() || text == last_) return;
    // Owner-only: a frame may show this computer's password.
    const std::string tmp = path_ + ".tmp";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    std::error_code ec;
    if (done != text.size()) return;
    std::filesystem::rename(tmp, path_, ec);
    // Kept only after a successful rename, so a failed write is tried again at the next flush.
    if (!ec) last_ = std::move(text);
}

}  // namespace qv::app::gui
