// The embedded host as the main window sees it, in memory: a test sets its records and reads what the
// window asked of it. And a window that records the commands a frame gave it.
#pragma once

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "app/gui/window.hpp"
#include "app/shell/app_host.hpp"
#include "app/shell/desktop_app.hpp"

namespace qv::testing {

// Answers the window's questions from public fields that the test fills in, and writes down what
// the window asks for in record lists and counters. Some requests also change those fields, so a
// later read shows their effect, while others are only recorded and the test must change the state
// itself. Settings go through saved(), which can be made to fail. RecordingWindow does the same
// for window commands, and RecordingConnects gives the app sessions that have no connection behind
// them. Nothing here locks, so the test and the window code must share one thread.
class FakeAppHost final : public app::AppHost {
public:
    host::HostStatus status_record;
    // Kept apart from `views`: neither is derived from the other, so a test that needs both to
    // agree sets both.
    std::size_t sessions = 0;
    bool full_view_on = false;
    std::deque<host::SwitchBack> switch_backs;
    std::uint64_t counter = 0;
    std::vector<host::PendingView> questions;
    std::vector<std::pair<std::uint64_t, host::PendingAnswer>> answers;
    bool pointer_injected = false;
    bool key_injected = false;
    std::size_t closed_all = 0;
    std::vector<app::TrustedDeviceRow> trusted;
    std::vector<app::BlockedDeviceRow> blocked;
    std::vector<std::string> device_calls;  // "forget id", "own id 1", "block id", "unblock handle", "forget all"
    std::vector<host::RecentSession> recent;
    int recent_cleared = 0;

    host::HostStatus status() override {
        host::HostStatus s = status_record;
        // Overrides whatever count status_record holds, so status() and session_count() cannot
        // disagree.
        s.sessions = sessions;
        return s;
    }
    std::size_t session_count() override { return sessions; }
    bool full_view() override { return full_view_on; }
    // Hands out the oldest entry and removes it, so each one is seen once; an empty queue gives
    // none.
    std::optional<host::SwitchBack> take_switch_back() override {
        if (switch_backs.empty()) return std::nullopt;
        host::SwitchBack b = switch_backs.front();
        switch_backs.pop_front();
        return b;
    }
    std::uint64_t request_counter() override { return counter; }
    std::vector<host::PendingView> pending_requests() override { return questions; }
    // The answer is recorded even when no question has this id. Matching questions are removed, so
    // the next pending_requests() no longer shows them; `counter` stays as the test set it.
    void answer_pending_request(std::uint64_t id, host::PendingAnswer answer) override {
        answers.emplace_back(id, answer);
        std::erase_if(questions, [&](const host::PendingView& q) { return q.id == id; });
    }
    bool input_injected_recently(app::InputMarker marker) override {
        // A marker other than Pointer is answered from key_injected.
        return marker == app::InputMarker::Pointer ? pointer_injected : key_injected;
    }
    // Counts the call but leaves `sessions` and `views` alone: with sessions at 2, two calls both
    // return 2 and closed_all becomes 2.
    std::size_t close_all_sessions() override {
        ++closed_all;
        return sessions;
    }

    // The home card's side: what it reads, and each call it made as one line ("disconnect 3").
    std::vector<host::SessionView> views;
    bool paused = false;
    host::PasswordPolicy policy = host::PasswordPolicy::Start;
    std::optional<std::string> next_code;  // what new_access_code_now hands out (none: a fixed password)
    std::vector<host::MonitorInfo> monitors;
    std::uint64_t current_monitor = 0;
    std::vector<std::uint64_t> closed_monitors;
    std::optional<app::ScreenPreview> preview;
    std::vector<std::uint32_t> preview_requests;
    int monitor_reads = 0;
    std::vector<std::string> calls;
    std::vector<std::pair<std::uint64_t, host::PermissionSet>> permission_calls;

