// The host password: where it comes from at start, when a generated access code is replaced, how a
// typed password is compared with it, and the "password" file that keeps it between runs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace qv::host {

struct CurrentPassword {
    std::string text;
    // Generated access codes and the stored file compare in normalised form and may be rotated;
    // a password from QUORVANE_PASS compares exactly and never changes.
    bool normalize = false;
};

enum class PasswordPolicy : std::uint8_t { Start = 0, Session = 1, Never = 2 };

struct PasswordRotations;

// The password logins are checked against, whether a login used it since the last rotation, and the
// rotations it scheduled ("qv-rotate" threads). One owner per running host (HostState installs it and
// finishes its rotations when the host stops); outside a run the process's own serves.
class PasswordState {
public:
    PasswordState();
    PasswordState(const PasswordState&) = delete;
    PasswordState& operator=(const PasswordState&) = delete;
    // Rotations still pending end without rotating.
    ~PasswordState();

    // Ends the sleep of every pending rotation at once.
    void cut_rotation_sleeps();
    // Waits until no rotation thread is left.
    void wait_for_rotations();
    // Every pending rotation runs now (rotating a used password when it is due) and ends.
    void finish_rotations();

    PasswordRotations& rotations() { return *rotations_; }

    std::shared_mutex mutex;
    std::optional<CurrentPassword> value;  // guarded by mutex
    std::atomic<bool> used{false};

private:
    std::unique_ptr<PasswordRotations> rotations_;
};

// Installs `state` (null: the process's own) and returns the owner it replaces.
std::shared_ptr<PasswordState> install_password_state(std::shared_ptr<PasswordState> state);

// How long the password chosen at start lasts.
enum class PasswordLife : std::uint8_t {
    Fixed,                // QUORVANE_PASS: as long as the variable holds it
    Kept,                 // policy never: saved and used again at every start until renewed
    UntilRestart,         // policy start: a new one at every start
    UntilUsedOrRestart,   // policy session: also a new one after a session that used it
    UntilRestartUnsaved,  // QV_EPHEMERAL_PASSWORD=1: a new one at every start, never saved
};

struct InitPasswordResult {
    std::string text;
    bool from_env = false;
    PasswordLife life = PasswordLife::UntilRestart;
};

struct PasswordCheck {
    enum Outcome { Accepted, Wrong, Locked };
    Outcome outcome = Wrong;
    std::uint64_t locked_seconds = 0;  // set for Locked
};

// Chooses the password at start (new_password: the "--new-password" option) and makes it current.
InitPasswordResult init_password(bool new_password);
std::optional<CurrentPassword> current_password();
PasswordPolicy password_policy();
// The Settings page's "New password now": when there is no password yet or the current one is a generated
// access code, makes a new code, saves it, makes it current and the status's password, and gives it back;
// a password that is not generated (QUORVANE_PASS) stays and none is given.
std::optional<std::string> new_access_code_now();
// Writes the "password" file (owner-only access); a failure is logged, the password stays in use.
void save_password(std::string_view text);
PasswordCheck check_password(std::string_view attempt, std::string_view source);

// The current owner's flag, set when a login used the password; taken by the rotation.
std::atomic<bool>& password_used_flag();
// How many sessions are open now: the session registry's count, asked when a rotation is scheduled and
// again when it is due (a password is never rotated under an open session).
using OpenSessionCount = std::function<std::size_t()>;
// Reports how an ending (or refused) session logged in; may schedule a rotation on "qv-rotate".
void note_password_use(bool used, bool said_bye, OpenSessionCount open_sessions);
// The body of a "qv-rotate" thread.
void rotate_password(std::uint64_t generation, std::chrono::nanoseconds delay, const OpenSessionCount& open_sessions);
// A new registration makes every pending rotation stand down.
void advance_rotation_generation();

inline constexpr auto kRotationDelayAfterBye = std::chrono::milliseconds(300);
inline constexpr auto kRotationDelay = std::chrono::seconds(60);

// The host is stopping: every pending rotation of the current owner runs now (rotating a used password
// when it is due) and ends; returns once no "qv-rotate" of it is left.
void finish_password_rotations();

}  // namespace qv::host
