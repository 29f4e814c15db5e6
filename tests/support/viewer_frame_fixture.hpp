// A viewer window over a session of the test's own: the app's slot holds a fresh ViewerShared and an
// outgoing queue whose receiving end the test reads, and each harness frame runs show_viewer_windows.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/gui/look.hpp"
#include "app/shell/connect.hpp"
#include "app/shell/desktop_app.hpp"
#include "app/viewer/viewer_windows.hpp"
#include "tests/support/temp_home_fixture.hpp"
#include "tests/support/ui_harness.hpp"

namespace qv::testing {

// One readable line per message: "json {...}", "move 10,20", "down Left", "up Left", "scroll 0,-1",
// "key Ctrl down", "key 'a' up", "text <n chars>".
inline std::string describe(const common::WireMsg& msg) {
    // Indexed by the numeric value of NamedKey, so the order must follow that enum; a key added
    // there needs its name at the same place here.
    static const char* const names[] = {"Char",  "Enter", "Tab",    "Backspace", "Escape",  "Delete",      "Insert",
                                        "Home",  "End",   "PageUp", "PageDown",  "Up",      "Down",        "Left",
                                        "Right", "F1",    "F2",     "F3",        "F4",      "F5",          "F6",
                                        "F7",    "F8",    "F9",     "F10",       "F11",     "F12",         "Shift",
                                        "Ctrl",  "Alt",   "Meta",   "CapsLock",  "NumLock", "PrintScreen", "Pause"};
    // Indexed by the button's numeric value in the same way.
    static const char* const buttons[] = {"Left", "Right", "Middle"};
    if (const auto* json = std::get_if<common::wire::Json>(&msg)) return "json " + json->text;
    const auto* in = std::get_if<common::InputEvent>(&msg);
    if (in == nullptr) return "other";
    if (const auto* m = std::get_if<common::input::MouseMove>(in)) return fmt::format("move {},{}", m->x, m->y);
    if (const auto* d = std::get_if<common::input::MouseDown>(in)) {
        return fmt::format("down {}", buttons[static_cast<int>(d->button)]);
    }
    if (const auto* u = std::get_if<common::input::MouseUp>(in)) {
        return fmt::format("up {}", buttons[static_cast<int>(u->button)]);
    }
    if (const auto* s = std::get_if<common::input::Scroll>(in)) return fmt::format("scroll {},{}", s->dx, s->dy);
    if (const auto* k = std::get_if<common::input::Key>(in)) {
        std::string key;
        if (k->key.key == common::NamedKey::Char) {
            std::string utf8;
            const char32_t c = k->key.ch;
            // Encodes the character as UTF-8 by hand, in one, two or three bytes. U+00E9 becomes
            // C3 A9 (E9 >> 6 is 3, the low six bits are 29), and U+20AC becomes E2 82 AC.
            if (c < 0x80) {
                utf8.push_back(static_cast<char>(c));
            } else if (c < 0x800) {
                utf8 = {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
            } else {
                utf8 = {static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
                        static_cast<char>(0x80 | (c & 0x3F))};
            }
            key = "'" + utf8 + "'";
        } else {
            key = names[static_cast<int>(k->key.key)];
        }
        return fmt::format("key {} {}", key, k->down ? "down" : "up");
    }
    if (const auto* t = std::get_if<common::input::Text>(in)) return fmt::format("text {}", t->text);
    return "other";
}

// Tests derive from this to drive the viewer without a network: they script input on h, run
// frames, then compare sent() with the expected lines. What the session would have received is put
// in through state() or picture().
class ViewerFrame : public TempHomeFixture {
protected:
    // The base goes first, so its temporary HOME is set up before the session opens.
    void SetUp() override {
        TempHomeFixture::SetUp();
        open_session("10.0.0.5:33200");
    }

    // Sessions a test started end before its HOME goes.
    void TearDown() override {
        app::join_connection_threads(app);
        TempHomeFixture::TearDown();
    }

    // May be called again within a test: it replaces the queue, the shared state and the target.
    // Messages not yet read from the earlier queue are lost with its receiver, so call sent()
    // first if they matter.
    void open_session(const std::string& target) {
        auto [tx, rx] = app::make_outgoing_queue();
        receiver_.emplace(std::move(rx));
        app.viewer_shared = app::make_viewer_shared(std::nullopt, true);
        app.viewer_queue = app::make_outgoing_port(std::move(tx));
        app.viewer_stop.emplace(0);
        app.viewer_open = true;
        app.session_target = target;
        h.draw = [this](app::gui::UiContext& ui) {
            // Checked on every frame, so once viewer_open is false the harness draws nothing
            // instead of a closed viewer.
            if (app.viewer_open) app::show_viewer_windows(app, ui);
        };
    }

    // Everything queued since the last call, in order.
    std::vector<std::string> sent() {
        std::vector<std::string> out;
        for (;;) {
            auto r = receiver_->try_recv();
            // Any status but Item ends the loop, so an empty queue and a closed one both just end
            // the list. The read doesn't wait; run the frames that should send something before
            // calling this.
            if (r.status != common::QueueStatus::Item) break;
            out.push_back(describe(*r.item));
        }
        return out;
    }

    // The result holds the lock on the shared state for as long as it lives. Keep it in a short
    // scope and let it go before running a frame, as viewer code that needs the same lock would
    // have to wait.
    auto state() { return app.viewer_shared->lock(); }

    // A picture of one colour as the session loop leaves it.
    void picture(std::uint32_t w, std::uint32_t h_px, std::uint8_t shade = 200) {
        app::ViewerImage img;
        img.width = img.declared_width = w;
        img.height = img.declared_height = h_px;
        // Four bytes a pixel, and the shade fills alpha too, so the default gives 200 in all four
        // channels. The width is widened to size_t first so that the product is not computed in 32
        // bits.
        img.rgba.assign(std::size_t{w} * h_px * 4, shade);
        // The image is built before the lock is taken; the picture and the screen size then change
        // under one lock, so a reader never sees one without the other.
        auto s = state();
        s->latest_image = std::move(img);
        s->screen_width = w;
        s->screen_height = h_px;
    }

    // Null when the last frame drew no picture. The item belongs to the harness's record of that
    // frame, so look it up again after running another.
    const DrawnItem* screen() const { return h.find("screen", "picture"); }

    // Declared before the harness, so it is destroyed after it: the harness's draw callback refers
    // to the app.
    app::DesktopApp app;
    UiHarness h;
    // Empty until open_session fills it, which SetUp does; sent() relies on that and doesn't
    // check.
    std::optional<app::OutgoingReceiver> receiver_;
};

}  // namespace qv::testing
