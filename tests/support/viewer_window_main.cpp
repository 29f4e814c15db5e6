// viewer_window: the viewer window as a program, for tests (until the app shell exists). Opens one window,
// connects to host:port with the password and draws the viewer every frame; prints each new status text
// ("status: ...", after "window open") and, when the viewer closes, the toast ("closed: ...") before it ends. --layout
// writes the widgets of the last frame (kind, label, rectangle) to a file; --gallery draws the look's widgets and
// palette instead of connecting.
//   viewer_window <host:port> --password P [--layout FILE] [--width W] [--height H]
//   viewer_window --gallery [--layout FILE]
#include <imgui.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/gui/look.hpp"
#include "app/gui/ui_trace_file.hpp"
#include "app/gui/window.hpp"
#include "app/shell/connect.hpp"
#include "app/viewer/viewer_windows.hpp"
#include "platform/webrtc_engine.hpp"

namespace {

using namespace qv::app;

// Called anew for every frame, as ImGui keeps no widgets between frames; each call lays out the
// whole page from the top.
void gallery() {
    const ImGuiViewport* vp = ImGui::GetMainViewport();
    // Position and size are set again each frame, so the page keeps filling the window when that
    // is resized.
    ImGui::SetNextWindowPos(vp->Pos);
    ImGui::SetNextWindowSize(vp->Size);
    ImGui::Begin("gallery", nullptr, ImGuiWindowFlags_NoDecoration);
    gui::page_header("Look", "The palette and the shared widgets");
    const std::pair<const char*, gui::Rgba> swatches[] = {
        {"text", gui::palette::text},    {"muted", gui::palette::muted},
        {"dim", gui::palette::dim},      {"accent", gui::palette::accent},
        {"green", gui::palette::green},  {"amber", gui::palette::amber},
        {"red", gui::palette::red},      {"card", gui::palette::card},
        {"field", gui::palette::field},  {"secondary", gui::palette::secondary},
        {"border", gui::palette::border}};
    for (const auto& [name, colour] : swatches) {
        const ImVec2 pos = ImGui::GetCursorScreenPos();
        // Painting on the draw list does not move the layout cursor, so the Dummy of the same size
        // reserves the space; without it the next item would land on top of the swatch.
        ImGui::GetWindowDrawList()->AddRectFilled(pos, ImVec2(pos.x + 60, pos.y + 40), gui::to_u32(colour));
        ImGui::Dummy(ImVec2(60, 40));
        // The swatch is painted by hand, so it is also recorded by hand, with the rectangle just
        // painted: a cursor at (10, 20) gives (10, 20, 70, 60).
        gui::DrawnItem swatch;
        swatch.kind = "swatch";
        swatch.label = name;
        swatch.rect = gui::Rect{pos.x, pos.y, pos.x + 60, pos.y + 40};
        gui::record(swatch);
        ImGui::SameLine();
    }
    // The last swatch also asked for the same line; this ends the row so that the buttons start
    // below it.
    ImGui::NewLine();
    gui::show_button(gui::primary_button("Connect"));
    ImGui::SameLine();
    gui::show_button(gui::secondary_button("Later"));
    ImGui::SameLine();
    gui::show_button(gui::danger_button("Disconnect"));
    gui::tag_chip("direct", gui::palette::green);
    // Static, so that the switch's state lasts from one frame to the next.
    static bool on = true;
    gui::toggle_switch(on);
    gui::progress_bar(200, 0.4f);
    gui::section_caption("YOUR ID");
    gui::hint_text_str("Icons: \U0001F5A5 \U0001F50A \U0001F507 \U0001F4C1 \U0001F4C4 \U0001F512 \u23F7 \u23F6 \u26F6");
    ImGui::End();
}

}  // namespace

int main(int argc, char** argv) {
    std::string target, password, layout;
    bool show_gallery = false;
    gui::WindowOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the argument after the flag and moves i past it, so the loop does not read it
        // again as the target. With "--width 800" at 1 and 2, i becomes 2 and the loop goes on at
        // 3. A flag at the very end gets an empty string, which atoi turns into 0 for the sizes.
        auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (arg == "--password") {
            password = value();
        } else if (arg == "--layout") {
            layout = value();
        } else if (arg == "--width") {
            options.width = std::atoi(value().c_str());
        } else if (arg == "--height") {
            options.height = std::atoi(value().c_str());
        } else if (arg == "--gallery") {
            show_gallery = true;
        } else {
            // Whatever is not a known flag is the address to connect to; the last one given wins.
            target = arg;
        }
    }
    if (target.empty() && !show_gallery) {
        std::fprintf(stderr, "usage: viewer_window <host:port> --password P [--layout FILE] | --gallery\n");
        return 2;
    }
    auto window = gui::Window::open(options);
    if (!window) {
        std::fprintf(stderr, "%s\n", window.error().full_text().c_str());
        return 1;
    }
    std::printf("window open\n");
    // Output to a pipe is buffered, so each report is flushed at once; otherwise a test waiting
    // for the line would not see it until much later.
    std::fflush(stdout);
    gui::UiTraceFile recorder(layout);
    // The recorder is registered by address, so it has to stay alive until it is unregistered
    // after the run.
    gui::set_ui_recorder(&recorder);
    DesktopApp app;
    app.recents = load_recents();
    if (!show_gallery) {
        start_connection(app, target, password, std::nullopt, &(*window)->context());
        // The viewer not being open straight after the start means the attempt failed; the reason
        // goes to standard error and the exit code is 1, as for a window that cannot open. Wrong
        // usage gives 2.
        if (!app.viewer_open) {
            std::fprintf(stderr, "%s\n", app.connect_message.c_str());
            return 1;
        }
    }
    // Kept outside the frame callback to print a status only when it changes. It starts empty, so
    // an empty first status prints nothing.
    std::string last_status;
    (*window)->run([&](gui::UiContext& ui) {
        if (show_gallery) {
            gallery();
        } else if (app.viewer_open) {
            if (auto shared = app.viewer_shared) {
                // The text is copied and what lock() returned is released at the end of this
                // statement, so printing and drawing happen without holding it.
                const std::string status = shared->lock()->status_text;
                if (status != last_status) {
                    last_status = status;
                    std::printf("status: %s\n", status.c_str());
                    std::fflush(stdout);
                }
            }
            show_viewer_windows(app, ui);
        } else {
            // Reached on a frame after the viewer has closed; the toast may be unset, and then the
            // line ends after the colon.
            std::printf("closed: %s\n", app.toast.value_or("").c_str());
            std::fflush(stdout);
            (*window)->close();
        }
        recorder.flush();
    });
    gui::set_ui_recorder(nullptr);
    // The connection threads are joined while app still exists and before the WebRTC loop stops,
    // so none of them is left running when either goes away.
    join_connection_threads(app);
    qv::platform::stop_webrtc_loop();
    return 0;
}
