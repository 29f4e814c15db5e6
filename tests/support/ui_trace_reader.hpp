// Reads the frame trace a real window writes when QV_UI_TRACE names a file: one widget a line, "kind<TAB>
// label<TAB>x0 y0 x1 y1", then "<TAB>hover text" when it has one.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/gui/ui_record.hpp"

namespace qv::testing {

struct TracedItem {
    std::string kind;
    std::string label;
    app::gui::Rect rect;
    std::string hover;
};

// The widgets of the window's last frame; none when there is no trace yet.
inline std::vector<TracedItem> read_trace(const std::filesystem::path& path) {
    std::vector<TracedItem> items;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        TracedItem item;
        if (!std::getline(fields, item.kind, '\t') || !std::getline(fields, item.label, '\t')) continue;
        fields >> item.rect.x0 >> item.rect.y0 >> item.rect.x1 >> item.rect.y1;
        if (fields.get() == '\t') std::getline(fields, item.hover);
        items.push_back(std::move(item));
    }
    return items;
}

}  // namespace qv::testing
