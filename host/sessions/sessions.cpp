/*
 * Keeps the list of live sessions and the history of ended ones, and carries orders from the
 * host's side to each session. Registering adds an entry and returns a handle that holds the
 * receiving ends of its signals; the entry lives until that handle is destroyed, overwritten or
 * ended. Ending moves the entry into the history, which is loaded from recent_sessions.json on
 * first use and written back after each end. Live entries and history have separate locks, and
 * neither is taken while the other is held. The free functions at the end forward to the registry
 * installed for the process.
 */
#include "host/sessions/sessions.hpp"

#include <algorithm>
#include <filesystem>

#include "common/config.hpp"
#include "common/json_fields.hpp"
#include "common/strict_json.hpp"
#include "common/text.hpp"
#include "host/auth/auth.hpp"
#include "host/lib/process_slot.hpp"
#include "host/status/status.hpp"

namespace qv::host {
namespace {

// One live session, read and changed under State::mutex. The last three fields are the sending
// ends whose receivers sit in the SessionHandle; register_session fills them before the entry is
// listed, so code that finds an entry uses them without a check.
struct SessionEntry {
    std::string label;
    std::string peer;
    std::vector<SessionFile> files;  // newest first
    std::optional<SessionTransfer> transfer;
    // Real ids start at 1, so the 0 of an unfilled entry matches no registered session.
    std::uint64_t id = 0;
    // Wall-clock seconds since 1970, kept for the history. The session's length is measured from
    // the handle's steady-clock start instead.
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

// The flag tells a history that is really empty from one not yet read, so an empty one is not read
// from disk again and again.
struct RecentList {
    bool loaded = false;
    std::vector<RecentSession> list;  // newest first
};

// Under the recent-list lock.
void ensure_recent_loaded(RecentList& r) {
    if (r.loaded) return;
    r.list = load_recent_sessions();
    r.loaded = true;
}

std::uint64_t unix_now() {
    const auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // A clock set before 1970 gives a negative count, which would become a huge number in the
    // unsigned type.
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// Under the registry lock.
SessionEntry* find_entry(std::vector<SessionEntry>& entries, std::uint64_t id) {
    // The pointer leads into the vector, so it holds only until the lock is released or an entry
    // is added or removed.
    auto it = std::find_if(entries.begin(), entries.end(), [id](const SessionEntry& e) { return e.id == id; });
    return it == entries.end() ? nullptr : &*it;
}

// recent_sessions.json's keys in their written order; an entry may also be a list of the six values
// in this order.
constexpr common::JsonField<RecentSession> kRecentFields[] = {
    {"label", &RecentSession::label, common::FieldNeed::Required},
    {"peer", &RecentSession::peer, common::FieldNeed::Required},
    {"app", &RecentSession::app, common::FieldNeed::Required},
    {"start", &RecentSession::start, common::FieldNeed::Required},
    {"secs", &RecentSession::secs, common::FieldNeed::Required},
    {"trusted", &RecentSession::trusted, common::FieldNeed::Required},
};

std::optional<RecentSession> recent_from_json(const common::Json& j) {
    RecentSession r;
    // An array is read by position and anything else by key, both through the same field table. A
    // record that fails to read is refused whole, not half filled.
    const common::Expected<void> read = j.is_array()
                                            ? common::read_positional_fields<RecentSession>(j, r, kRecentFields)
                                            : common::read_fields<RecentSession>(j, r, kRecentFields);
    if (!read) return std::nullopt;
    return r;
}

}  // namespace

// The second mutex covers only the history, so reading or writing its file does not hold up calls
// on live sessions. No method holds both at once, which rules out a deadlock between them.
struct SessionRegistry::State {
    std::mutex mutex;
    std::vector<SessionEntry> entries;  // registration order
    std::atomic<std::uint64_t> next_id{1};
    std::atomic<bool> shutting_down{false};
    common::WatchSender<bool> paused{false};
    std::mutex recent_mutex;
    RecentList recent;
};

// Moving registry_ leaves the source without one, and that is what marks a handle as ended. The
// source's destructor then does nothing, and the session ends once, through the new handle.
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
      registry_(std::move(other.registry_)) {}

SessionHandle& SessionHandle::operator=(SessionHandle&& other) noexcept {
    if (this == &other) return *this;
    // The session held so far must end before the fields are overwritten, because end_entry reads
    // its id, start, password_used and said_bye. The self-assignment test above keeps a handle
    // from ending its own session.
    end_session_entry(*this);
    start = other.start;
    control = std::move(other.control);
    paused = std::move(other.paused);
    disconnect = std::move(other.disconnect);
    switch_request = std::move(other.switch_request);
    id = other.id;
    password_used = other.password_used;
    said_bye = other.said_bye;
    access_class = other.access_class;
    registry_ = std::move(other.registry_);
    return *this;
}

// Does nothing for a handle that was moved from or already ended, since its registry_ is null.
SessionHandle::~SessionHandle() { end_session_entry(*this); }

SessionRegistry::SessionRegistry(std::shared_ptr<StatusBoard> status)
    : state_(std::make_unique<State>()), status_(std::move(status)) {}

// A registry made without a board of its own asks for the process's board at each call, so it
// follows a board installed later.
std::shared_ptr<StatusBoard> SessionRegistry::status() { return status_ ? status_ : status_board(); }

// Defined here because destroying state_ needs the full definition of State, which this file
// holds.
SessionRegistry::~SessionRegistry() = default;

SessionHandle SessionRegistry::register_session(std::string_view label, std::string_view peer, bool app,
                                                AccessClass access_class, bool password_used) {
    const std::uint64_t id = state_->next_id.fetch_add(1);
    SessionControl control(PermissionSet{});
    // Subscribed while the control is still at hand; below it moves into the entry, from where
    // set_permissions sends to this reader.
    SessionControlReader control_reader = control.subscribe();
    auto disconnect = std::make_shared<common::Notify>();
    auto switch_request = std::make_shared<common::Notify>();

    // Control characters go first, so that blanks they were hiding at the edges are trimmed too. A
    // label of nothing but blanks ends up empty and the peer's address is shown instead; only a
    // real label is cut to kSessionLabelChars.
    std::string shown = common::trim_unicode(common::strip_control_chars(label));
    shown = shown.empty() ? common::strip_control_chars(peer) : common::first_chars(shown, kSessionLabelChars);

    {
        std::lock_guard lock(state_->mutex);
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
        state_->entries.push_back(std::move(e));
    }
    // Must come after the block above: count() takes the same mutex, which cannot be locked twice
    // by one thread.
    publish_count();
    advance_rotation_generation();

    SessionHandle h(std::move(control_reader), state_->paused.subscribe());
    h.start = std::chrono::steady_clock::now();
    h.disconnect = std::move(disconnect);
    h.switch_request = std::move(switch_request);
    h.id = id;
    h.password_used = password_used;
    h.access_class = access_class;
    // Set last, as this is what makes the handle's destructor end the entry. It needs the registry
    // to be owned by a shared_ptr, and it keeps the registry alive as long as the handle.
    h.registry_ = shared_from_this();
    return h;
}

void SessionRegistry::end_entry(SessionHandle& handle) {
    // Turns away a handle that has already ended or belongs to another registry, so ending twice
    // records the session once.
    if (handle.registry_.get() != this) return;
    // Emptying the handle marks it as ended. The local copy keeps this registry alive to the end
    // of the method, as the handle may have been its last owner.
    const std::shared_ptr<SessionRegistry> keep = std::move(handle.registry_);

    // The entry is moved out, so that the history and its file are dealt with after the registry
    // lock is released.
    std::optional<SessionEntry> removed;
    {
        std::lock_guard lock(state_->mutex);
        auto& entries = state_->entries;
        auto it =
            std::find_if(entries.begin(), entries.end(), [&](const SessionEntry& e) { return e.id == handle.id; });
        if (it != entries.end()) {
            removed = std::move(*it);
            entries.erase(it);
            // The history needs none of the senders, so they are dropped here instead of living on
            // through the file write.
            removed->control.reset();
            removed->disconnect.reset();
            removed->switch_request.reset();
        }
    }
    publish_count();

    if (removed) {
        // The steady clock keeps the length right even if the system time was changed during the
        // session.
        const auto lasted = std::chrono::steady_clock::now() - handle.start;
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(lasted).count();
        RecentSession rec{removed->label,
                          removed->peer,
                          removed->app,
                          removed->start,
                          secs < 0 ? 0 : static_cast<std::uint64_t>(secs),
                          removed->trusted};
        // Held through the file write, so two sessions ending together write their files in the
        // order in which they changed the list.
        std::lock_guard lock(state_->recent_mutex);
        RecentList& rl = state_->recent;
        // Must come before the insert: otherwise the file would be rewritten with just this
        // session and the earlier history lost.
        ensure_recent_loaded(rl);
        rl.list.insert(rl.list.begin(), std::move(rec));
        // The newest is at the front, so cutting the tail drops the oldest: a full list grows by
        // one and loses its last record.
        if (rl.list.size() > kRecentSessionsKept) rl.list.resize(kRecentSessionsKept);
        if (auto dir = common::config_dir()) {
            (void)common::write_config_file(*dir / "recent_sessions.json", serialize_recent_sessions(rl.list));
        }
    }

    // The count is passed as a function, to be taken when it is called; this session is no longer
    // in it. The captured pointer keeps the registry alive for that call.
    note_password_use(handle.password_used, handle.said_bye, [keep] { return keep->count(); });
}

void SessionRegistry::note_file(std::uint64_t id, bool incoming, std::string_view name, std::string_view detail) {
    std::lock_guard lock(state_->mutex);
    SessionEntry* e = find_entry(state_->entries, id);
    // A session may end before a late report about it arrives, so an unknown id is ignored. The
    // setters below do the same.
    if (!e) return;
    e->files.insert(e->files.begin(), SessionFile{std::string(name), std::string(detail), incoming});
    if (e->files.size() > kSessionFilesKept) e->files.resize(kSessionFilesKept);
}

void SessionRegistry::set_transfer(std::uint64_t id, std::optional<SessionTransfer> transfer) {
    // Cut to 128 characters before the lock is taken. A nullopt skips this and clears the transfer
    // shown for the session.
    if (transfer) transfer->name = common::first_chars(transfer->name, 128);
    std::lock_guard lock(state_->mutex);
    if (SessionEntry* e = find_entry(state_->entries, id)) e->transfer = std::move(transfer);
}

void SessionRegistry::set_can_switch(std::uint64_t id, bool can_switch) {
    std::lock_guard lock(state_->mutex);
    if (SessionEntry* e = find_entry(state_->entries, id)) e->can_switch = can_switch;
}

void SessionRegistry::set_direct(std::uint64_t id, bool direct) {
    std::lock_guard lock(state_->mutex);
    if (SessionEntry* e = find_entry(state_->entries, id)) e->direct = direct;
}

std::size_t SessionRegistry::count() {
    std::lock_guard lock(state_->mutex);
    return state_->entries.size();
}

void SessionRegistry::publish_count() {
    const std::uint64_t n = count();
    status()->update([n](HostStatus& s) { s.sessions = n; });
}

std::string SessionRegistry::label_of(std::uint64_t id) {
    std::lock_guard lock(state_->mutex);
    const SessionEntry* e = find_entry(state_->entries, id);
    return e ? e->label : std::string();
}

// Gives copies in registration order, so the caller can use them without the lock while sessions
// change or end. The senders are left out.
std::vector<SessionView> SessionRegistry::views() {
    std::lock_guard lock(state_->mutex);
    std::vector<SessionView> views;
    views.reserve(state_->entries.size());
    for (const auto& e : state_->entries) {
        views.push_back(SessionView{e.label, e.peer, e.files, e.transfer, e.id, e.start, e.permissions, e.app,
                                    e.trusted, e.can_switch, e.direct, e.access_class});
    }
    return views;
}

void SessionRegistry::set_permissions(std::uint64_t id, PermissionSet permissions) {
    std::lock_guard lock(state_->mutex);
    SessionEntry* e = find_entry(state_->entries, id);
    if (!e) return;
    e->permissions = permissions;
    // Sent under the same lock that guards the stored copy, so with two callers at once the views
    // and the session end up with the same permissions.
    e->control->send(permissions);
}

void SessionRegistry::set_paused(bool paused) {
    // One value for the whole registry: each handle subscribes to it when registering, so a single
    // send reaches them all and no entry has to be touched.
    state_->paused.send(paused);
    status()->print_line(paused ? "Remote control paused: viewers can only watch." : "Remote control allowed again.");
}

bool SessionRegistry::paused() { return state_->paused.get(); }

void SessionRegistry::disconnect(std::uint64_t id) {
    std::lock_guard lock(state_->mutex);
    // Only wakes the session. Its entry stays in the list and in count() until its handle ends.
    if (SessionEntry* e = find_entry(state_->entries, id)) e->disconnect->notify();
}

void SessionRegistry::ask_to_switch(std::uint64_t id) {
    std::lock_guard lock(state_->mutex);
    if (SessionEntry* e = find_entry(state_->entries, id)) e->switch_request->notify();
}

std::size_t SessionRegistry::close_all() {
    // Set before the notifications, so a session woken by them already reads shutting_down() as
    // true. Nothing in this class sets it back.
    state_->shutting_down.store(true);
    std::lock_guard lock(state_->mutex);
    for (auto& e : state_->entries) e.disconnect->notify();
    return state_->entries.size();
}

bool SessionRegistry::shutting_down() { return state_->shutting_down.load(); }

std::vector<RecentSession> SessionRegistry::recent() {
    std::lock_guard lock(state_->recent_mutex);
    ensure_recent_loaded(state_->recent);
    return state_->recent.list;
}

void SessionRegistry::clear_recent() {
    {
        std::lock_guard lock(state_->recent_mutex);
        state_->recent.list.clear();
        // An emptied list counts as loaded. Otherwise the next use would read the file again and
        // could bring the old history back if removing it failed.
        state_->recent.loaded = true;
    }
    if (auto dir = common::config_dir()) {
        std::error_code ec;
        // The error_code form does not throw, and a file that is not there is no error.
        std::filesystem::remove(*dir / "recent_sessions.json", ec);
    }
}

std::shared_ptr<SessionRegistry> session_registry() { return process_slot<SessionRegistry>().get(); }

std::shared_ptr<SessionRegistry> install_session_registry(std::shared_ptr<SessionRegistry> registry) {
    return process_slot<SessionRegistry>().install(std::move(registry));
}

SessionHandle register_session(std::string_view label, std::string_view peer, bool app, AccessClass access_class,
                               bool password_used) {
    return session_registry()->register_session(label, peer, app, access_class, password_used);
}

void end_session_entry(SessionHandle& handle) {
    // Goes to the registry that made the handle, not to the one installed now, so a session still
    // ends in the right place after the process's registry has been replaced.
    if (auto* registry = handle.registry_.get()) registry->end_entry(handle);
}

void note_session_file(std::uint64_t id, bool incoming, std::string_view name, std::string_view detail) {
    session_registry()->note_file(id, incoming, name, detail);
}

void set_session_transfer(std::uint64_t id, std::optional<SessionTransfer> transfer) {
    session_registry()->set_transfer(id, std::move(transfer));
}

void set_session_can_switch(std::uint64_t id, bool can_switch) { session_registry()->set_can_switch(id, can_switch); }

void set_session_direct(std::uint64_t id, bool direct) { session_registry()->set_direct(id, direct); }

std::size_t registered_session_count() { return session_registry()->count(); }

void publish_session_count() { session_registry()->publish_count(); }

std::string session_label_of(std::uint64_t id) { return session_registry()->label_of(id); }

std::vector<RecentSession> load_recent_sessions() {
    auto dir = common::config_dir();
    if (!dir) return {};
    auto j = common::read_strict_json_file(*dir / "recent_sessions.json");
    if (!j || !j->is_array()) return {};
    std::vector<RecentSession> list;
    for (const auto& item : *j) {
        auto rec = recent_from_json(item);
        // One bad record discards the whole history: a list of five whose third cannot be read
        // gives none, not four.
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
    // Keeps the list's newest-first order, which load_recent_sessions relies on because it does
    // not sort what it reads.
    for (const auto& r : list) array.push_back(serialize_recent_session(r));
    return common::dump_pretty(array);
}

std::vector<SessionView> session_views() { return session_registry()->views(); }

void set_session_permissions(std::uint64_t id, PermissionSet permissions) {
    session_registry()->set_permissions(id, permissions);
}

void set_control_paused(bool paused) { session_registry()->set_paused(paused); }

bool control_paused() { return session_registry()->paused(); }

void disconnect_session(std::uint64_t id) { session_registry()->disconnect(id); }

void ask_viewer_to_switch(std::uint64_t id) { session_registry()->ask_to_switch(id); }

std::size_t close_all_sessions() { return session_registry()->close_all(); }

bool host_shutting_down() { return session_registry()->shutting_down(); }

std::vector<RecentSession> recent_sessions_for_ui() { return session_registry()->recent(); }

void clear_recent_sessions() { session_registry()->clear_recent(); }

}  // namespace qv::host
