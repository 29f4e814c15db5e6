/*
 * Runs a GLFW window with an OpenGL 3.3 context and drives the ImGui frames drawn in it. GLFW
 * callbacks queue key, text and pointer events; at the start of a frame begin_input passes them
 * through the raw input filter, and those it keeps go on to the toolkit and into the frame's event
 * list. open() builds everything in a fixed order, run() loops until the window closes, and the
 * Impl destructor takes it all down. Drawing code sees Impl through the UiContext and
 * WindowCommands interfaces. Pixels are sent when the draw digest changes or must_render is set.
 */
#include "app/gui/window.hpp"

#define GL_GLEXT_PROTOTYPES
#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>

#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/gui/app_icon.hpp"
#include "app/gui/fonts.hpp"
#include "app/gui/look.hpp"
#include "common/text.hpp"

namespace qv::app::gui {

namespace {

// Turns a GLFW key into the app's Key. Letters, digits and function keys are mapped by their
// distance from the first of their range, so Key must list A to Z, Num0 to Num9 and F1 to F13
// without gaps and in GLFW's order: keypad 3 becomes Num0 + 3. Keypad keys and left or right
// variants fold into one Key, and a key without a match, such as F14, becomes Other.
Key key_of(int key) {
    if (key >= GLFW_KEY_A && key <= GLFW_KEY_Z) return static_cast<Key>(static_cast<int>(Key::A) + (key - GLFW_KEY_A));
    if (key >= GLFW_KEY_0 && key <= GLFW_KEY_9) {
        return static_cast<Key>(static_cast<int>(Key::Num0) + (key - GLFW_KEY_0));
    }
    if (key >= GLFW_KEY_KP_0 && key <= GLFW_KEY_KP_9) {
        return static_cast<Key>(static_cast<int>(Key::Num0) + (key - GLFW_KEY_KP_0));
    }
    if (key >= GLFW_KEY_F1 && key <= GLFW_KEY_F13) {
        return static_cast<Key>(static_cast<int>(Key::F1) + (key - GLFW_KEY_F1));
    }
    switch (key) {
    case GLFW_KEY_ENTER:
    case GLFW_KEY_KP_ENTER:
        return Key::Enter;
    case GLFW_KEY_TAB:
        return Key::Tab;
    case GLFW_KEY_BACKSPACE:
        return Key::Backspace;
    case GLFW_KEY_ESCAPE:
        return Key::Escape;
    case GLFW_KEY_DELETE:
        return Key::Delete;
    case GLFW_KEY_INSERT:
        return Key::Insert;
    case GLFW_KEY_HOME:
        return Key::Home;
    case GLFW_KEY_END:
        return Key::End;
    case GLFW_KEY_PAGE_UP:
        return Key::PageUp;
    case GLFW_KEY_PAGE_DOWN:
        return Key::PageDown;
    case GLFW_KEY_UP:
        return Key::ArrowUp;
    case GLFW_KEY_DOWN:
        return Key::ArrowDown;
    case GLFW_KEY_LEFT:
        return Key::ArrowLeft;
    case GLFW_KEY_RIGHT:
        return Key::ArrowRight;
    case GLFW_KEY_COMMA:
        return Key::Comma;
    case GLFW_KEY_BACKSLASH:
        return Key::Backslash;
    case GLFW_KEY_SLASH:
    case GLFW_KEY_KP_DIVIDE:
        return Key::Slash;
    case GLFW_KEY_LEFT_BRACKET:
        return Key::OpenBracket;
    case GLFW_KEY_RIGHT_BRACKET:
        return Key::CloseBracket;
    case GLFW_KEY_GRAVE_ACCENT:
        return Key::Backtick;
    case GLFW_KEY_PERIOD:
    case GLFW_KEY_KP_DECIMAL:
        return Key::Period;
    case GLFW_KEY_KP_ADD:
        return Key::Plus;
    case GLFW_KEY_EQUAL:
    case GLFW_KEY_KP_EQUAL:
        return Key::Equals;
    case GLFW_KEY_SEMICOLON:
        return Key::Semicolon;
    case GLFW_KEY_MINUS:
    case GLFW_KEY_KP_SUBTRACT:
        return Key::Minus;
    case GLFW_KEY_SPACE:
        return Key::Space;
    case GLFW_KEY_APOSTROPHE:
        return Key::Apostrophe;
    case GLFW_KEY_LEFT_SHIFT:
    case GLFW_KEY_RIGHT_SHIFT:
        return Key::Shift;
    case GLFW_KEY_LEFT_CONTROL:
    case GLFW_KEY_RIGHT_CONTROL:
        return Key::Ctrl;
    case GLFW_KEY_LEFT_ALT:
    case GLFW_KEY_RIGHT_ALT:
        return Key::Alt;
    case GLFW_KEY_LEFT_SUPER:
    case GLFW_KEY_RIGHT_SUPER:
        return Key::Super;
    default:
        return Key::Other;
    }
}

// Super is not carried over, and command follows Ctrl, which is the shortcut modifier here.
Modifiers modifiers_of(int mods) {
    Modifiers m;
    m.shift = (mods & GLFW_MOD_SHIFT) != 0;
    m.ctrl = (mods & GLFW_MOD_CONTROL) != 0;
    m.alt = (mods & GLFW_MOD_ALT) != 0;
    m.command = m.ctrl;
    return m;
}

// Mesa's GL driver (a *_dri.so that libGL loads) keeps allocations in its own globals and drops them unfreed
// when GLFW unloads libGL at the end; a leak checker then sees them as lost, in a library that is gone. The
// driver stays loaded for the process's life instead.
void keep_gl_driver_loaded() {
    std::vector<std::string> drivers;
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* out) {
            const std::string name = info->dlpi_name ? info->dlpi_name : "";
            if (name.ends_with("_dri.so")) static_cast<std::vector<std::string>*>(out)->push_back(name);
            return 0;
        },
        &drivers);
    // RTLD_NOLOAD finds a library only if it is already in the process, and RTLD_NODELETE marks it
    // to stay. The handle is dropped, as the mark is all that is wanted. The calls come after the
    // walk, so the loader is not entered from its own callback.
    for (const std::string& name : drivers) dlopen(name.c_str(), RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
}

}  // namespace