    std::vector<host::SessionView> session_views() override { return views; }
    // Only recorded; the permissions shown by session_views() do not change until the test edits
    // `views`.
    void set_session_permissions(std::uint64_t id, host::PermissionSet permissions) override {
        permission_calls.emplace_back(id, permissions);
    }
    void disconnect_session(std::uint64_t id) override { calls.push_back("disconnect " + std::to_string(id)); }
    void ask_viewer_to_switch(std::uint64_t id) override { calls.push_back("switch " + std::to_string(id)); }
    bool control_paused() override { return paused; }
    // Unlike a disconnect, this takes effect at once, so control_paused() reads the new value
    // back.
    void set_control_paused(bool on) override {
        calls.push_back(on ? "pause" : "resume");
        paused = on;
    }
    host::PasswordPolicy password_policy() override { return policy; }
    std::vector<host::MonitorInfo> list_monitors() override {
        // Counted so that a test can check how often the window asks for the list.
        ++monitor_reads;
        return monitors;
    }
    std::uint64_t current_monitor_index() override { return current_monitor; }
    // An index is open unless it is listed in closed_monitors, even if `monitors` has no such
    // screen.
    bool monitor_open_to_viewers(std::uint64_t index) override {
        return std::find(closed_monitors.begin(), closed_monitors.end(), index) == closed_monitors.end();
    }
    void select_monitor(std::uint64_t index) override {
        calls.push_back("select screen " + std::to_string(index));
        current_monitor = index;
    }
    std::vector<app::TrustedDeviceRow> trusted_devices() override { return trusted; }
    std::vector<app::BlockedDeviceRow> blocked_devices() override { return blocked; }
    // The call is recorded even for an unknown hash; the result tells whether a row was really
    // removed.
    bool forget_trusted_device(std::string_view hash) override {
        device_calls.push_back("forget " + std::string(hash));
        return std::erase_if(trusted, [&](const app::TrustedDeviceRow& r) { return r.hash == hash; }) > 0;
    }
    // Changes the first row with this hash. For hash "ab" and own true the record reads "own ab
    // 1"; an unknown hash is recorded too, but returns false.
    bool mark_own_device(std::string_view hash, bool own) override {
        device_calls.push_back("own " + std::string(hash) + (own ? " 1" : " 0"));
        for (auto& r : trusted) {
            if (r.hash == hash) {
                r.own = own;
                return true;
            }
        }
        return false;
    }
    bool block_trusted_device(std::string_view hash) override {
        device_calls.push_back("block " + std::string(hash));
        for (auto it = trusted.begin(); it != trusted.end(); ++it) {
            if (it->hash == hash) {
                // The blocked row is built from the trusted one before the erase, which
                // invalidates `it`. Returning right after the erase keeps the loop from advancing
                // that iterator. New rows go to the front of the list.
                blocked.insert(blocked.begin(), app::BlockedDeviceRow{it->hash, it->label, it->added});
                trusted.erase(it);
                return true;
            }
        }
        return false;
    }
    bool unblock_device(std::string_view handle) override {
        device_calls.push_back("unblock " + std::string(handle));
        // Blocked rows are found by their handle, and an unblocked device does not return to
        // `trusted`.
        return std::erase_if(blocked, [&](const app::BlockedDeviceRow& r) { return r.handle == handle; }) > 0;
    }
    std::size_t forget_trusted_devices() override {
        device_calls.push_back("forget all");
        // The number is taken before clearing because it is the result; the blocked list is not
        // touched.
        const std::size_t n = trusted.size();
        trusted.clear();
        return n;
    }
    std::vector<host::RecentSession> recent_sessions() override { return recent; }
    void clear_recent_sessions() override {
        ++recent_cleared;
        recent.clear();
    }
    // The Settings page's calls, recorded; `fail_saves` makes each save fail with that text.
    std::vector<std::string> setting_calls;
    std::optional<std::string> fail_saves;
    std::vector<app::AppWindowRow> app_rows;
    std::vector<std::string> private_words;
    std::string files_dir = "/tmp/received";

