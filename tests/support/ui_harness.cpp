/*
 * Runs the app's immediate-mode UI without a window or graphics card. Input calls only queue
 * events and update pending state; `frame()` delivers them both as the app's own event list and as
 * ImGui's IO fields, runs the `draw` callback and keeps the items drawn. Lookups and `click` work
 * on the last finished frame, so at least one frame must run before they can find anything.
 * Textures are plain byte copies in a map, which tests can inspect.
 */
#include "tests/support/ui_harness.hpp"

#include <imgui.h>

#include <cstdlib>
#include <stdexcept>

#include "app/gui/fonts.hpp"
#include "app/gui/look.hpp"

namespace qv::testing {

namespace gui = app::gui;

namespace {

// Building the atlas takes a moment: one for the whole test program.
ImFontAtlas* shared_atlas() {
    // If loading the fonts throws, the static stays uninitialised and the next call tries again.
    // The atlas is never deleted, and a context created with a shared atlas does not free it
    // either, so it can serve one harness after another.
    static ImFontAtlas* atlas = [] {
        auto* a = new ImFontAtlas();
        if (auto loaded = gui::load_app_fonts(*a, 1.0f); !loaded) {
            throw std::runtime_error("fonts: " + loaded.error().full_text());
        }
        unsigned char* pixels = nullptr;
        int w = 0, h = 0;
        a->GetTexDataAsRGBA32(&pixels, &w, &h);
        // Nothing is uploaded; the id only has to be non-zero so the font texture counts as set.
        a->SetTexID(reinterpret_cast<ImTextureID>(static_cast<std::intptr_t>(1)));
        return a;
    }();
    return atlas;
}

int key_index(gui::Key k) { return static_cast<int>(k); }

}  // namespace

UiHarness::UiHarness(float width, float height) {
    ImFontAtlas* atlas = shared_atlas();
    context_ = ImGui::CreateContext(atlas);
    ImGui::SetCurrentContext(context_);
    ImGuiIO& io = ImGui::GetIO();
    // Null file names stop ImGui from loading or saving window settings and logs, which would
    // carry state from one run to another.
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    io.DisplaySize = ImVec2(width, height);
    // Each frame advances ImGui's time by a fixed 1/60 s whatever the real clock says, so 30
    // frames are half a second.
    io.DeltaTime = 1.0f / 60.0f;
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
    using gui::Key;
    // Tells ImGui which `KeysDown` slot stands for each of its keys. The slots are `key_index`
    // values, the same ones `key()` records, so the two must stay in step.
    io.KeyMap[ImGuiKey_Tab] = key_index(Key::Tab);
    io.KeyMap[ImGuiKey_LeftArrow] = key_index(Key::ArrowLeft);
    io.KeyMap[ImGuiKey_RightArrow] = key_index(Key::ArrowRight);
    io.KeyMap[ImGuiKey_UpArrow] = key_index(Key::ArrowUp);
    io.KeyMap[ImGuiKey_DownArrow] = key_index(Key::ArrowDown);
    io.KeyMap[ImGuiKey_PageUp] = key_index(Key::PageUp);
    io.KeyMap[ImGuiKey_PageDown] = key_index(Key::PageDown);
    io.KeyMap[ImGuiKey_Home] = key_index(Key::Home);
    io.KeyMap[ImGuiKey_End] = key_index(Key::End);
    io.KeyMap[ImGuiKey_Insert] = key_index(Key::Insert);
    io.KeyMap[ImGuiKey_Delete] = key_index(Key::Delete);
    io.KeyMap[ImGuiKey_Backspace] = key_index(Key::Backspace);
    io.KeyMap[ImGuiKey_Space] = key_index(Key::Space);
    io.KeyMap[ImGuiKey_Enter] = key_index(Key::Enter);
    io.KeyMap[ImGuiKey_Escape] = key_index(Key::Escape);
    io.KeyMap[ImGuiKey_A] = key_index(Key::A);
    io.KeyMap[ImGuiKey_C] = key_index(Key::C);
    io.KeyMap[ImGuiKey_V] = key_index(Key::V);
    io.KeyMap[ImGuiKey_X] = key_index(Key::X);
    io.KeyMap[ImGuiKey_Y] = key_index(Key::Y);
    io.KeyMap[ImGuiKey_Z] = key_index(Key::Z);
    gui::apply_app_style(ImGui::GetStyle());
    // This position is ImGui's mark for having no mouse.
    io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
}

UiHarness::~UiHarness() {
    // `frame()` clears the recorder at its end, but an exception from `draw` skips that; this
    // keeps a dangling pointer from staying behind.
    if (gui::ui_recorder() == this) gui::set_ui_recorder(nullptr);
    ImGui::DestroyContext(context_);
}

void UiHarness::move_pointer(float x, float y) {
    pointer_ = gui::Point{x, y};
    next_.events.emplace_back(gui::PointerMovedEvent{*pointer_});
}

void UiHarness::pointer_leaves() { pointer_.reset(); }

void UiHarness::button(gui::PointerButton b, bool pressed) {
    const auto idx = static_cast<int>(b);
    // ImGui is given three buttons here; further ones reach the app only as events.
    if (idx < 3) buttons_.down[idx] = pressed;
    next_.events.emplace_back(gui::ButtonEvent{pointer_.value_or(gui::Point{-1, -1}), b, pressed, next_.modifiers});
}

void UiHarness::key(gui::Key k, bool pressed, bool repeat) {
    key_changes_.emplace_back(key_index(k), pressed);
    // The event carries the modifiers held at the time of the call, so `hold` has to come before
    // the key it should affect.
    next_.events.emplace_back(gui::KeyEvent{k, pressed, repeat, next_.modifiers});
}

void UiHarness::text(const std::string& utf8) {
    typed_ += utf8;
    next_.events.emplace_back(gui::TextEvent{utf8, next_.modifiers});
}

void UiHarness::wheel(gui::WheelUnit unit, float dx, float dy) {
    wheel_x_ += dx;
    wheel_y_ += dy;
    next_.events.emplace_back(gui::WheelEvent{unit, dx, dy});
}

void UiHarness::copy() { next_.events.emplace_back(gui::CopyEvent{}); }
void UiHarness::cut() { next_.events.emplace_back(gui::CutEvent{}); }
void UiHarness::paste(const std::string& clipboard_text) { next_.events.emplace_back(gui::PasteEvent{clipboard_text}); }

void UiHarness::hold(gui::Modifiers modifiers) {
    // `command` follows `ctrl`, whatever the caller put there. The modifiers stay in force over
    // later frames until `hold` is called again.
    modifiers.command = modifiers.ctrl;
    next_.modifiers = modifiers;
}

// The toolkit's input is made again from the events the filter kept.
void UiHarness::filter_input() {
    std::vector<gui::UiEvent> kept;
    // Starts again from the buttons as they stood in the previous frame. If a press was queued and
    // the filter drops it, the button therefore stays up for ImGui as well.
    buttons_ = buttons_before_;
    key_changes_.clear();
    typed_.clear();
    wheel_x_ = wheel_y_ = 0;
    for (gui::UiEvent& event : input_.events) {
        if (!raw_input_filter(event)) continue;
        if (const auto* b = std::get_if<gui::ButtonEvent>(&event); b && static_cast<int>(b->button) < 3) {
            buttons_.down[static_cast<int>(b->button)] = b->pressed;
        } else if (const auto* k = std::get_if<gui::KeyEvent>(&event)) {
            key_changes_.emplace_back(key_index(k->key), k->pressed);
        } else if (const auto* t = std::get_if<gui::TextEvent>(&event)) {
            typed_ += t->text;
        } else if (const auto* w = std::get_if<gui::WheelEvent>(&event)) {
            wheel_x_ += w->dx;
            wheel_y_ += w->dy;
        }
        // The move comes last, since the pointers read above point into `event`.
        kept.push_back(std::move(event));
    }
    input_.events = std::move(kept);
}

void UiHarness::frame() {
    ImGui::SetCurrentContext(context_);
    gui::set_ui_recorder(this);
    ImGuiIO& io = ImGui::GetIO();
    input_.events = std::move(next_.events);
    // Only the events are cleared; the modifiers in `next_` carry over to the next frame.
    next_.events.clear();
    if (raw_input_filter) filter_input();
    buttons_before_ = buttons_;
    input_.modifiers = next_.modifiers;
    input_.pointer = pointer_;
    io.MousePos = pointer_ ? ImVec2(pointer_->x, pointer_->y) : ImVec2(-FLT_MAX, -FLT_MAX);
    for (int i = 0; i < 3; ++i) io.MouseDown[i] = buttons_.down[i];
    // Changes are applied in order and the last one wins: a press and a release of one key queued
    // for the same frame leave it up, and ImGui sees no press. Put a frame between them when a
    // widget must react.
    for (const auto& [index, pressed] : key_changes_) io.KeysDown[index] = pressed;
    key_changes_.clear();
    io.KeyCtrl = input_.modifiers.ctrl;
    io.KeyShift = input_.modifiers.shift;
    io.KeyAlt = input_.modifiers.alt;
    io.KeySuper = false;
    io.MouseWheel = wheel_y_;
    io.MouseWheelH = wheel_x_;
    wheel_x_ = wheel_y_ = 0;
    if (!typed_.empty()) io.AddInputCharactersUTF8(typed_.c_str());
    typed_.clear();
    redraws.clear();
    pointer_hidden = false;
    current_.clear();
    ImGui::NewFrame();
    if (draw) draw(*this);
    if (ImGui::GetMouseCursor() == ImGuiMouseCursor_None) pointer_hidden = true;
    ImGui::Render();
    // Replaced only after drawing, so a lookup made inside `draw` still sees the previous frame.
    last_ = std::move(current_);
    current_.clear();
    gui::set_ui_recorder(nullptr);
}

// Takes three frames, for hover, press and release, because ImGui samples the button state once a
// frame and would miss a press and release that fall together.
void UiHarness::click_at(float x, float y) {
    move_pointer(x, y);
    frame();
    button(gui::PointerButton::Primary, true);
    frame();
    button(gui::PointerButton::Primary, false);
    frame();
}

void UiHarness::click(const std::string& label, const std::string& kind) {
    const DrawnItem* item = find(label, kind);
    if (item == nullptr) throw std::runtime_error("nothing drawn with the label " + label);
    // Aims at the middle of the item: x0 = 10 and x1 = 30 give 20. The coordinates are worked out
    // before the frames run, as those replace the list `item` points into.
    click_at((item->rect.x0 + item->rect.x1) / 2, (item->rect.y0 + item->rect.y1) / 2);
}

// The label must match exactly and the first item drawn wins; an empty `kind` accepts any. The
// pointer is good only until the next frame.
const DrawnItem* UiHarness::find(const std::string& label, const std::string& kind) const {
    for (const DrawnItem& item : last_) {
        if (item.label == label && (kind.empty() || item.kind == kind)) return &item;
    }
    return nullptr;
}

std::vector<const DrawnItem*> UiHarness::find_all(const std::string& part, const std::string& kind) const {
    std::vector<const DrawnItem*> out;
    for (const DrawnItem& item : last_) {
        // Here part of a label is enough, and an empty `part` matches every label.
        if (item.label.find(part) != std::string::npos && (kind.empty() || item.kind == kind)) out.push_back(&item);
    }
    return out;
}

gui::Texture UiHarness::create_texture(const std::string& name, std::uint32_t width, std::uint32_t height,
                                       std::span<const std::uint8_t> rgba) {
    // Ids are not reused, and a freed texture keeps its entry with `freed` set, so a test can
    // still examine it.
    const std::uint64_t id = next_texture_++;
    textures[id] = FakeTexture{name, width, height, std::vector<std::uint8_t>(rgba.begin(), rgba.end()), 0, false};
    return gui::Texture{gui::TextureId{id}, name, width, height};
}

void UiHarness::update_texture(const gui::Texture& texture, std::span<const std::uint8_t> rgba) {
    // `at` throws for an id this harness never gave out. Updating replaces the pixels but leaves
    // the recorded size alone.
    FakeTexture& t = textures.at(texture.id.value);
    t.rgba.assign(rgba.begin(), rgba.end());
    ++t.updates;
}

void UiHarness::free_texture(const gui::Texture& texture) { textures.at(texture.id.value).freed = true; }

}  // namespace qv::testing