// The X11 window's type and states, set before it is first mapped (window_x11.cpp).
void set_x11_window_kind(GLFWwindow* window, bool above, bool skip_taskbar, bool utility);
std::uint64_t x11_window_id(GLFWwindow* window);

namespace {

// A digest of everything a frame's rendering depends on besides texture contents: the draw lists with their
// vertices, indices, clip rectangles and textures, and the display's size and scale.
std::size_t draw_digest(const ImDrawData& data) {
    std::size_t digest = 0;
    // Folds one run of bytes into the digest. The digest so far takes part in each step, so the
    // order of the pieces counts as well as their content.
    auto mix = [&digest](std::string_view bytes) {
        digest ^= std::hash<std::string_view>{}(bytes) + 0x9e3779b97f4a7c15ULL + (digest << 6) + (digest >> 2);
    };
    auto mix_value = [&mix](const auto& value) {
        mix(std::string_view(reinterpret_cast<const char*>(&value), sizeof value));
    };
    mix_value(data.DisplayPos);
    mix_value(data.DisplaySize);
    mix_value(data.FramebufferScale);
    for (int i = 0; i < data.CmdListsCount; ++i) {
        const ImDrawList& list = *data.CmdLists[i];
        mix(std::string_view(reinterpret_cast<const char*>(list.VtxBuffer.Data),
                             static_cast<std::size_t>(list.VtxBuffer.Size) * sizeof(ImDrawVert)));
        mix(std::string_view(reinterpret_cast<const char*>(list.IdxBuffer.Data),
                             static_cast<std::size_t>(list.IdxBuffer.Size) * sizeof(ImDrawIdx)));
        for (const ImDrawCmd& cmd : list.CmdBuffer) {
            mix_value(cmd.ClipRect);
            mix_value(cmd.TextureId);
            mix_value(cmd.VtxOffset);
            mix_value(cmd.IdxOffset);
            mix_value(cmd.ElemCount);
            mix_value(cmd.UserCallback);
        }
    }
    return digest;
}

}  // namespace

