#include "host/sessions/sessions.hpp"

#include <algorithm>
#include <filesystem>

#include "common/config.hpp"
#include "common/json_fields.hpp"
#include "common/strict_json.hpp"
#include "common/text.hpp"
#include "host/auth/auth.hpp"
#include "host/status/status.hpp"

namespace qv::host {
namespace {

struct SessionEntry {
    std::string label;
    std::string peer;
    std::vector<SessionFile> files;  // newest first
    std::optional<SessionTransfer> transfer;
    std::uint64_t id = 0;
    std::uint64_t start = 0;
    PermissionSet permissions;
    bool app = false;
    bool trusted = false;
    bool can_switch = false;
    bool direct = false;
    AccessClass access_class = AccessClass::Ordinary;
    std::optional<SessionControl> control;
    std::shared_ptr<common::Notify> disconnect;
    std::shared_ptr<common::Notify> switch_request;
};

struct Registry {
    std::mutex mutex;
    std::vector<SessionEntry> entries;  // registration order
};

Registry& registry() {
    static Registry r;
    return r;
}

std::atomic<std::uint64_t> next_session_id{1};
std::atomic<bool> shutting_down{false};

std::mutex paused_mutex;
std::optional<common::WatchSender<bool>> paused_value;  // made on first use

common::WatchSender<bool>& paused_sender() {
    std::lock_guard lock(paused_mutex);
    if (!paused_value) paused_value.emplace(false);
    return *paused_value;
}

struct RecentList {
    std::mutex mutex;
    bool loaded = false;
    std::vector<RecentSession> list;  // newest first
};

RecentList& recent_list() {
    static RecentList r;
    return r;
}

// Under the recent-list lock.
void ensure_recent_loaded(RecentList& r) {
    if (r.loaded) return;
    r.list = load_recent_sessions();
    r.loaded = true;
}

std::uint64_t unix_now() {
    const auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// Under the registry lock.
SessionEntry* find_entry(Registry& r, std::uint64_t id) {
    auto it = std::find_if(r.entries.begin(), r.entries.end(), [id](const SessionEntry& e) { return e.id == id; });
    return it == r.entries.end() ? nullptr : &*it;
}

// recent_sessions.json's keys in their written order; an entry may also be a list of the six values
// in this order.
constexpr common::JsonField<RecentSession> kRecentFields[] = {
    {"label", &RecentSession::label, common::FieldNeed::required},
    {"peer", &RecentSession::peer, common::FieldNeed::required},
    {"app", &RecentSession::app, common::FieldNeed::required},
    {"start", &RecentSession::start, common::FieldNeed::required},
    {"secs", &RecentSession::secs, common::FieldNeed::required},
    {"trusted", &RecentSession::trusted, common::FieldNeed::required},
};

std::optional<RecentSession> recent_from_json(const common::Json& j) {
    RecentSession r;
    const common::Expected<void> read = j.is_array()
                                            ? common::read_positional_fields<RecentSession>(j, r, kRecentFields)
                                            : common::read_fields<RecentSession>(j, r, kRecentFields);
    if (!read) return std::nullopt;
    return r;
}

}  // namespace

SessionHandle::SessionHandle(SessionHandle&& other) noexcept
    : start(other.start),
      control(std::move(other.control)),
      paused(std::move(other.paused)),
      disconnect(std::move(other.disconnect)),
      switch_request(std::move(other.switch_request)),
      id(other.id),
      password_used(other.password_used),
      said_bye(other.said_bye),
      access_class(other.access_class),
      active_(std::exchange(other.active_, false)) {}

SessionHandle& SessionHandle::operator=(SessionHandle&& other) noexcept {
    if (this == &other) return *this;
    if (active_) end_session_entry(*this);
    start = other.start;
    control = std::move(other.control);
    paused = std::move(other.paused);
    disconnect = std::move(other.disconnect);
    switch_request = std::move(other.switch_request);
    id = other.id;
    password_used = other.password_used;
    said_bye = other.said_bye;
    access_class = other.access_class;
    active_ = std::exchange(other.active_, false);
    return *this;
}

SessionHandle::~SessionHandle() {
    if (active_) end_session_entry(*this);
}

SessionHandle register_session(std::string_view label, std::string_view peer, bool app, AccessClass access_class,
                               bool password_used) {
    const std::uint64_t id = next_session_id.fetch_add(1);
    SessionControl control(PermissionSet{});
    SessionControlReader control_reader = control.subscribe();
    auto disconnect = std::make_shared<common::Notify>();
    auto switch_request = std::make_shared<common::Notify>();

    std::string shown = common::trim_unicode(common::strip_control_chars(label));
    shown = shown.empty() ? common::strip_control_chars(peer) : common::first_chars(shown, kSessionLabelChars);

    {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        SessionEntry e;
        e.label = std::move(shown);
        e.peer = std::string(peer);
        e.id = id;
        e.start = unix_now();
        e.app = app;
        e.trusted = access_class != AccessClass::Ordinary;
        e.access_class = access_class;
        e.control.emplace(std::move(control));
        e.disconnect = disconnect;
        e.switch_request = switch_request;
        r.entries.push_back(std::move(e));
    }
    publish_session_count();
    advance_rotation_generation();

    SessionHandle h(std::move(control_reader), paused_sender().subscribe());
    h.start = std::chrono::steady_clock::now();
    h.disconnect = std::move(disconnect);
    h.switch_request = std::move(switch_request);
    h.id = id;
    h.password_used = password_used;
    h.access_class = access_class;
    h.active_ = true;
    return h;
}

void end_session_entry(SessionHandle& handle) {
    if (!handle.active_) return;
    handle.active_ = false;

    std::optional<SessionEntry> removed;
    {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        auto it =
            std::find_if(r.entries.begin(), r.entries.end(), [&](const SessionEntry& e) { return e.id == handle.id; });
        if (it != r.entries.end()) {
            removed = std::move(*it);
            r.entries.erase(it);
            removed->control.reset();
            removed->disconnect.reset();
            removed->switch_request.reset();
        }
    }
    publish_session_count();

    if (removed) {
        const auto lasted = std::chrono::steady_clock::now() - handle.start;
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(lasted).count();
        RecentSession rec{removed->label,
                          removed->peer,
                          removed->app,
                          removed->start,
                          secs < 0 ? 0 : static_cast<std::uint64_t>(secs),
                          removed->trusted};
        RecentList& rl = recent_list();
        std::lock_guard lock(rl.mutex);
        ensure_recent_loaded(rl);
        rl.list.insert(rl.list.begin(), std::move(rec));
        if (rl.list.size() > kRecentSessionsKept) rl.list.resize(kRecentSessionsKept);
        if (auto dir = common::config_dir()) {
            (void)common::write_config_file(*dir / "recent_sessions.json", serialize_recent_sessions(rl.list));
        }
    }

    note_password_use(handle.password_used, handle.said_bye, registered_session_count);
}

void note_session_file(std::uint64_t id, bool incoming, std::string_view name, std::string_view detail) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    SessionEntry* e = find_entry(r, id);
    if (!e) return;
    e->files.insert(e->files.begin(), SessionFile{std::string(name), std::string(detail), incoming});
    if (e->files.size() > kSessionFilesKept) e->files.resize(kSessionFilesKept);
}

void set_session_transfer(std::uint64_t id, std::optional<SessionTransfer> transfer) {
    if (transfer) transfer->name = common::first_chars(transfer->name, 128);
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    if (SessionEntry* e = find_entry(r, id)) e->transfer = std::move(transfer);
}

void set_session_can_switch(std::uint64_t id, bool can_switch) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    if (SessionEntry* e = find_entry(r, id)) e->can_switch = can_switch;
}

