/*
 * Chooses the host password, checks login attempts against it and replaces a generated code once
 * it has been used. init_password takes the text from the environment, the saved file or a fresh
 * code and puts it in the current PasswordState, where check_password reads it under a shared
 * lock; writers take that lock exclusively. note_password_use starts a delayed thread that carries
 * a generation number. When its sleep ends, rotate_now goes on only if that number is still the
 * latest, no session is open and the used flag is set.
 */
#include "host/auth/auth.hpp"

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "common/config.hpp"
#include "common/env.hpp"
#include "common/ids.hpp"
#include "common/strict_json.hpp"
#include "common/text.hpp"
#include "host/auth/lockout.hpp"
#include "host/lib/process_slot.hpp"
#include "host/lib/worker_thread.hpp"
#include "host/status/status.hpp"
#include "host/auth/auth_log.hpp"

namespace qv::host {
namespace {

std::shared_ptr<PasswordState> password_state() { return process_slot<PasswordState>().get(); }

// QUORVANE_PASS, trimmed, when it is valid UTF-8 and not blank.
std::optional<std::string> env_password() { return common::env_trimmed("QUORVANE_PASS"); }

// Counts UTF-8 characters by skipping continuation bytes (10xxxxxx): "é" is the two bytes C3 A9
// and counts as one.
std::size_t char_count(std::string_view s) {
    std::size_t n = 0;
    for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}

// The length and the letter-or-digit test apply to the normalised text, the form check_password
// compares, not to the text as it stands in the file.
bool is_valid_stored_code(std::string_view text) {
    const std::string norm = common::normalize_password(text);
    if (norm.size() != 10) return false;
    for (char c : norm) {
        const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!alnum) return false;
    }
    return true;
}

// Compares two equal-length byte strings in time that does not depend on where they differ.
bool same_bytes(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    // Differences pile up by OR without an early exit; a bit set by one unequal byte cannot be
    // cleared by equal bytes after it.
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// The stored password, trimmed, when the file can be read as UTF-8 text.
std::optional<std::string> read_stored_password() {
    auto dir = common::config_dir();
    if (!dir) return std::nullopt;
    auto bytes = common::read_file_bytes(*dir / "password");
    if (!bytes || !common::is_valid_utf8(std::string_view(*bytes))) return std::nullopt;
    return common::trim_unicode(*bytes);
}

// Declared ahead because PasswordRotations::start calls it, while its body needs PasswordRotations
// to be complete.
void rotate_now(PasswordState& state, std::uint64_t generation, const OpenSessionCount& open_sessions);

}  // namespace

// The rotation threads of one password owner. They sleep on the condition variable so that the host's
// end can cut their sleep short; one that is done is joined at the next start.
struct PasswordRotations {
    struct Thread {
        WorkerThread thread;
        // Shared by the list entry and the thread's lambda, which sets it as its last step, so
        // joining after reading true does not wait for a sleep or a rotation.
        std::shared_ptr<std::atomic<bool>> done;
    };

    // Number of the latest registration; a thread that carries an older one leaves rotate_now
    // without changing anything.
    std::atomic<std::uint64_t> generation{0};

    std::mutex mutex;
    std::condition_variable cv;
    std::uint64_t wake_epoch = 0;  // guarded by mutex
    bool dropped = false;          // guarded by mutex: the owner ends, nothing rotates any more

    // Separate from `mutex` because join_all holds this one while it waits for threads that need
    // `mutex` to come out of their sleep.
    std::mutex list_mutex;
    std::vector<Thread> list;  // guarded by list_mutex

    std::uint64_t epoch() {
        std::lock_guard lock(mutex);
        return wake_epoch;
    }

    // Sleeps for the delay, or until the sleeps made since the given epoch are cut; false once the owner
    // is dropped.
    bool sleep(std::chrono::nanoseconds delay, std::uint64_t epoch) {
        std::unique_lock lock(mutex);
        // The wait ends on any change since `epoch` was read, even one made before the wait began,
        // so a cut cannot be missed. The result reports the drop, not the timeout: after a cut
        // without a drop it is true and the rotation runs early.
        cv.wait_for(lock, delay, [&] { return wake_epoch != epoch; });
        return !dropped;
    }

    void cut_sleeps(bool drop) {
        std::lock_guard lock(mutex);
        ++wake_epoch;
        if (drop) dropped = true;
        cv.notify_all();
    }

    // Without a cut beforehand this waits out the remaining sleeps. A start called meanwhile
    // blocks on list_mutex until the joins are done.
    void join_all() {
        std::lock_guard lock(list_mutex);
        for (Thread& r : list) r.thread.join();
        list.clear();
    }