// The window's state behind both interfaces. GLFW holds its address as the window's user pointer,
// so it has to stay in place while callbacks are installed. The pending queue is filled by the
// callbacks, which GLFW runs while run() waits or polls, and emptied by begin_input.
struct Window::Impl final : UiContext, WindowCommands {
    GLFWwindow* window = nullptr;
    ImGuiContext* imgui = nullptr;
    bool backends_up = false;
    Modifiers typing;  // held after the last key event: a character comes right after the key that typed it
    // Each event with the call that hands it on to the toolkit, kept until the filter has seen it.
    struct Queued {
        UiEvent event;
        std::function<void()> to_toolkit;
    };
    std::vector<Queued> pending;
    // Returns false to keep an event from both the toolkit and the frame; an empty filter lets
    // everything pass.
    RawInputFilter filter;
    // Buttons whose press the filter dropped: the toolkit reads the button's state from GLFW, so it is
    // held up until the release.
    bool buttons_held_back[3] = {false, false, false};
    bool close_asked = false;
    bool close_cancelled = false;
    FrameInput frame;
    float ppp = 1.0f;
    std::optional<std::chrono::milliseconds> redraw_in;
    std::vector<unsigned> textures_to_free;
    // Set when the next frame must reach the screen even if it draws as the last one did: a texture
    // changed, or the window was uncovered, resized or newly shown.
    bool must_render = true;
    std::size_t shown_digest = 0;
    bool closing = false;
    int saved_x = 0, saved_y = 0, saved_w = 0, saved_h = 0;
    GLint max_texture = 0;

    // Takes things down in the reverse order of open(): the back-ends need the ImGui and GL
    // contexts, the GL context goes with the window, and glfwTerminate comes last. A half-built
    // Impl from a failed open() ends here too, hence the checks. The driver is pinned before
    // glfwTerminate, while libGL is still loaded.
    ~Impl() override {
        if (backends_up) {
            ImGui_ImplOpenGL3_Shutdown();
            ImGui_ImplGlfw_Shutdown();
        }
        if (imgui) ImGui::DestroyContext(imgui);
        if (window) glfwDestroyWindow(window);
        keep_gl_driver_loaded();
        glfwTerminate();
    }

    // Valid once open() has set the user pointer, which it does before it installs the callbacks.
    static Impl& of(GLFWwindow* w) { return *static_cast<Impl*>(glfwGetWindowUserPointer(w)); }

    Point cursor() const {
        double x = 0, y = 0;
        glfwGetCursorPos(window, &x, &y);
        return Point{static_cast<float>(x), static_cast<float>(y)};
    }

    // The modifiers held once this key event is done. The system reports those held before it, so a
    // modifier key's own press or release is added here (from the key state, which counts both sides).
    Modifiers modifiers_after(Key k, int mods) const {
        Modifiers m = modifiers_of(mods);
        auto down = [&](int a, int b) {
            return glfwGetKey(window, a) == GLFW_PRESS || glfwGetKey(window, b) == GLFW_PRESS;
        };
        // With both Shift keys held, letting go of one leaves the other pressed in GLFW's key
        // state, so shift stays true.
        if (k == Key::Shift) m.shift = down(GLFW_KEY_LEFT_SHIFT, GLFW_KEY_RIGHT_SHIFT);
        if (k == Key::Ctrl) m.ctrl = down(GLFW_KEY_LEFT_CONTROL, GLFW_KEY_RIGHT_CONTROL);
        if (k == Key::Alt) m.alt = down(GLFW_KEY_LEFT_ALT, GLFW_KEY_RIGHT_ALT);
        m.command = m.ctrl;
        return m;
    }

    // Queues one event for each key action. The first press of Ctrl+C, X or V goes in as a copy,
    // cut or paste event in place of the key event, while its repeats and its release stay key
    // events. In each case the toolkit gets the plain key once the filter has let the event
    // through.
    static void on_key(GLFWwindow* w, int key, int scancode, int action, int mods) {
        Impl& self = of(w);
        const Key k = key_of(key);
        const Modifiers m = self.modifiers_after(k, mods);
        self.typing = m;
        const bool pressed = action != GLFW_RELEASE;
        bool shortcut = false;
        if (action == GLFW_PRESS && m.command) {
            if (k == Key::C) {
                self.pending.push_back({CopyEvent{}, {}});
                shortcut = true;
            } else if (k == Key::X) {
                self.pending.push_back({CutEvent{}, {}});
                shortcut = true;
            } else if (k == Key::V) {
                const char* text = glfwGetClipboardString(w);
                // With no text on the clipboard the paste still goes out, with an empty string.
                self.pending.push_back({PasteEvent{text ? text : ""}, {}});
                shortcut = true;
            }
        }
        UiEvent event = KeyEvent{k, pressed, action == GLFW_REPEAT, m};
        // The shortcut was queued above without a toolkit call. It is taken out and queued again
        // below with one, so one key action leaves one entry.
        if (shortcut) {
            event = std::move(self.pending.back().event);
            self.pending.pop_back();
        }
        self.pending.push_back({std::move(event), [=] { ImGui_ImplGlfw_KeyCallback(w, key, scancode, action, mods); }});
    }