    // Records the call before looking at fail_saves, so a refused save still appears in
    // setting_calls. The error stays in force for later saves until the test resets it.
    common::Expected<void> saved(std::string call) {
        setting_calls.push_back(std::move(call));
        if (fail_saves) return common::Error(*fail_saves);
        return {};
    }
    // Recorded in both lists, but the view changes only when the save succeeds. With fail_saves
    // set, turning it on adds "full view" to `calls` and "full view on" to setting_calls, while
    // full_view_on keeps its value.
    common::Expected<void> set_full_view(bool on) override {
        calls.push_back(on ? "full view" : "safe view");
        auto r = saved(on ? "full view on" : "full view off");
        if (r) full_view_on = on;
        return r;
    }
    // Entries "a" and "b" give "private apps [a] [b]", and an empty list gives just "private
    // apps". effective_private_apps() still answers from private_words.
    common::Expected<void> set_private_apps(const std::vector<std::string>& entries) override {
        std::string call = "private apps";
        for (const auto& e : entries) call += " [" + e + "]";
        return saved(call);
    }
    common::Expected<void> set_app_private(const std::string& name, bool make_private) override {
        return saved((make_private ? "hide " : "show ") + name);
    }
    std::vector<app::AppWindowRow> open_app_windows() override { return app_rows; }
    std::vector<std::string> effective_private_apps() override { return private_words; }
    // Does not update closed_monitors, so monitor_open_to_viewers() keeps its answer until the
    // test changes that list.
    common::Expected<void> set_screen_offered(std::uint64_t index, bool offered) override {
        calls.push_back((offered ? "open screen " : "close screen ") + std::to_string(index));
        return saved("screen " + std::to_string(index) + (offered ? " offered" : " taken away"));
    }
    // The wanted width is only recorded; the preview comes back as the test set it, without
    // scaling.
    std::optional<app::ScreenPreview> shared_screen_preview(std::uint32_t max_width) override {
        preview_requests.push_back(max_width);
        return preview;
    }
    // Leaves `policy` as it is, so password_policy() does not follow a successful save.
    common::Expected<void> set_password_policy(unsigned index) override {
        return saved("password policy " + std::to_string(index));
    }
    std::optional<std::string> new_access_code_now() override {
        calls.push_back("renew");
        // Writes the code into the status as well, so the next status() shows the same code as the
        // one returned. next_code is not used up: repeated calls give it again.
        if (next_code) status_record.password = *next_code;
        return next_code;
    }
    common::Expected<void> set_lan_allowed(bool allowed) override { return saved(allowed ? "lan on" : "lan off"); }
    common::Expected<void> set_direct_allowed(bool allowed) override {
        return saved(allowed ? "direct on" : "direct off");
    }
    common::Expected<void> save_relay_settings(const std::string& server, const std::string& web_url,
                                               const std::string& access_key, bool use_relay) override {
        // The brackets keep empty fields visible: three empty texts with the relay off give "relay
        // [] [] [] off".
        return saved("relay [" + server + "] [" + web_url + "] [" + access_key + "] " + (use_relay ? "on" : "off"));
    }
    std::string received_files_dir() override { return files_dir; }
};

// Keeps the window commands in the order they were given. Neither cancel_close() nor close()
// resets asked_to_close, so it stays true until the test clears it.
class RecordingWindow final : public app::gui::WindowCommands {
public:
    bool asked_to_close = false;  // set by the test for one frame
    std::vector<std::string> commands;

    bool close_requested() const override { return asked_to_close; }
    void cancel_close() override { commands.push_back("cancel close"); }
    void close() override { commands.push_back("close"); }
    void minimise() override { commands.push_back("minimise"); }
    void restore() override { commands.push_back("restore"); }
    void focus() override { commands.push_back("focus"); }
    void request_attention() override { commands.push_back("attention"); }
};

// A connect function that records each request and starts no thread: the session stays "Connecting...".
struct RecordingConnects {
    std::vector<app::ConnectRequest> requests;
    void attach(app::DesktopApp& app) {
        // The function captures this object by pointer, so the object must stay at the same
        // address for as long as the app may open connections.
        app.open_connection = [this](app::ConnectRequest request) {
            requests.push_back(request);
            auto session = std::make_unique<app::ViewerSession>();
            session->shared = app::make_viewer_shared(request.device_token, request.sound_wanted);
            // The receiver is local and is destroyed when the function returns; the session keeps
            // only the sending end.
            auto [sender, receiver] = app::make_outgoing_queue();
            session->outgoing.emplace(std::move(sender));
            session->stop.emplace(0);
            return session;
        };
    }
};

}  // namespace qv::testing