    // The thread works on `state`, which owns this list and joins it before it goes.
    void start(PasswordState& state, std::uint64_t generation, std::chrono::nanoseconds delay,
               OpenSessionCount open_sessions) {
        // Read here rather than in the new thread, so a cut made before that thread reaches its
        // wait still ends the sleep.
        const std::uint64_t since = epoch();
        std::lock_guard lock(list_mutex);
        // Only threads that are done are joined, so a start does not wait for sleepers; those stay
        // listed and stand down later by their generation.
        std::erase_if(list, [](Thread& r) {
            if (!r.done->load()) return false;
            r.thread.join();
            return true;
        });
        auto done = std::make_shared<std::atomic<bool>>(false);
        auto started = WorkerThread::start(
            "qv-rotate", [this, &state, generation, delay, since, done, open_sessions](std::stop_token) {
                if (sleep(delay, since)) rotate_now(state, generation, open_sessions);
                done->store(true);
            });
        // If no thread could be started nothing is listed, and `used` stays set for a later
        // note_password_use to act on.
        if (started) list.push_back(Thread{std::move(*started), std::move(done)});
    }
};

namespace {

void rotate_now(PasswordState& state, std::uint64_t generation, const OpenSessionCount& open_sessions) {
    // The used flag is taken last: a thread that stands down for a newer generation or an open
    // session must leave it set for the rotation that follows.
    if (state.rotations().generation.load() != generation) return;
    if (open_sessions() != 0) return;
    if (!state.used.exchange(false)) return;
    std::string code;
    {
        std::unique_lock lock(state.mutex);
        // A password from the environment stays. The test shares the lock with the replacement, so
        // no other writer can change the value in between.
        if (state.value && !state.value->normalize) return;
        code = common::make_access_code();
        save_password(code);
        state.value = CurrentPassword{code, true};
    }
    // Runs after the lock is released, so logins do not wait for the status update or the
    // printing.
    update_host_status([&](HostStatus& s) { s.password = code; });
    print_status_line("New password: the previous one was used for a session that has ended.");
}

}  // namespace

PasswordState::PasswordState() : rotations_(std::make_unique<PasswordRotations>()) {}

// The threads hold a plain reference to this object, so they must be joined before its members go.
// Dropping first wakes the sleepers and makes them skip rotate_now.
PasswordState::~PasswordState() {
    rotations_->cut_sleeps(true);
    rotations_->join_all();
}

void PasswordState::cut_rotation_sleeps() { rotations_->cut_sleeps(false); }

void PasswordState::wait_for_rotations() { rotations_->join_all(); }

// The cut has to come first: joining alone could take the full 60 s of kRotationDelay.
void PasswordState::finish_rotations() {
    cut_rotation_sleeps();
    wait_for_rotations();
}

InitPasswordResult init_password(bool new_password) {
    const auto from_env = env_password();
    const bool ephemeral = common::env_flag("QV_EPHEMERAL_PASSWORD");
    const bool keep = !new_password && !common::env_flag("QV_NEW_PASSWORD");

    CurrentPassword chosen;
    PasswordLife life = PasswordLife::Fixed;
    if (from_env) {
        chosen = {*from_env, false};
        // Nine characters or fewer bring a warning, but the password is still used.
        if (char_count(chosen.text) <= 9) auth_log()->warn("weak QUORVANE_PASS: use at least 10 characters");
    } else if (ephemeral) {
        chosen = {common::make_access_code(), true};
        life = PasswordLife::UntilRestartUnsaved;
    } else {
        const PasswordPolicy policy = password_policy();
        life = policy == PasswordPolicy::Never     ? PasswordLife::Kept
               : policy == PasswordPolicy::Session ? PasswordLife::UntilUsedOrRestart
                                                   : PasswordLife::UntilRestart;
        const auto stored = read_stored_password();
        // The file is reused only when all four conditions hold. Under policy Start even a valid
        // stored code is replaced, and the new one overwrites the file.
        if (stored && is_valid_stored_code(*stored) && keep && policy == PasswordPolicy::Never) {
            chosen = {*stored, true};
        } else {
            chosen = {common::make_access_code(), true};
            save_password(chosen.text);
        }
    }
    // Copies the text before `chosen` is moved into the state below.
    InitPasswordResult result{chosen.text, from_env.has_value(), life};
    const auto state = password_state();
    std::unique_lock lock(state->mutex);
    state->value = std::move(chosen);
    return result;
}

// Returns a copy, so the caller needs no lock and does not see later rotations in it.
std::optional<CurrentPassword> current_password() {
    const auto state = password_state();
    std::shared_lock lock(state->mutex);
    return state->value;
}

// QUORVANE_PASS outranks the settings, and a recognised password_change outranks fixed_password:
// "session" with fixed_password true gives Session. Any other value leaves the choice to
// fixed_password.
PasswordPolicy password_policy() {
    if (env_password()) return PasswordPolicy::Never;
    const auto settings = common::load_host_settings();
    if (settings.password_change == "never") return PasswordPolicy::Never;
    if (settings.password_change == "session") return PasswordPolicy::Session;
    if (settings.password_change == "start") return PasswordPolicy::Start;
    return settings.fixed_password ? PasswordPolicy::Never : PasswordPolicy::Start;
}

std::optional<std::string> new_access_code_now() {
    const auto state = password_state();
    std::string code;
    {
        std::unique_lock lock(state->mutex);
        if (state->value && !state->value->normalize) return std::nullopt;
        code = common::make_access_code();
        save_password(code);
        state->value = CurrentPassword{code, true};
        // A session that ends later must not rotate the code just made on account of the old one's use.
        state->used.store(false);
    }
    update_host_status([&](HostStatus& s) { s.password = code; });
    return code;
}

void save_password(std::string_view text) {
    // write_config_file replaces the file with a new owner-only one, whatever access the old one had.
    auto dir = common::config_dir();
    // A missing config directory becomes an error of the same type as a failed write, so one
    // warning covers both.
    auto written = dir ? common::write_config_file(*dir / "password", text) : common::Expected<void>(dir.error());
    if (!written) {
        auth_log()->warn("could not save the password (it will only last until restart): {}",
                         written.error().full_text());
    }
}

PasswordCheck check_password(std::string_view attempt, std::string_view source) {
    // A locked source is turned away before any comparison, and this attempt is not recorded as a
    // login result.
    if (const auto lock_state = lockout_status(source); lock_state.locked) {
        return {PasswordCheck::Locked, lock_state.seconds};
    }
    bool matched = false;
    {
        const auto state = password_state();
        std::shared_lock lock(state->mutex);
        const std::optional<CurrentPassword>& password_value = state->value;
        // With no password set every attempt is wrong and is recorded as a failure; the lock is
        // released first so that it is not held during the recording.
        if (!password_value) {
            lock.unlock();
            record_login_result(source, false);
            return {PasswordCheck::Wrong, 0};
        }
        if (password_value->normalize) {
            matched = same_bytes(common::normalize_password(attempt), common::normalize_password(password_value->text));
        } else {
            // The environment password was trimmed when it was read, so trimming the attempt is
            // enough for an exact comparison; case still counts.
            matched = same_bytes(common::trim_unicode(attempt), password_value->text);
        }
    }
    record_login_result(source, matched);
    return {matched ? PasswordCheck::Accepted : PasswordCheck::Wrong, 0};
}

std::shared_ptr<PasswordState> install_password_state(std::shared_ptr<PasswordState> state) {
    return process_slot<PasswordState>().install(std::move(state));
}

// The owner outlives the caller's use: the slot or the host that installed it keeps it.
std::atomic<bool>& password_used_flag() { return password_state()->used; }

void advance_rotation_generation() { password_state()->rotations().generation.fetch_add(1); }

// The flag outlives the session that set it. If A used the password and ends while B is open,
// nothing is scheduled; when B ends and the count is 0, the rotation is scheduled even if B passes
// used as false.
void note_password_use(bool used, bool said_bye, OpenSessionCount open_sessions) {
    auto state = password_state();
    if (used) state->used.store(true);
    if (!state->used.load()) return;
    if (password_policy() != PasswordPolicy::Session) return;
    if (open_sessions() != 0) return;
    // fetch_add returns the old number, so with 4 stored this rotation gets 5, and threads still
    // carrying 4 or less stand down.
    const std::uint64_t generation = state->rotations().generation.fetch_add(1) + 1;
    state->rotations().start(
        *state, generation,
        said_bye ? std::chrono::nanoseconds(kRotationDelayAfterBye) : std::chrono::nanoseconds(kRotationDelay),
        std::move(open_sessions));
}

// Sleeps and rotates on the calling thread. The epoch is read at the call, so cuts made earlier do
// not shorten this sleep.
void rotate_password(std::uint64_t generation, std::chrono::nanoseconds delay, const OpenSessionCount& open_sessions) {
    const auto state = password_state();
    if (state->rotations().sleep(delay, state->rotations().epoch())) rotate_now(*state, generation, open_sessions);
}

void finish_password_rotations() { password_state()->finish_rotations(); }

}  // namespace qv::host