    static void on_char(GLFWwindow* w, unsigned int c) {
        Impl& self = of(w);
        std::string text;
        common::append_utf8(text, static_cast<char32_t>(c));
        self.pending.push_back({TextEvent{std::move(text), self.typing}, [=] { ImGui_ImplGlfw_CharCallback(w, c); }});
    }

    // The position is read here rather than at the start of the frame, so a click keeps its place
    // even if the pointer has moved on by then. Buttons other than left, right and middle become
    // Extra.
    static void on_button(GLFWwindow* w, int button, int action, int mods) {
        Impl& self = of(w);
        PointerButton b = PointerButton::Extra;
        if (button == GLFW_MOUSE_BUTTON_LEFT) b = PointerButton::Primary;
        if (button == GLFW_MOUSE_BUTTON_RIGHT) b = PointerButton::Secondary;
        if (button == GLFW_MOUSE_BUTTON_MIDDLE) b = PointerButton::Middle;
        self.pending.push_back({ButtonEvent{self.cursor(), b, action == GLFW_PRESS, modifiers_of(mods)},
                                [=] { ImGui_ImplGlfw_MouseButtonCallback(w, button, action, mods); }});
    }

    static void on_scroll(GLFWwindow* w, double dx, double dy) {
        Impl& self = of(w);
        self.pending.push_back({WheelEvent{WheelUnit::Line, static_cast<float>(dx), static_cast<float>(dy)},
                                [=] { ImGui_ImplGlfw_ScrollCallback(w, dx, dy); }});
    }

    static void on_motion(GLFWwindow* w, double x, double y) {
        of(w).pending.push_back({PointerMovedEvent{Point{static_cast<float>(x), static_cast<float>(y)}}, {}});
    }

    // Runs before the toolkit's new frame, so that what the queued calls hand on is there when
    // ImGui::NewFrame reads it. Events keep their order. Modifiers and pointer come from GLFW's
    // present state, not from the events, so they also reflect input the filter dropped.
    void begin_input() {
        frame.events.clear();
        // With the queue moved out, an event added while this loop runs goes into pending and
        // waits for the next frame.
        std::vector<Queued> queued = std::move(pending);
        pending.clear();
        for (Queued& q : queued) {
            const bool keep = !filter || filter(q.event);
            if (const auto* b = std::get_if<ButtonEvent>(&q.event); b && static_cast<int>(b->button) < 3) {
                // A dropped press holds the button up for the toolkit until its release arrives,
                // whether or not that is dropped too. If both come in one frame, the flag ends
                // false.
                bool& held = buttons_held_back[static_cast<int>(b->button)];
                if (!keep && b->pressed) held = true;
                if (!b->pressed) held = false;
            }
            if (!keep) continue;
            if (q.to_toolkit) q.to_toolkit();
            frame.events.push_back(std::move(q.event));
        }
        auto down = [&](int a, int b) {
            return glfwGetKey(window, a) == GLFW_PRESS || glfwGetKey(window, b) == GLFW_PRESS;
        };
        frame.modifiers.shift = down(GLFW_KEY_LEFT_SHIFT, GLFW_KEY_RIGHT_SHIFT);
        frame.modifiers.ctrl = down(GLFW_KEY_LEFT_CONTROL, GLFW_KEY_RIGHT_CONTROL);
        frame.modifiers.alt = down(GLFW_KEY_LEFT_ALT, GLFW_KEY_RIGHT_ALT);
        frame.modifiers.command = frame.modifiers.ctrl;
        frame.modifiers.mac_cmd = false;
        if (glfwGetWindowAttrib(window, GLFW_HOVERED)) {
            frame.pointer = cursor();
        } else {
            frame.pointer.reset();
        }
        int ww = 0, wh = 0, fw = 0, fh = 0;
        glfwGetWindowSize(window, &ww, &wh);
        glfwGetFramebufferSize(window, &fw, &fh);
        // A framebuffer 1600 wide in a window 800 wide gives 2. A width of zero falls back to 1
        // instead of dividing by it.
        ppp = ww > 0 && fw > 0 ? static_cast<float>(fw) / static_cast<float>(ww) : 1.0f;
    }

