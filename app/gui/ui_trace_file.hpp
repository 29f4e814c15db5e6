// The widgets a frame drew, written to a file for tests that drive a real window from outside: one line per
// widget, "kind<TAB>label<TAB>x0<TAB>y0<TAB>x1<TAB>y1", in the window's points, and "<TAB>hover text" after
// it when the widget has one (a glyph button is known by it). Widgets ImGui laid out but did not show (a
// window's first frame is laid out hidden, often elsewhere) are left out.
#pragma once

#include <string>
#include <vector>

#include "app/gui/ui_record.hpp"

namespace qv::app::gui {

class UiTraceFile final : public UiRecorder {
public:
    explicit UiTraceFile(std::string path);
    void item(DrawnItem item) override;
    void tooltip(const std::string& text) override;
    // At the end of a frame: the file is replaced when the frame drew something else than the last one, by
    // a rename, so that a reader never sees half of it.
    void flush();

private:
    std::string path_;
    std::string last_;
    std::vector<DrawnItem> items_;
};

}  // namespace qv::app::gui