void set_session_direct(std::uint64_t id, bool direct) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    if (SessionEntry* e = find_entry(r, id)) e->direct = direct;
}

std::size_t registered_session_count() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    return r.entries.size();
}

void publish_session_count() {
    const std::uint64_t n = registered_session_count();
    update_host_status([n](HostStatus& s) { s.sessions = n; });
}

std::string session_label_of(std::uint64_t id) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    const SessionEntry* e = find_entry(r, id);
    return e ? e->label : std::string();
}

std::vector<RecentSession> load_recent_sessions() {
    auto dir = common::config_dir();
    if (!dir) return {};
    auto j = common::read_strict_json_file(*dir / "recent_sessions.json");
    if (!j || !j->is_array()) return {};
    std::vector<RecentSession> list;
    for (const auto& item : *j) {
        auto rec = recent_from_json(item);
        if (!rec) return {};
        list.push_back(std::move(*rec));
    }
    return list;
}

common::OrderedJson serialize_recent_session(const RecentSession& r) {
    return common::record_to_json<RecentSession>(r, kRecentFields);
}

std::string serialize_recent_sessions(const std::vector<RecentSession>& list) {
    common::OrderedJson array = common::OrderedJson::array();
    for (const auto& r : list) array.push_back(serialize_recent_session(r));
    return common::dump_pretty(array);
}

std::vector<SessionView> session_views() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    std::vector<SessionView> views;
    views.reserve(r.entries.size());
    for (const auto& e : r.entries) {
        views.push_back(SessionView{e.label, e.peer, e.files, e.transfer, e.id, e.start, e.permissions, e.app,
                                    e.trusted, e.can_switch, e.direct, e.access_class});
    }
    return views;
}

void set_session_permissions(std::uint64_t id, PermissionSet permissions) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    SessionEntry* e = find_entry(r, id);
    if (!e) return;
    e->permissions = permissions;
    e->control->send(permissions);
}

void set_control_paused(bool paused) {
    paused_sender().send(paused);
    print_status_line(paused ? "Remote control paused: viewers can only watch." : "Remote control allowed again.");
}

bool control_paused() { return paused_sender().get(); }

void disconnect_session(std::uint64_t id) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    if (SessionEntry* e = find_entry(r, id)) e->disconnect->notify();
}

void ask_viewer_to_switch(std::uint64_t id) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    if (SessionEntry* e = find_entry(r, id)) e->switch_request->notify();
}

std::size_t close_all_sessions() {
    shutting_down.store(true);
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    for (auto& e : r.entries) e.disconnect->notify();
    return r.entries.size();
}

bool host_shutting_down() { return shutting_down.load(); }

std::vector<RecentSession> recent_sessions_for_ui() {
    RecentList& rl = recent_list();
    std::lock_guard lock(rl.mutex);
    ensure_recent_loaded(rl);
    return rl.list;
}

void clear_recent_sessions() {
    {
        RecentList& rl = recent_list();
        std::lock_guard lock(rl.mutex);
        rl.list.clear();
        rl.loaded = true;
    }
    if (auto dir = common::config_dir()) {
        std::error_code ec;
        std::filesystem::remove(*dir / "recent_sessions.json", ec);
    }
}

void reset_sessions_for_tests() {
    {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        r.entries.clear();
    }
    {
        RecentList& rl = recent_list();
        std::lock_guard lock(rl.mutex);
        rl.list.clear();
        rl.loaded = false;
    }
    next_session_id.store(1);
    shutting_down.store(false);
    std::lock_guard lock(paused_mutex);
    paused_value.reset();
}

}  // namespace qv::host