    // UiContext
    const FrameInput& input() const override { return frame; }
    float pixels_per_point() const override { return ppp; }
    // The shortest delay wins: requests for 500, 100 and 300 ms leave 100. A delay of zero also
    // posts an empty event, so the next wait returns at once.
    void request_redraw(std::chrono::milliseconds delay) override {
        if (!redraw_in || delay < *redraw_in) redraw_in = delay;
        if (delay.count() <= 0) glfwPostEmptyEvent();
    }
    void set_clipboard(const std::string& text) override { glfwSetClipboardString(window, text.c_str()); }
    std::optional<std::string> clipboard_text() override {
        const char* text = glfwGetClipboardString(window);
        if (text == nullptr) return std::nullopt;
        return std::string(text);
    }
    bool fullscreen() const override { return glfwGetWindowMonitor(window) != nullptr; }
    // Uses the primary monitor at its current video mode, so the screen's resolution stays as it
    // is; without a monitor or mode the window stays as it was. Place and size are saved before
    // the switch, as GLFW reports the full-screen ones afterwards.
    void set_fullscreen(bool on) override {
        if (on == fullscreen()) return;
        if (on) {
            GLFWmonitor* monitor = glfwGetPrimaryMonitor();
            const GLFWvidmode* mode = monitor ? glfwGetVideoMode(monitor) : nullptr;
            if (mode == nullptr) return;
            glfwGetWindowPos(window, &saved_x, &saved_y);
            glfwGetWindowSize(window, &saved_w, &saved_h);
            glfwSetWindowMonitor(window, monitor, 0, 0, mode->width, mode->height, mode->refreshRate);
        } else {
            glfwSetWindowMonitor(window, nullptr, saved_x, saved_y, std::max(saved_w, 200), std::max(saved_h, 200), 0);
        }
    }
    // Holds for the current frame, as ImGui::NewFrame sets the pointer back to the arrow.
    void hide_pointer() override { ImGui::SetMouseCursor(ImGuiMouseCursor_None); }
    Texture create_texture(const std::string& name, std::uint32_t width, std::uint32_t height,
                           std::span<const std::uint8_t> rgba) override {
        GLuint id = 0;
        glGenTextures(1, &id);
        glBindTexture(GL_TEXTURE_2D, id);
        // GL's default minifying filter expects mipmaps, and without them the texture would count
        // as incomplete.
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        // Unpack settings belong to the GL context, where other uploads may have changed them, so
        // they are set each time. A row length of 0 means rows as long as the image is wide.
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, static_cast<GLsizei>(width), static_cast<GLsizei>(height), 0, GL_RGBA,
                     GL_UNSIGNED_BYTE, rgba.data());
        must_render = true;
        return Texture{TextureId{id}, name, width, height};
    }
    void update_texture(const Texture& texture, std::span<const std::uint8_t> rgba) override {
        glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(texture.id.value));
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, static_cast<GLsizei>(texture.width),
                        static_cast<GLsizei>(texture.height), GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
        // The texture keeps its id, so the draw lists and their digest can look the same as
        // before; without this the new image might not reach the screen.
        must_render = true;
    }
    // The frame's draw lists may still name the texture: it goes after the frame was rendered.
    void free_texture(const Texture& texture) override {
        textures_to_free.push_back(static_cast<unsigned>(texture.id.value));
    }
    std::uint32_t max_texture_size() const override { return static_cast<std::uint32_t>(std::max(max_texture, 0)); }

    // WindowCommands
    bool close_requested() const override { return close_asked; }
    void cancel_close() override { close_cancelled = true; }
    void close() override { closing = true; }
    void minimise() override { glfwIconifyWindow(window); }
    void restore() override { glfwRestoreWindow(window); }
    void focus() override { glfwFocusWindow(window); }
    void request_attention() override { glfwRequestWindowAttention(window); }
};

