#include "host/core/dispatch.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

#include <spdlog/spdlog.h>

#include "common/text.hpp"
#include "host/clipboard/clipboard.hpp"
#include "host/core/file_requests.hpp"
#include "host/files/files.hpp"
#include "host/video/monitors.hpp"
#include "host/core/screens.hpp"
#include "host/core/session_status.hpp"
#include "host/status/status.hpp"
#include "host/files/uploads.hpp"
#include "host/video/video_settings.hpp"

namespace qv::host {
namespace {

using nlohmann::json;
using common::first_chars;
using common::InputEvent;
using common::KeyCode;
using common::MouseButton;
using common::NamedKey;
namespace in = common::input;
using Clock = std::chrono::steady_clock;

std::mutex sink_mutex;
std::function<common::Expected<void>(const InputEvent&)> input_sink;

// ---- Reading fields forgivingly.

std::string text_of(const json& m, const char* key) {
    auto it = m.find(key);
    return it != m.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A number written without fraction or exponent that fits 64 unsigned bits.
std::optional<std::uint64_t> integer_of(const json& m, const char* key) {
    auto it = m.find(key);
    if (it == m.end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<std::uint64_t>();
}

double number_of(const json& m, const char* key) {
    auto it = m.find(key);
    return it != m.end() && it->is_number() ? it->get<double>() : 0.0;
}

bool bool_of(const json& m, const char* key, bool fallback) {
    auto it = m.find(key);
    return it != m.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

// The one character of `text`, when it holds exactly one.
std::optional<char32_t> single_char(std::string_view text) {
    const std::u32string chars = common::utf8_to_u32(text);
    if (chars.size() != 1) return std::nullopt;
    return chars[0];
}

MouseButton button_of(std::string_view b) {
    if (b == "right") return MouseButton::Right;
    if (b == "middle") return MouseButton::Middle;
    return MouseButton::Left;
}

// Clamped first, so the conversion cannot overflow; then truncated toward zero.
template <class T>
T clamp_truncate(double v, double lo, double hi) {
    if (std::isnan(v)) return 0;
    return static_cast<T>(std::trunc(std::clamp(v, lo, hi)));
}

Locked<std::optional<Clock::time_point>>& pointer_mark() {
    static Locked<std::optional<Clock::time_point>> m;
    return m;
}
Locked<std::optional<Clock::time_point>>& key_mark() {
    static Locked<std::optional<Clock::time_point>> m;
    return m;
}

void set_mark(Locked<std::optional<Clock::time_point>>& mark, Clock::time_point now) {
    std::lock_guard lock(mark.mutex);
    mark.value = now;
}

common::Expected<void> queue_event(const InputEvent& event) {
    std::function<common::Expected<void>(const InputEvent&)> sink;
    {
        std::lock_guard lock(sink_mutex);
        sink = input_sink;
    }
    return sink ? sink(event) : queue_input(event);
}

void note_held(const InputEvent& event) {
    Locked<std::optional<HeldInput>>& held = held_input();
    std::lock_guard lock(held.mutex);
    if (const auto* d = std::get_if<in::MouseDown>(&event)) {
        if (!held.value) held.value.emplace();
        auto& b = held.value->buttons;
        if (std::find(b.begin(), b.end(), d->button) == b.end()) b.push_back(d->button);
    } else if (const auto* u = std::get_if<in::MouseUp>(&event)) {
        if (held.value) std::erase(held.value->buttons, u->button);
    } else if (const auto* k = std::get_if<in::Key>(&event)) {
        if (k->down) {
            if (!held.value) held.value.emplace();
            held.value->keys.insert(k->key);
        } else if (held.value) {
            held.value->keys.erase(k->key);
        }
    }
}

// ---- Handlers that are more than one call.

void on_key(HostSession& s, const json& m) {
    const std::string code = text_of(m, "code");
    if (code.empty()) return;
    std::optional<KeyCode> key;
    if (auto c = single_char(code)) {
        key = KeyCode::character(*c);
    } else {
        key = browser_key_code(code);
    }
    if (!key) return;
    apply_input(s, in::Key{*key, bool_of(m, "down", true)});
}

void on_ack(HostSession& s, const json& m) {
    const auto seq = integer_of(m, "s");
    if (!seq) return;
    std::uint64_t up_to = *seq;
    if (s.window.newest_frame) up_to |= s.window.newest_frame->seq & ~std::uint64_t{0xFFFFFFFF};
    ack_frames(s.window, up_to);
}

void on_quality(HostSession& s, const json& m) {
    auto it = m.find("p");
    if (it == m.end() || !it->is_string()) return;
    const QualityPreset preset = parse_quality(it->get_ref<const std::string&>());
    if (preset == quality_unknown) return;
    set_quality(preset);
    queue_control_message(s.outgoing, {{"p", quality_name(preset)}, {"t", "quality"}});
}

void on_put_dir(HostSession& s, const json& m) {
    const std::uint64_t id = integer_of(m, "id").value_or(0);
    if (id == 0) return;
    if (s.upload_dirs.size() >= kUploadDirsKept) return;
    s.upload_dirs[id] = first_chars(text_of(m, "dir"), kMaxTextInputChars);
}

common::Expected<void> on_file(HostSession& s, const json& m) {
    std::string data;
    if (auto it = m.find("data"); it != m.end() && it->is_string()) {
        if (it->get_ref<const std::string&>().size() > kMaxFileChunkBase64) {
            return common::Error("file chunk too large");
        }
        data = it->get<std::string>();
    }
    common::FileChunk chunk;
    chunk.transfer_id = integer_of(m, "transfer_id").value_or(0);
    auto name = m.find("name");
    chunk.name = first_chars(name != m.end() && name->is_string() ? name->get_ref<const std::string&>() : "file", 128);
    chunk.offset = integer_of(m, "offset").value_or(0);
    chunk.total = integer_of(m, "total").value_or(0);
    auto decoded = decode_base64_strict(data);
    if (!decoded) return std::move(decoded).error();
    chunk.data = std::move(*decoded);
    chunk.last = bool_of(m, "last", false);
    receive_file_chunk(s, std::move(chunk));
    return {};
}

void on_file_cancel(HostSession& s, const json& m) {
    const std::uint64_t id = integer_of(m, "id").value_or(0);
    const bool ours = s.uploads.erase(id) > 0;
    set_session_transfer(s.registration.id, std::nullopt);
    if (!ours) return;
    if (auto name = cancel_upload(s.registration.id, id)) print_status_line(s.display_label + " canceled sending " + *name);
}

void on_get_cancel(HostSession& s, const json& m) {
    const std::uint64_t id = integer_of(m, "id").value_or(0);
    auto it = s.downloads.find(id);
    if (it == s.downloads.end()) return;
    it->second->store(true);
    s.downloads.erase(it);
}

void on_files_hello(HostSession& s) {
    if (s.registration.control.get().files &&
        granted_level(s.registration.access_class, s.file_grant.load()) == FileAccessLevel::Wait) {
        request_file_access(s);
        return;
    }
    queue_control_message(s.outgoing, make_files_access_message(s));
}

int8_t base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return static_cast<int8_t>(c - 'A');
    if (c >= 'a' && c <= 'z') return static_cast<int8_t>(c - 'a' + 26);
    if (c >= '0' && c <= '9') return static_cast<int8_t>(c - '0' + 52);
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

Locked<std::optional<Clock::time_point>>& remote_pointer_mark() { return pointer_mark(); }
Locked<std::optional<Clock::time_point>>& remote_key_mark() { return key_mark(); }

std::optional<KeyCode> browser_key_code(std::string_view name) {
    static const std::array<std::pair<std::string_view, NamedKey>, 43> kNames = {{
        {"Enter", NamedKey::Enter},         {"Tab", NamedKey::Tab},           {"Backspace", NamedKey::Backspace},
        {"Escape", NamedKey::Escape},       {"Esc", NamedKey::Escape},        {"Delete", NamedKey::Delete},
        {"Del", NamedKey::Delete},          {"Insert", NamedKey::Insert},     {"Home", NamedKey::Home},
        {"End", NamedKey::End},             {"PageUp", NamedKey::PageUp},     {"PageDown", NamedKey::PageDown},
        {"ArrowUp", NamedKey::Up},          {"Up", NamedKey::Up},             {"ArrowDown", NamedKey::Down},
        {"Down", NamedKey::Down},           {"ArrowLeft", NamedKey::Left},    {"Left", NamedKey::Left},
        {"ArrowRight", NamedKey::Right},    {"Right", NamedKey::Right},       {"F1", NamedKey::F1},
        {"F2", NamedKey::F2},               {"F3", NamedKey::F3},             {"F4", NamedKey::F4},
        {"F5", NamedKey::F5},               {"F6", NamedKey::F6},             {"F7", NamedKey::F7},
        {"F8", NamedKey::F8},               {"F9", NamedKey::F9},             {"F10", NamedKey::F10},
        {"F11", NamedKey::F11},             {"F12", NamedKey::F12},           {"Shift", NamedKey::Shift},
        {"Control", NamedKey::Ctrl},        {"Alt", NamedKey::Alt},           {"AltGraph", NamedKey::Alt},
        {"Meta", NamedKey::Meta},           {"OS", NamedKey::Meta},           {"Super", NamedKey::Meta},
        {"CapsLock", NamedKey::CapsLock},   {"NumLock", NamedKey::NumLock},   {"PrintScreen", NamedKey::PrintScreen},
        {"Pause", NamedKey::Pause},
    }};
    for (const auto& [n, key] : kNames) {
        if (n == name) return KeyCode::named(key);
    }
    return std::nullopt;
}

common::Expected<common::Bytes> decode_base64_strict(std::string_view text) {
    if (text.size() % 4 != 0) return common::Error("invalid base64 length " + std::to_string(text.size()));
    common::Bytes out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool final_group = i + 4 == text.size();
        std::size_t pad = 0;
        if (final_group) pad = (text[i + 3] == '=') + (text[i + 3] == '=' && text[i + 2] == '=');
        std::uint32_t group = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            const char c = text[i + j];
            int8_t v = 0;
            if (j < 4 - pad) {
                v = base64_value(c);
                if (v < 0) return common::Error("invalid base64 character at index " + std::to_string(i + j));
            }
            group = group << 6 | static_cast<std::uint32_t>(v);
        }
        // Bits below the last whole byte must be zero.
        if ((pad == 1 && (group & 0xFF) != 0) || (pad == 2 && (group & 0xFFFF) != 0)) {
            return common::Error("invalid base64 trailing bits at index " + std::to_string(i + 3 - pad));
        }
        out.push_back(static_cast<std::uint8_t>(group >> 16));
        if (pad < 2) out.push_back(static_cast<std::uint8_t>(group >> 8));
        if (pad < 1) out.push_back(static_cast<std::uint8_t>(group));
    }
    return out;
}

void apply_input(HostSession& s, InputEvent event) {
    if (!may_control(s.registration)) return;
    const auto now = Clock::now();
    bool busy = false;
    {
        Locked<std::optional<Clock::time_point>>& paused = input_paused_until();
        std::lock_guard lock(paused.mutex);
        busy = paused.value && now < *paused.value;
    }
    if (busy != s.busy_sent) {
        s.busy_sent = busy;
        queue_control_message(s.outgoing, {{"on", busy}, {"t", "host_busy"}});
    }
    if (busy) {
        const auto* key = std::get_if<in::Key>(&event);
        if (!std::holds_alternative<in::MouseUp>(event) && !(key && !key->down)) return;
    }
    if (auto* move = std::get_if<in::MouseMove>(&event)) {
        if (!s.window.newest_frame) return;
        const EncodedFrame& f = *s.window.newest_frame;
        if (f.width != 0 && f.height != 0) {
            const std::uint64_t x = std::min<std::uint64_t>(move->x, f.width - 1);
            const std::uint64_t y = std::min<std::uint64_t>(move->y, f.height - 1);
            move->x = static_cast<std::uint32_t>(x * f.source_width / f.width);
            move->y = static_cast<std::uint32_t>(y * f.source_height / f.height);
        }
    }
    if (s.registration.access_class != AccessClass::OwnDevice) {
        if (std::holds_alternative<in::MouseDown>(event) || std::holds_alternative<in::MouseUp>(event) ||
            std::holds_alternative<in::Scroll>(event)) {
            set_mark(pointer_mark(), now);
        } else if (std::holds_alternative<in::Key>(event) || std::holds_alternative<in::Text>(event)) {
            set_mark(key_mark(), now);
        }
    }
    {
        Locked<Clock::time_point>& last = last_viewer_input();
        std::lock_guard lock(last.mutex);
        last.value = now;
    }
    start_local_user_watch();
    auto queued = queue_event(event);
    if (!queued) {
        spdlog::debug("input error: {}", queued.error().full_text());
        return;
    }
    note_held(event);
}

common::Expected<void> dispatch_viewer_message(HostSession& s, std::string_view text) {
    json m;
    try {
        m = json::parse(text);
    } catch (const json::exception& e) {
        return common::Error(e.what());
    }
    if (!m.is_object()) return {};
    auto t_it = m.find("t");
    if (t_it == m.end() || !t_it->is_string()) return {};
    const std::string& t = t_it->get_ref<const std::string&>();

    if (t == "up") {
        apply_input(s, in::MouseUp{button_of(text_of(m, "b"))});
    } else if (t == "kf") {
        reset_send_window(s.window);
    } else if (t == "ls") {
        handle_list_folder(s, text_of(m, "path"));
    } else if (t == "key") {
        on_key(s, m);
    } else if (t == "ack") {
        on_ack(s, m);
    } else if (t == "bye") {
        s.registration.said_bye = true;
    } else if (t == "get") {
        handle_download_request(s, text_of(m, "path"), integer_of(m, "id").value_or(0));
    } else if (t == "down") {
        apply_input(s, in::MouseDown{button_of(text_of(m, "b"))});
    } else if (t == "text") {
        std::string typed = first_chars(text_of(m, "s"), kMaxTextInputChars);
        if (!typed.empty()) apply_input(s, in::Text{std::move(typed)});
    } else if (t == "ping") {
        auto ts = m.find("ts");
        queue_control_message(s.outgoing, {{"t", "pong"}, {"ts", ts != m.end() ? *ts : json(nullptr)}});
    } else if (t == "clip") {
        auto clip = m.find("text");
        if (s.registration.control.get().clipboard && clip != m.end() && clip->is_string()) {
            send_clipboard_text(clip->get<std::string>());
        }
    } else if (t == "file") {
        return on_file(s, m);
    } else if (t == "mouse") {
        apply_input(s, in::MouseMove{clamp_truncate<std::uint32_t>(number_of(m, "x"), 0, 1'000'000),
                                     clamp_truncate<std::uint32_t>(number_of(m, "y"), 0, 1'000'000)});
    } else if (t == "audio") {
        set_audio(s, bool_of(m, "on", false), text_of(m, "codec") == "pcm");
    } else if (t == "scroll") {
        const auto dx = clamp_truncate<std::int32_t>(number_of(m, "dx"), -1'000, 1'000);
        const auto dy = clamp_truncate<std::int32_t>(number_of(m, "dy"), -1'000, 1'000);
        if (dx != 0 || dy != 0) apply_input(s, in::Scroll{dx, dy});
    } else if (t == "switch") {
        handle_switch_request(s, m);
    } else if (t == "quality") {
        on_quality(s, m);
    } else if (t == "monitor") {
        if (auto i = integer_of(m, "i")) handle_monitor_choice(s, *i);
    } else if (t == "put_dir") {
        on_put_dir(s, m);
    } else if (t == "monitors") {
        queue_control_message(s.outgoing, monitors_message(s.registration.access_class == AccessClass::OwnDevice));
    } else if (t == "p2p_offer") {
        handle_p2p_offer(s, text_of(m, "sdp"));
    } else if (t == "get_cancel") {
        on_get_cancel(s, m);
    } else if (t == "file_cancel") {
        on_file_cancel(s, m);
    } else if (t == "files_hello") {
        on_files_hello(s);
    } else if (t == "share_screens") {
        handle_share_screens(s);
    }
    return {};
}

void set_input_sink_for_tests(std::function<common::Expected<void>(const InputEvent&)> sink) {
    std::lock_guard lock(sink_mutex);
    input_sink = std::move(sink);
}

}  // namespace qv::host
