/*
 * Turns the host's JSON control messages into changes of the viewer's shared state.
 * handle_host_message parses the text, takes the lock and picks a branch by the string in "t"; the
 * small readers above it replace missing or mistyped fields with defaults, so a malformed field
 * doesn't abort a message. Larger values, such as the monitor list and the permissions, are read
 * as a whole and replace what was there. Some branches depend on the state left by earlier
 * messages, so messages have to be applied in the order they arrive.
 */
#include "app/net/host_messages.hpp"

#include <algorithm>
#include <cctype>
#include <string>

#include "common/strict_json.hpp"

namespace qv::app {

namespace {

using common::Json;

// Gives "" for a missing key, a wrong type or a non-object, so callers can't tell these from an
// empty string; get_optional_string is for those that must.
std::string get_json_string(const Json& object, std::string_view key) {
    if (!object.is_object()) return {};
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

std::optional<std::uint64_t> get_unsigned(const Json& object, std::string_view key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    // Negative numbers and fractions don't count as unsigned, so -1 and 2.5 give none, like a
    // missing key.
    if (it == object.end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<std::uint64_t>();
}

std::int64_t get_signed(const Json& object, std::string_view key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_number_integer()) return 0;
    // Non-negative integers are parsed as unsigned, so ordinary positive positions take this
    // branch. A value above INT64_MAX would turn negative in the cast and becomes 0 instead.
    // Negative ones, such as -1920 for a screen to the left, use the last return.
    if (it->is_number_unsigned()) {
        const auto v = it->get<std::uint64_t>();
        return v > static_cast<std::uint64_t>(INT64_MAX) ? 0 : static_cast<std::int64_t>(v);
    }
    return it->get<std::int64_t>();
}

std::optional<bool> get_bool(const Json& object, std::string_view key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
}

// Keeps "absent" apart from "empty": an "ls" reply without "level" leaves the stored level alone,
// while an empty one overwrites it.
std::optional<std::string> get_optional_string(const Json& object, std::string_view key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

ViewerPermissions read_permissions(const Json& value) {
    ViewerPermissions p;
    if (!value.is_object()) return p;
    // A permission is off only when the host says false outright; a missing or mistyped flag
    // counts as allowed.
    p.control = get_bool(value, "control").value_or(true);
    p.sound = get_bool(value, "sound").value_or(true);
    p.files = get_bool(value, "files").value_or(true);
    p.clipboard = get_bool(value, "clipboard").value_or(true);
    return p;
}

std::optional<std::string> permission_change_note(bool now, bool before, std::string_view label) {
    if (now == before) return std::nullopt;
    return std::string(label) + (now ? " allowed again" : " turned off by the computer's user");
}

std::vector<RemoteFileEntry> parse_remote_entries(const Json& array) {
    std::vector<RemoteFileEntry> out;
    if (!array.is_array()) return out;
    for (const Json& e : array) {
        RemoteFileEntry entry;
        // An element that isn't an object still yields a default entry, so the result is as long
        // as the array.
        if (e.is_object()) {
            entry.name = get_json_string(e, "n");
            entry.is_dir = get_bool(e, "d").value_or(false);
            entry.size = get_unsigned(e, "s").value_or(0);
        }
        out.push_back(std::move(entry));
    }
    return out;
}

std::string size_text(std::uint64_t w, std::uint64_t h) { return std::to_string(w) + "\u00d7" + std::to_string(h); }

// Replaces the whole list and the current screen. Serves both the "monitors" message itself and
// the object nested in "welcome"; a value that isn't an object leaves an empty list and screen 0.
void read_monitor_list(const Json& value, ViewerState& s) {
    std::vector<RemoteMonitor> list;
    if (value.is_object()) {
        auto it = value.find("list");
        if (it != value.end() && it->is_array()) {
            for (const Json& e : *it) {
                // The index identifies a screen in later messages, so an entry without one is
                // dropped; the other fields have defaults.
                auto i = get_unsigned(e, "i");
                if (!e.is_object() || !i) continue;
                RemoteMonitor m;
                m.index = *i;
                const std::string name =
                    e.contains("name") && e["name"].is_string() ? e["name"].get<std::string>() : std::string("Screen");
                m.w = get_unsigned(e, "w").value_or(0);
                m.h = get_unsigned(e, "h").value_or(0);
                m.open = get_bool(e, "open").value_or(true);
                m.primary = get_bool(e, "primary").value_or(false);
                m.x = get_signed(e, "x");
                m.y = get_signed(e, "y");
                m.listed = true;
                // Indexes count from 0 and labels from 1. For index 1 at 1920 by 1080, the name
                // "Screen 2" would only repeat the number, giving "Screen 2 · 1920×1080", while
                // the name "Left" gives "Screen 2 · Left · 1920×1080".
                const std::string number = "Screen " + std::to_string(*i + 1) + " \u00b7 ";
                m.label = name.size() >= 7 && name.starts_with("Screen ")
                              ? number + size_text(m.w, m.h)
                              : number + name + " \u00b7 " + size_text(m.w, m.h);
                list.push_back(std::move(m));
            }
        }
        auto un = value.find("unshared");
        if (un != value.end() && un->is_array()) {
            for (const Json& e : *un) {
                auto i = get_unsigned(e, "i");
                if (!e.is_object() || !i) continue;
                // The list grows as the loop runs, so this drops unshared entries that repeat a
                // shared screen as well as those that repeat each other. The shared entry, with
                // its fuller data, wins.
                const bool present =
                    std::any_of(list.begin(), list.end(), [&](const RemoteMonitor& m) { return m.index == *i; });
                if (present) continue;
                RemoteMonitor m;
                m.index = *i;
                m.w = get_unsigned(e, "w").value_or(0);
                m.h = get_unsigned(e, "h").value_or(0);
                m.x = get_signed(e, "x");
                m.y = get_signed(e, "y");
                m.label = "Screen " + std::to_string(*i + 1) + " \u00b7 " + size_text(m.w, m.h);
                list.push_back(std::move(m));
            }
        }
    }
    s.monitors = std::move(list);
    s.current_monitor = get_unsigned(value, "current").value_or(0);
}

bool is_device_token(const std::string& text) {
    // Accepts 64 hex digits in either case. The cast matters because isxdigit is undefined for
    // negative char values.
    return text.size() == 64 && std::all_of(text.begin(), text.end(),
                                            [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

}  // namespace

bool handle_host_message(std::string_view text, ViewerShared& shared, Clock::time_point session_start,
                         Clock::time_point now) {
    auto parsed = common::parse_json(text);
    if (!parsed) return true;
    const Json& m = *parsed;
    // Taken after parsing, so slow text doesn't hold up other users of the state, and held to the
    // return, so they see either none or all of a message's changes.
    auto s = shared.lock();
    if (!m.is_object()) return true;
    auto t_it = m.find("t");
    if (t_it == m.end() || !t_it->is_string()) return true;
    const std::string t = t_it->get<std::string>();

    if (t == "ls") {
        s->listing_requested_at.reset();
        // An explicit "level" is applied after "wait" and overrides it when both are present.
        if (get_bool(m, "wait").value_or(false)) s->files_level = "wait";
        if (auto level = get_optional_string(m, "level")) s->files_level = *level;
        auto entries_it = m.find("entries");
        std::vector<RemoteFileEntry> entries =
            entries_it != m.end() ? parse_remote_entries(*entries_it) : std::vector<RemoteFileEntry>{};
        auto error = get_optional_string(m, "error");
        // A failed listing keeps the folder already on show and adds the error to it. Without a
        // path or entries to keep, the reply becomes the listing, error included.
        if (error && s->listing && (!s->listing->path.empty() || !s->listing->entries.empty())) {
            // Changes a copy, since the published listing is shared and const: a reader still
            // holding the old pointer keeps an unchanged one.
            auto kept = std::make_shared<RemoteListing>(*s->listing);
            kept->error = error;
            s->listing = std::move(kept);
        } else {
            s->listing = std::make_shared<const RemoteListing>(
                RemoteListing{get_json_string(m, "path"), std::move(entries), get_optional_string(m, "parent"), error});
        }
    } else if (t == "clip") {
        s->host_clipboard = get_json_string(m, "text");
    } else if (t == "pong") {
        auto ts = get_unsigned(m, "ts");
        if (ts) {
            // "ts" is compared as milliseconds since session_start: a pong handled at 5300 ms with
            // ts 5250 gives 50. The two comparisons stop the unsigned values from wrapping: a
            // clock before the start counts as 0, and a ts ahead of the clock gives 0.
            const auto elapsed =
                now > session_start
                    ? static_cast<std::uint64_t>(
                          std::chrono::duration_cast<std::chrono::milliseconds>(now - session_start).count())
                    : 0;
            s->round_trip_ms = elapsed >= *ts ? static_cast<std::uint32_t>(elapsed - *ts) : 0;
        }
    } else if (t == "note") {
        s->set_notice(get_json_string(m, "text"));
    } else if (t == "perms") {
        // Has to be a copy: the next line overwrites the permissions it is compared with.
        const ViewerPermissions before = s->permissions;
        s->permissions = read_permissions(m);
        const ViewerPermissions& after = s->permissions;
        std::vector<std::string> notes;
        for (auto note : {permission_change_note(after.control, before.control, "Mouse and keyboard"),
                          permission_change_note(after.sound, before.sound, "Sound"),
                          permission_change_note(after.files, before.files, "File transfer"),
                          permission_change_note(after.clipboard, before.clipboard, "Clipboard sync")}) {
            if (note) notes.push_back(std::move(*note));
        }
        if (!notes.empty()) {
            // Several changes at once share one notice, for example "Sound turned off by the
            // computer's user · Clipboard sync allowed again".
            std::string joined = notes[0];
            for (std::size_t i = 1; i < notes.size(); ++i) joined += " \u00b7 " + notes[i];
            s->set_notice(std::move(joined));
        }
    } else if (t == "ended") {
        // The one branch that returns false. Setting finished also keeps connection_task from
        // replacing the host's message with an error text.
        s->status_text = get_json_string(m, "msg");
        s->finished = true;
        return false;
    } else if (t == "welcome") {
        s->remote_os = get_json_string(m, "os");
        s->remote_cursor = get_bool(m, "cursor").value_or(false);
        s->quality_preset = get_json_string(m, "preset");
        const std::string device = get_json_string(m, "device");
        // A value that isn't token-shaped is ignored: nothing is granted and no notice appears.
        // "ask" changes only the wording.
        if (is_device_token(device)) {
            s->granted_device_token = device;
            s->set_notice(
                get_bool(m, "ask").value_or(false)
                    ? "This computer now trusts this device: no password next time (its owner still confirms)."
                    : "This computer now trusts this device: next time no password is needed.");
        }
        // The checks are needed because operator[] on a const JSON object must not be used with a
        // missing key. They also let a welcome without these fields keep the current values, and
        // no change notes are made here.
        if (m.contains("perms")) s->permissions = read_permissions(m["perms"]);
        if (m.contains("monitors")) read_monitor_list(m["monitors"], *s);
    } else if (t == "quality") {
        s->quality_preset = get_json_string(m, "p");
    } else if (t == "get_err") {
        s->download.reset();
        s->set_notice("Download failed: " + get_json_string(m, "msg"));
    } else if (t == "monitors") {
        // Remembered so that a list sent for another reason, with the same current screen, doesn't
        // announce a switch.
        const std::uint64_t before = s->current_monitor;
        read_monitor_list(m, *s);
        if (s->current_monitor != before) s->set_notice("Now showing screen " + std::to_string(s->current_monitor + 1));
    } else if (t == "share_no") {
        s->share_answer = ShareAnswer::No;
    } else if (t == "share_ok") {
        s->share_answer = ShareAnswer::Yes;
        s->set_notice(
            "The computer's user is sharing more screens: Quorvane restarts there. Connect again in a moment.");
    } else if (t == "file_err") {
        s->upload.reset();
        s->set_notice("File not sent: " + get_json_string(m, "msg"));
    } else if (t == "file_done") {
        s->upload.reset();
        const std::string name = get_json_string(m, "name");
        const std::string path = get_json_string(m, "path");
        // Newest first; a sixth entry pushes out the oldest.
        s->finished_transfers.insert(s->finished_transfers.begin(), FinishedTransfer{name, path});
        if (s->finished_transfers.size() > 5) s->finished_transfers.resize(5);
        s->set_notice("Sent " + name + ": saved on the remote computer as " + path);
    } else if (t == "host_busy") {
        // Only the start of the host's mouse use is announced; "on": false changes nothing.
        if (get_bool(m, "on").value_or(false)) {
            s->set_notice("The computer's user is using the mouse: yours waits until they stop");
        }
    } else if (t == "switch_ok") {
        s->switch_accepted = true;
    } else if (t == "switch_no") {
        s->set_notice("The other side did not switch.");
    } else if (t == "monitor_no") {
        // A refusal without a usable index is still recorded, under the placeholder index.
        s->screen_refused = get_unsigned(m, "i").value_or(kNoScreenIndex);
        s->set_notice("The computer's user kept the current screen.");
    } else if (t == "switch_req") {
        s->switch_requested = true;
    } else if (t == "files_access") {
        const std::string level = get_json_string(m, "level");
        // Must run before files_level is overwritten: access counts as granted only on the step
        // from "wait" to one of these levels, so a repeated "all" doesn't set the flag again.
        if (s->files_level == "wait" && (level == "all" || level == "disk" || level == "shared"))
            s->files_granted = true;
        s->files_level = level;
        s->shared_folder = get_json_string(m, "shared");
        s->files_max = get_unsigned(m, "max").value_or(0);
    } else if (t == "file_progress") {
        auto got = get_unsigned(m, "got");
        // Progress that arrives when no upload is held, for instance after "file_done" cleared it,
        // is dropped.
        if (got && s->upload) s->upload->acked = *got;
    }
    // Unknown message types also end here, unapplied, and the session goes on.
    return true;
}

}  // namespace qv::app