Window::Window(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Window::~Window() = default;

UiContext& Window::context() { return *impl_; }
std::uint64_t Window::native_id() const { return x11_window_id(impl_->window); }
WindowCommands& Window::commands() { return *impl_; }
void Window::close() { impl_->closing = true; }
void Window::set_raw_input_filter(RawInputFilter filter) { impl_->filter = std::move(filter); }
// Ends a wait in run() early; GLFW allows this call from any thread.
void Window::wake() { glfwPostEmptyEvent(); }

// Builds the window step by step. Once impl exists, an early error return destroys it, and its
// destructor undoes what was done so far. The order matters: the window is created hidden so that
// its size limits, icon and X11 type are in place before it is first shown, GL calls need the
// context made current, and the back-ends need the ImGui context.
common::Expected<std::unique_ptr<Window>> Window::open(const WindowOptions& options) {
    if (!glfwInit()) return common::Error("cannot start GLFW (no display?)");
    auto impl = std::make_unique<Impl>();
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    glfwWindowHint(GLFW_RESIZABLE, options.resizable ? GLFW_TRUE : GLFW_FALSE);
    glfwWindowHint(GLFW_DECORATED, options.decorated ? GLFW_TRUE : GLFW_FALSE);
    glfwWindowHint(GLFW_FLOATING, options.floating ? GLFW_TRUE : GLFW_FALSE);
    glfwWindowHint(GLFW_FOCUS_ON_SHOW, options.focus_on_show ? GLFW_TRUE : GLFW_FALSE);
    glfwWindowHint(GLFW_FOCUSED, options.focus_on_show ? GLFW_TRUE : GLFW_FALSE);
    if (!options.app_id.empty()) {
        glfwWindowHintString(GLFW_X11_CLASS_NAME, options.app_id.c_str());
        glfwWindowHintString(GLFW_X11_INSTANCE_NAME, options.app_id.c_str());
    }
    impl->window = glfwCreateWindow(options.width, options.height, options.title.c_str(), nullptr, nullptr);
    if (impl->window == nullptr) return common::Error("cannot open a window with OpenGL 3.3");
    if (options.min_width > 0 || options.min_height > 0) {
        glfwSetWindowSizeLimits(impl->window, options.min_width > 0 ? options.min_width : GLFW_DONT_CARE,
                                options.min_height > 0 ? options.min_height : GLFW_DONT_CARE, GLFW_DONT_CARE,
                                GLFW_DONT_CARE);
    }
    if (!options.icon.empty()) {
        auto icon = decode_image(options.icon);
        if (!icon) return icon.error().context("app icon");
        GLFWimage image{static_cast<int>(icon->width), static_cast<int>(icon->height), icon->rgba.data()};
        glfwSetWindowIcon(impl->window, 1, &image);
    }
    if (options.floating || options.skip_taskbar || options.utility) {
        set_x11_window_kind(impl->window, options.floating, options.skip_taskbar, options.utility);
    }
    glfwShowWindow(impl->window);
    glfwMakeContextCurrent(impl->window);
    glfwSwapInterval(1);
    // The pointer stays right after impl is moved into the Window, because moving a unique_ptr
    // leaves the object where it is.
    glfwSetWindowUserPointer(impl->window, impl.get());
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &impl->max_texture);

    IMGUI_CHECKVERSION();
    impl->imgui = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
    int ww = 0, fw = 0, h = 0;
    glfwGetWindowSize(impl->window, &ww, &h);
    glfwGetFramebufferSize(impl->window, &fw, &h);
    impl->ppp = ww > 0 && fw > 0 ? static_cast<float>(fw) / static_cast<float>(ww) : 1.0f;
    if (auto fonts = load_app_fonts(*io.Fonts, impl->ppp); !fonts) return fonts.error();
    // The fonts were loaded for the pixel scale, and this brings them back to points: at 2 pixels
    // per point the factor is 0.5.
    io.FontGlobalScale = 1.0f / impl->ppp;
    apply_app_style(ImGui::GetStyle());

    // Our callbacks go first and hand every event on to the toolkit's.
    if (!ImGui_ImplGlfw_InitForOpenGL(impl->window, false)) return common::Error("toolkit GLFW back-end failed");
    // Until backends_up is set the destructor leaves both back-ends alone, so the GLFW one is shut
    // down by hand here.
    if (!ImGui_ImplOpenGL3_Init("#version 150")) {
        ImGui_ImplGlfw_Shutdown();
        return common::Error("toolkit OpenGL back-end failed");
    }
    impl->backends_up = true;
    // GLFW keeps one callback per kind of event, and the back-end was told not to install its own.
    // Key, text, button and scroll events therefore reach the toolkit through our queue, while
    // focus and enter events go to it directly.
    glfwSetKeyCallback(impl->window, &Impl::on_key);
    glfwSetCharCallback(impl->window, &Impl::on_char);
    glfwSetMouseButtonCallback(impl->window, &Impl::on_button);
    glfwSetScrollCallback(impl->window, &Impl::on_scroll);
    glfwSetCursorPosCallback(impl->window, &Impl::on_motion);
    glfwSetWindowFocusCallback(impl->window, ImGui_ImplGlfw_WindowFocusCallback);
    glfwSetCursorEnterCallback(impl->window, ImGui_ImplGlfw_CursorEnterCallback);
    // An uncovered or resized window has lost its pixels: the next frame is rendered whatever it draws.
    glfwSetWindowRefreshCallback(impl->window, [](GLFWwindow* w) { Impl::of(w).must_render = true; });
    glfwSetFramebufferSizeCallback(impl->window, [](GLFWwindow* w, int, int) { Impl::of(w).must_render = true; });
    glfwSetMonitorCallback(ImGui_ImplGlfw_MonitorCallback);
    return std::unique_ptr<Window>(new Window(std::move(impl)));
}

