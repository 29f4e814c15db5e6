/*
 * Draws a strong line that puts the given count into a sentence, then a hint on what using the key
 * here does to the other computers.
 */
#include "app/pages/access_key_note.hpp"

#include <string>

#include "app/gui/look.hpp"

namespace qv::app {

void access_key_reuse_note(std::uint64_t computers) {
    gui::label("Your key is already used on " + std::to_string(computers) + " computers.", gui::kBodySize,
               gui::palette::text, gui::FontStyle::Strong, true);
    gui::hint_text(
        "Use it on this computer? Your other computers lose their place; when they come online they take a free one "
        "again, so one of them may have to sign in again.");
}

}  // namespace qv::app
