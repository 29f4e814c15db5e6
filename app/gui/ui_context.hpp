// What a frame's drawing code needs from the window besides the immediate-mode toolkit itself: the frame's
// ordered input, pixels per point, redraw pacing, the clipboard, full screen, the pointer shape and
// textures. The window shell implements it over GLFW and OpenGL; the test harness over plain memory.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "app/gui/input_events.hpp"

namespace qv::app::gui {

struct TextureId {
    std::uint64_t value = 0;
    friend bool operator==(const TextureId&, const TextureId&) = default;
};

// A texture the window owns: its id, a name for diagnostics and its size in pixels.
struct Texture {
    TextureId id;
    std::string name;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

class UiContext {
public:
    virtual ~UiContext() = default;

    virtual const FrameInput& input() const = 0;
    // Physical pixels per point of the window.
    virtual float pixels_per_point() const = 0;

    // Redraw at the latest after `delay`; zero asks for the next frame at once.
    virtual void request_redraw(std::chrono::milliseconds delay) = 0;

    virtual void set_clipboard(const std::string& text) = 0;
    // None when the clipboard holds no text or cannot be read.
    virtual std::optional<std::string> clipboard_text() = 0;

    virtual bool fullscreen() const = 0;
    virtual void set_fullscreen(bool on) = 0;

    // Shows no local pointer shape over the window for this frame.
    virtual void hide_pointer() = 0;

    // RGBA, 4 bytes per pixel, rows from the top; linear filtering, clamp to edge, no mipmaps.
    virtual Texture create_texture(const std::string& name, std::uint32_t width, std::uint32_t height,
                                   std::span<const std::uint8_t> rgba) = 0;
    // Replaces the image of a texture of the same size, keeping its identity.
    virtual void update_texture(const Texture& texture, std::span<const std::uint8_t> rgba) = 0;
    virtual void free_texture(const Texture& texture) = 0;
    // The largest width or height a texture may have.
    virtual std::uint32_t max_texture_size() const = 0;
};

}  // namespace qv::app::gui