// One turn waits for input or a deadline, handles a close request, builds the frame and sends its
// pixels if needed. With may_close given, its answer decides: true ends the loop without another
// frame, false drops the request. Without it, the frame sees close_requested(), and the loop ends
// after that frame unless it called cancel_close().
void Window::run(const std::function<void(UiContext&)>& frame, const std::function<bool()>& may_close) {
    Impl& s = *impl_;
    bool first = true;
    while (!s.closing) {
        if (!first) {
            if (s.redraw_in) {
                const double seconds = static_cast<double>(s.redraw_in->count()) / 1000.0;
                if (seconds > 0)
                    glfwWaitEventsTimeout(seconds);
                else
                    glfwPollEvents();
            } else {
                // With no deadline set, the frame still runs about once a second.
                glfwWaitEventsTimeout(1.0);
            }
        } else {
            glfwPollEvents();
        }
        first = false;
        s.close_asked = false;
        s.close_cancelled = false;
        if (glfwWindowShouldClose(s.window)) {
            // Cleared so that a refused request does not come up again in the next turn.
            glfwSetWindowShouldClose(s.window, GLFW_FALSE);
            if (may_close) {
                if (may_close()) break;
            } else {
                s.close_asked = true;
            }
        }
        // The wait above has used the old deadline and the frame below sets a new one; a reset
        // after the frame would lose its requests.
        s.redraw_in.reset();
        s.begin_input();
        ImGui_ImplOpenGL3_NewFrame();
        ImGui_ImplGlfw_NewFrame();
        // Comes after the back-end's new frame, which fills in the button states, and before
        // ImGui::NewFrame, which acts on them.
        for (int b = 0; b < 3; ++b) {
            if (s.buttons_held_back[b]) ImGui::GetIO().MouseDown[b] = false;
        }
        ImGui::NewFrame();
        frame(s);
        ImGui::Render();
        // The frame runs at every deadline, as it reads the host's state; the pixels are sent only when they change.
        const std::size_t digest = draw_digest(*ImGui::GetDrawData());
        // An unchanged frame is neither rendered nor swapped, so the window goes on showing the
        // last one sent.
        if (s.must_render || digest != s.shown_digest) {
            int fw = 0, fh = 0;
            glfwGetFramebufferSize(s.window, &fw, &fh);
            glViewport(0, 0, fw, fh);
            const ImVec4 clear = to_vec4(palette::panel);
            glClearColor(clear.x, clear.y, clear.z, 1.0f);
            glClear(GL_COLOR_BUFFER_BIT);
            ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
            glfwSwapBuffers(s.window);
            s.must_render = false;
            s.shown_digest = digest;
        }
        // Also runs when rendering was skipped, as the draw lists are done with either way.
        if (!s.textures_to_free.empty()) {
            glDeleteTextures(static_cast<GLsizei>(s.textures_to_free.size()), s.textures_to_free.data());
            s.textures_to_free.clear();
        }
        if (s.close_asked && !s.close_cancelled) break;
    }
}

}  // namespace qv::app::gui
