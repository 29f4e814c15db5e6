/*
 * Holds the one installed recorder as a plain pointer without owning it.
 */
#include "app/gui/ui_record.hpp"

namespace qv::app::gui {

namespace {
UiRecorder* current = nullptr;
}

void set_ui_recorder(UiRecorder* recorder) { current = recorder; }
UiRecorder* ui_recorder() { return current; }

}  // namespace qv::app::gui
