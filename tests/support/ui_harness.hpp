// Draws the app's windows without a window: a Dear ImGui context over the real fonts and no renderer, with
// scripted input frames and a record of every widget the frame drew (label, rectangle, state, hover text,
// colours). Its platform side (clipboard, full screen, textures, redraw requests) is plain memory.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/gui/ui_context.hpp"
#include "app/gui/ui_record.hpp"

struct ImGuiContext;

namespace qv::testing {

using app::gui::DrawnItem;

struct FakeTexture {
    std::string name;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;
    int updates = 0;
    bool freed = false;
};

class UiHarness final : public app::gui::UiContext, public app::gui::UiRecorder {
public:
    explicit UiHarness(float width = 1280, float height = 800);
    ~UiHarness() override;
    UiHarness(const UiHarness&) = delete;
    UiHarness& operator=(const UiHarness&) = delete;

    // What each frame draws.
    std::function<void(app::gui::UiContext&)> draw;
    // Decides before each frame which scripted events reach the frame and the toolkit, as the window's
    // raw-input filter does; empty: all.
    std::function<bool(const app::gui::UiEvent&)> raw_input_filter;

    // Runs one frame with the input scripted since the last one.
    void frame();
    void frames(int n) {
        for (int i = 0; i < n; ++i) frame();
    }

    // Scripted input for the next frame.
    void move_pointer(float x, float y);
    void pointer_leaves();
    void button(app::gui::PointerButton b, bool pressed);
    void key(app::gui::Key k, bool pressed, bool repeat = false);
    void text(const std::string& utf8);
    void wheel(app::gui::WheelUnit unit, float dx, float dy);
    void copy();
    void cut();
    void paste(const std::string& clipboard);
    void hold(app::gui::Modifiers modifiers);

    // Pointer over the item's centre, a press frame, a release frame (three frames).
    void click(const std::string& label, const std::string& kind = "");
    void click_at(float x, float y);

    // The last frame's record.
    const std::vector<DrawnItem>& drawn() const { return last_; }
    const DrawnItem* find(const std::string& label, const std::string& kind = "") const;
    // Every item whose label contains `part`.
    std::vector<const DrawnItem*> find_all(const std::string& part, const std::string& kind = "") const;

    // Platform side.
    std::map<std::uint64_t, FakeTexture> textures;
    std::optional<std::string> clipboard;
    std::vector<std::string> clipboard_writes;
    bool is_fullscreen = false;
    bool pointer_hidden = false;  // in the last frame
    std::uint32_t texture_limit = 16384;
    float ppp = 1.0f;
    std::vector<std::chrono::milliseconds> redraws;  // requests of the last frame

    // UiContext
    const app::gui::FrameInput& input() const override { return input_; }
    float pixels_per_point() const override { return ppp; }
    void request_redraw(std::chrono::milliseconds delay) override { redraws.push_back(delay); }
    void set_clipboard(const std::string& text) override {
        clipboard = text;
        clipboard_writes.push_back(text);
    }
    std::optional<std::string> clipboard_text() override { return clipboard; }
    bool fullscreen() const override { return is_fullscreen; }
    void set_fullscreen(bool on) override { is_fullscreen = on; }
    void hide_pointer() override { pointer_hidden = true; }
    app::gui::Texture create_texture(const std::string& name, std::uint32_t width, std::uint32_t height,
                                     std::span<const std::uint8_t> rgba) override;
    void update_texture(const app::gui::Texture& texture, std::span<const std::uint8_t> rgba) override;
    void free_texture(const app::gui::Texture& texture) override;
    std::uint32_t max_texture_size() const override { return texture_limit; }

    // UiRecorder
    void item(DrawnItem item) override { current_.push_back(std::move(item)); }
    void tooltip(const std::string& text) override {
        if (!current_.empty()) current_.back().tooltip = text;
    }

private:
    ImGuiContext* context_ = nullptr;
    app::gui::FrameInput input_;
    app::gui::FrameInput next_;
    std::vector<DrawnItem> current_;
    std::vector<DrawnItem> last_;
    std::uint64_t next_texture_ = 1;
    struct ButtonState {
        bool down[3] = {false, false, false};
    } buttons_, buttons_before_;
    void filter_input();
    std::vector<std::pair<int, bool>> key_changes_;
    std::string typed_;
    float wheel_x_ = 0, wheel_y_ = 0;
    std::optional<app::gui::Point> pointer_;
};

}  // namespace qv::testing
