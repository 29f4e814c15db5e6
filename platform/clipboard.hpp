// The system clipboard, plain text only.
#pragma once

#include "common/error.hpp"

#include <chrono>
#include <memory>
#include <string>

namespace qv::platform {

// Calls may come from any thread. The object serves the text it wrote to other programs until one of them
// takes the clipboard, so it lives as long as its text should stay available.
class Clipboard {
public:
    virtual ~Clipboard() = default;

    // The clipboard's text as UTF-8. Fails when the clipboard is empty, holds no text, holds text that is not
    // valid, or its owner does not answer within the read limit.
    virtual common::Expected<std::string> read_text() = 0;
    // Makes `text` the clipboard's content.
    virtual common::Expected<void> write_text(std::string text) = 0;
};

// Opens the clipboard of `display_name`, or of the display that DISPLAY names when it is empty. `read_limit`
// bounds how long a read waits for the clipboard's owner to answer (and, for a large text, for each further
// piece of it).
common::Expected<std::unique_ptr<Clipboard>> open_clipboard(
    const std::string& display_name = {}, std::chrono::milliseconds read_limit = std::chrono::seconds(1));

}  // namespace qv::platform
