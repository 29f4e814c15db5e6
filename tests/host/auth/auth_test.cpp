/*
 * Exercises how the host's password is chosen, stored, checked and replaced. init_password takes
 * it from the environment, the stored file or a newly made code, as the policy in settings.json
 * directs, so a test prepares variables and files before calling it. check_password compares
 * attempts with the current password and locks a source after repeated failures. Registering a
 * session that logged in by password marks the password as used, and the end of the last session
 * then schedules a rotation on a separate thread. RotationTest drives that last part and calls
 * finish_rotations to get the outcome without waiting out the delay.
 */
#include <sys/stat.h>

#include <regex>
#include <thread>

#include "tests/support/component_log.hpp"
#include "tests/support/host_fixture.hpp"

namespace qv::testing {

using namespace qv::host;
namespace {

// Each entry under /proc/self/task is a thread of this process, and its comm file holds the
// thread's name. getline drops the newline, so the comparison is exact. A thread that ends before
// its file is opened leaves the line empty and is not counted. Linux keeps at most 15 characters
// of a name, so a longer one would not match.
int count_threads_named(const std::string& name) {
    int n = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        std::getline(comm, line);
        n += line == name;
    }
    return n;
}

// Two groups of five joined by a hyphen, from an alphabet without i, l, o, 0 and 1, which are
// easily confused. regex_match needs the whole string to fit, so a trailing newline fails too.
bool looks_like_access_code(const std::string& s) {
    return std::regex_match(s, std::regex("[a-hjkmnp-z2-9]{5}-[a-hjkmnp-z2-9]{5}"));
}

class AuthTest : public HostFixture {
protected:
    // Replaces the whole settings file; a setting from an earlier call does not survive.
    void set_policy(const std::string& settings_json) { write_config("settings.json", settings_json); }
    // Joins the captured lines into one text, so a test can search for part of a message without
    // knowing which line holds it.
    std::string log() const {
        std::string all;
        for (const std::string& line : log_.lines()) all += line + "\n";
        return all;
    }
    // The mask removes the file type and leaves the permission bits: 0100600 becomes 0600. If stat
    // fails, the zeroed struct gives 0 and the test is already marked as failed.
    unsigned file_mode(const std::string& name) const {
        struct stat st {};
        EXPECT_EQ(stat(config_path(name).c_str(), &st), 0);
        return st.st_mode & 0777;
    }

    ComponentLog log_{"quorvane_host::auth"};
};

TEST_F(AuthTest, EnvironmentPasswordIsTrimmedExactAndNeverStored) {
    setenv("QUORVANE_PASS", "  Secret123  ", 1);
    const auto init = init_password(false);
    EXPECT_EQ(init.text, "Secret123");
    EXPECT_TRUE(init.from_env);
    // Secret123 has nine characters, one short of the limit in the warning.
    EXPECT_NE(log().find("weak QUORVANE_PASS: use at least 10 characters"), std::string::npos);
    EXPECT_FALSE(current_password()->normalize);
    EXPECT_FALSE(read_config("password").has_value());
    // A password from the environment sets the policy to Never, with no settings file needed.
    EXPECT_EQ(password_policy(), PasswordPolicy::Never);

    // Blanks around an attempt are dropped, but case and hyphens count, because this password is
    // not normalised. The four wrong attempts stay one below the five failures that lock a source,
    // so the cases can share an address.
    const struct {
        const char* attempt;
        PasswordCheck::Outcome outcome;
    } cases[] = {
        {"Secret123", PasswordCheck::Accepted}, {" \tSecret123  ", PasswordCheck::Accepted},
        {"secret123", PasswordCheck::Wrong},    {"Secret12", PasswordCheck::Wrong},
        {"Secret124", PasswordCheck::Wrong},    {"Secret-123", PasswordCheck::Wrong},
    };
    for (const auto& c : cases) EXPECT_EQ(check_password(c.attempt, "10.0.0.1").outcome, c.outcome) << c.attempt;
}

TEST_F(AuthTest, RenewingMakesASavedCurrentCodeButNeverReplacesAFixedPassword) {
    const auto first = init_password(false);
    // The new code has to arrive in the current password, the saved file and the status copy; the
    // checks below look at all three.
    const std::optional<std::string> renewed = new_access_code_now();
    ASSERT_TRUE(renewed);
    EXPECT_TRUE(looks_like_access_code(*renewed));
    EXPECT_NE(*renewed, first.text);
    EXPECT_EQ(current_password()->text, *renewed);
    EXPECT_EQ(read_config("password"), *renewed);
    EXPECT_EQ(host_status_copy().password, *renewed);
    EXPECT_EQ(check_password(first.text, "10.0.0.1").outcome, PasswordCheck::Wrong);
    EXPECT_EQ(check_password(*renewed, "10.0.0.1").outcome, PasswordCheck::Accepted);

    setenv("QUORVANE_PASS", "Fixed-Secret-123", 1);
    // Initialising again makes the variable's password the current one. The saved code stays in
    // the file but is no longer what is checked.
    init_password(false);
    EXPECT_FALSE(new_access_code_now());
    EXPECT_EQ(current_password()->text, "Fixed-Secret-123");
    EXPECT_EQ(read_config("password"), *renewed);
}

TEST_F(AuthTest, LongEnvironmentPasswordIsNotWeak) {
    // Ten characters is exactly the limit, so there is no warning.
    setenv("QUORVANE_PASS", "0123456789", 1);
    EXPECT_EQ(init_password(false).text, "0123456789");
    EXPECT_EQ(log().find("weak"), std::string::npos);
}

TEST_F(AuthTest, BlankOrInvalidEnvironmentPasswordCountsAsUnset) {
    // Only blanks, nothing at all, and bytes that are not valid UTF-8: each falls back to a
    // generated code, which is compared normalised.
    for (const char* value : {" \t ", "", "\xff\xfe password"}) {
        setenv("QUORVANE_PASS", value, 1);
        const auto init = init_password(false);
        EXPECT_FALSE(init.from_env);
        EXPECT_TRUE(looks_like_access_code(init.text)) << init.text;
        EXPECT_TRUE(current_password()->normalize);
    }
}

TEST_F(AuthTest, StoredCodeIsKeptUnderPolicyNeverAndComparedNormalised) {
    set_policy(R"({"password_change": "never"})");
    // The newline at the end does not make the stored code invalid; it is left out of the text and
    // stays in the file.
    write_config("password", "abcde-fghjk\n");
    const auto init = init_password(false);
    EXPECT_EQ(init.text, "abcde-fghjk");
    EXPECT_FALSE(init.from_env);
    EXPECT_EQ(read_config("password"), "abcde-fghjk\n");  // not rewritten
    // Normalising drops blanks and hyphens and lowers the case, so the fourth form, with its tab
    // and mixed case, also becomes abcdefghjk.
    for (const char* ok : {"abcde-fghjk", "ABCDE FGHJK", "abcdefghjk", "  AbCdE-\tfGhJk ", "a-b-c-d-e-f-g-h-j-k"}) {
        EXPECT_EQ(check_password(ok, "10.0.0.1").outcome, PasswordCheck::Accepted) << ok;
    }
    // A different last letter, an en dash, which is not dropped like a hyphen, one character too
    // few, and nothing. The literal is split after \x93 because the f that follows would otherwise
    // be read as another hex digit. A second address keeps these four failures below the lock.
    for (const char* wrong : {"abcde-fghjm",
                              "abcde\xe2\x80\x93"
                              "fghjk",
                              "abcdefghj", ""}) {
        EXPECT_EQ(check_password(wrong, "10.0.0.2").outcome, PasswordCheck::Wrong) << wrong;
    }
}

TEST_F(AuthTest, InvalidStoredCodeIsReplaced) {
    set_policy(R"({"password_change": "never"})");
    // In turn: groups of four, a character outside the alphabet, a second group of six, and bytes
    // that are not UTF-8. Even policy never does not keep such a code.
    for (const char* stored : {"abcd-efgh", "abcde-fghj!", "abcde-fghjkm", "\xff\xfe\xfd"}) {
        write_config("password", stored);
        const auto init = init_password(false);
        EXPECT_TRUE(looks_like_access_code(init.text)) << stored;
        EXPECT_EQ(read_config("password"), init.text);
    }
    // A missing file is treated like an invalid one: a code is made and saved.
    std::filesystem::remove(config_path("password"));
    const auto init = init_password(false);
    EXPECT_EQ(read_config("password"), init.text);
}

TEST_F(AuthTest, NewPasswordRequestsReplaceAValidStoredCode) {
    set_policy(R"({"password_change": "never"})");
    write_config("password", "abcde-fghjk");
    // The argument true asks for a new code even though the policy is never and the stored one is
    // valid.
    EXPECT_NE(init_password(true).text, "abcde-fghjk");
    EXPECT_NE(read_config("password"), "abcde-fghjk");

    write_config("password", "abcde-fghjk");
    setenv("QV_NEW_PASSWORD", "1", 1);
    EXPECT_NE(init_password(false).text, "abcde-fghjk");

    write_config("password", "abcde-fghjk");
    // The flag counts only as exactly "1". Unlike the password variable it is not trimmed, so the
    // stored code stays.
    setenv("QV_NEW_PASSWORD", " 1", 1);
    EXPECT_EQ(init_password(false).text, "abcde-fghjk");
}

// "New password now" replaces a generated code (or makes the first one) everywhere it is kept: the file,
// the check, the status; a password from QUORVANE_PASS is left alone.
TEST_F(AuthTest, NewAccessCodeNowReplacesOnlyAGeneratedCode) {
    // No init_password has run yet, so this makes the first code instead of replacing one.
    const auto first = new_access_code_now();
    ASSERT_TRUE(first);
    EXPECT_TRUE(looks_like_access_code(*first));
    EXPECT_EQ(current_password()->text, *first);

    const std::string old = init_password(false).text;
    const auto made = new_access_code_now();
    ASSERT_TRUE(made);
    EXPECT_NE(*made, old);
    EXPECT_TRUE(looks_like_access_code(*made));
    EXPECT_EQ(read_config("password"), *made);
    EXPECT_EQ(host_status_copy().password, *made);
    EXPECT_TRUE(current_password()->normalize);
    EXPECT_EQ(check_password(*made, "10.0.0.3").outcome, PasswordCheck::Accepted);
    EXPECT_EQ(check_password(old, "10.0.0.3").outcome, PasswordCheck::Wrong);

    setenv("QUORVANE_PASS", "Secret12345", 1);
    init_password(false);
    // A password from the environment is refused with an empty result, and neither the current
    // password nor the file changes.
    EXPECT_FALSE(new_access_code_now());
    EXPECT_EQ(current_password()->text, "Secret12345");
    EXPECT_EQ(read_config("password"), *made);
}

TEST_F(AuthTest, EphemeralPasswordLeavesTheFileAlone) {
    write_config("password", "abcde-fghjk");
    setenv("QV_EPHEMERAL_PASSWORD", "1", 1);
    const auto init = init_password(false);
    EXPECT_TRUE(looks_like_access_code(init.text));
    EXPECT_NE(init.text, "abcde-fghjk");
    // The generated code works for this run only; the stored one is neither used nor overwritten.
    EXPECT_EQ(read_config("password"), "abcde-fghjk");

    setenv("QV_EPHEMERAL_PASSWORD", " 1", 1);  // not the flag: policy start saves a new code
    const auto second = init_password(false);
    EXPECT_EQ(read_config("password"), second.text);
}

TEST_F(AuthTest, PolicyStartSavesAFreshCodeOwnerOnly) {
    write_config("password", "abcde-fghjk");
    // The file starts readable by everyone, so the check for 0600 shows that saving tightens the
    // mode of an existing file and does not keep the old one.
    chmod(config_path("password").c_str(), 0644);
    const auto first = init_password(false);
    EXPECT_NE(first.text, "abcde-fghjk");
    EXPECT_EQ(read_config("password"), first.text);
    EXPECT_EQ(file_mode("password"), 0600u);
    // Under the default policy a second initialisation makes another code, even though the first
    // was just saved.
    const auto second = init_password(false);
    EXPECT_NE(second.text, first.text);

    // With the file gone, this checks the mode of a newly created file as well.
    std::filesystem::remove(config_path("password"));
    save_password("pqrst-uvwxy");
    EXPECT_EQ(file_mode("password"), 0600u);
    EXPECT_EQ(read_config("password"), "pqrst-uvwxy");
}

TEST_F(AuthTest, FailedSaveIsLoggedAndThePasswordStillWorks) {
    // A write to this path cannot succeed, which forces the save to fail while the password is
    // still set in memory.
    std::filesystem::create_directories(config_path("password"));  // a folder where the file belongs
    const auto init = init_password(false);
    EXPECT_NE(log().find("could not save the password (it will only last until restart): "), std::string::npos);
    EXPECT_EQ(check_password(init.text, "10.0.0.1").outcome, PasswordCheck::Accepted);
}

TEST_F(AuthTest, PolicyFromSettings) {
    // A valid password_change wins over fixed_password. If its value is not recognised,
    // fixed_password decides: "Session" alone gives Start, but together with fixed_password true
    // it gives Never. Values are matched exactly, so a capital or a leading blank is not
    // recognised. A file that does not parse as a whole gives the defaults, which means Start.
    const struct {
        const char* settings;
        PasswordPolicy policy;
    } cases[] = {
        {"", PasswordPolicy::Start},
        {"{}", PasswordPolicy::Start},
        {R"({"password_change": "start"})", PasswordPolicy::Start},
        {R"({"password_change": "session"})", PasswordPolicy::Session},
        {R"({"password_change": "never"})", PasswordPolicy::Never},
        {R"({"password_change": "Session"})", PasswordPolicy::Start},
        {R"({"password_change": "Session", "fixed_password": true})", PasswordPolicy::Never},
        {R"({"password_change": " never"})", PasswordPolicy::Start},
        {R"({"fixed_password": true})", PasswordPolicy::Never},
        {R"({"password_change": "session", "fixed_password": true})", PasswordPolicy::Session},
        {R"({"password_change": "start", "fixed_password": true})", PasswordPolicy::Start},
        {R"({"password_change": "session", "password_change": "session"})", PasswordPolicy::Start},  // doubled key
        {R"({"password_change": "never"} {})", PasswordPolicy::Start},                               // trailing text
        {R"({"password_change": "never", "lan": null})", PasswordPolicy::Start},  // wrong type: defaults
    };
    for (const auto& c : cases) {
        write_config("settings.json", c.settings);
        EXPECT_EQ(password_policy(), c.policy) << c.settings;
    }
    // The environment outranks the settings: the file says session, the answer is Never.
    setenv("QUORVANE_PASS", "a long enough password", 1);
    write_config("settings.json", R"({"password_change": "session"})");
    EXPECT_EQ(password_policy(), PasswordPolicy::Never);
}

TEST_F(AuthTest, CheckBeforeInitIsWrongAndCountsAsFailure) {
    // With no password set each attempt is Wrong, yet it still counts, so the sixth finds the
    // source locked.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(check_password("anything", "198.51.100.4").outcome, PasswordCheck::Wrong);
    const auto locked = check_password("anything", "198.51.100.4");
    EXPECT_EQ(locked.outcome, PasswordCheck::Locked);
    EXPECT_GE(locked.locked_seconds, 1u);
    EXPECT_EQ(lines().back(), "198.51.100.4: too many wrong passwords; this source is locked for 1 min");
}

TEST_F(AuthTest, LockedSourceIsRefusedEvenWithTheRightPasswordAndSuccessClearsFailures) {
    const auto init = init_password(false);
    for (int i = 0; i < 4; ++i) check_password("wrong", "198.51.100.5");
    // A success after four failures resets the count. Without that, the next wrong attempt would
    // be the fifth and the success after it would be refused.
    EXPECT_EQ(check_password(init.text, "198.51.100.5").outcome, PasswordCheck::Accepted);
    check_password("wrong", "198.51.100.5");
    EXPECT_EQ(check_password(init.text, "198.51.100.5").outcome, PasswordCheck::Accepted);
    for (int i = 0; i < 5; ++i) check_password("wrong", "198.51.100.5");
    // Five failures in a row lock the source, and the lock is looked at before the password: the
    // right one is refused too.
    EXPECT_EQ(check_password(init.text, "198.51.100.5").outcome, PasswordCheck::Locked);
}

class RotationTest : public AuthTest {
protected:
    void SetUp() override {
        AuthTest::SetUp();
        // The policy is written before init_password, so first_ is made under it and the sessions
        // that follow can lead to a rotation.
        set_policy(R"({"password_change": "session"})");
        first_ = init_password(false).text;
    }
    // Needs a password to be set, since the pointer is not checked; SetUp takes care of that.
    std::string now_password() { return current_password()->text; }
    // Counts the status lines equal to the whole rotation message, one for each rotation that took
    // place.
    int rotation_messages() {
        int n = 0;
        for (const auto& l : lines()) n += l == "New password: the previous one was used for a session that has ended.";
        return n;
    }
    std::string first_;
};

TEST_F(RotationTest, ByeRotatesShortlyAfterTheLastSessionEnds) {
    {
        // The last argument says that this login used the password. The session lasts as long as
        // the handle, so it ends at the closing brace.
        SessionHandle h = register_session("viewer", "10.0.0.1", true, AccessClass::Ordinary, true);
        // Must be set while the handle is alive, because the end of the session reads it to choose
        // the short delay.
        h.said_bye = true;
    }
    state_->password->wait_for_rotations();  // the real 0.3 s delay
    const std::string rotated = now_password();
    EXPECT_NE(rotated, first_);
    EXPECT_TRUE(looks_like_access_code(rotated));
    EXPECT_EQ(read_config("password"), rotated);
    EXPECT_EQ(host_status_copy().password, rotated);
    EXPECT_EQ(rotation_messages(), 1);
    // Rotation clears the mark, so the new code is not replaced until it has been used itself.
    EXPECT_FALSE(password_used_flag().load());
}

TEST_F(RotationTest, WithoutByeTheRotationWaitsItsMinute) {
    { SessionHandle h = register_session("viewer", "10.0.0.1", true, AccessClass::Ordinary, true); }
    // Ending the session only schedules the change; the old code stays valid during the wait.
    EXPECT_EQ(now_password(), first_);
    // The thread names itself once it runs; give it ample time to get there.
    for (int i = 0; i < 1000 && count_threads_named("qv-rotate") == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(count_threads_named("qv-rotate"), 1);
    // Runs the waiting rotation now, so the test does not have to last the full minute.
    state_->password->finish_rotations();
    EXPECT_NE(now_password(), first_);
    EXPECT_EQ(rotation_messages(), 1);
}

TEST_F(RotationTest, StoppingTheHostStateRunsItsPendingRotationAndLeavesNoThread) {
    { SessionHandle h = register_session("viewer", "10.0.0.1", true, AccessClass::Ordinary, true); }
    for (int i = 0; i < 1000 && count_threads_named("qv-rotate") == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The thread must be seen running first; otherwise finding none after stop would prove
    // nothing.
    ASSERT_EQ(count_threads_named("qv-rotate"), 1);
    state_->stop();
    EXPECT_EQ(count_threads_named("qv-rotate"), 0);
    // Rotated while the host's own status record was still the process's.
    EXPECT_EQ(rotation_messages(), 1);
    // After stop the value is read from the state object itself, with its lock held shared while
    // the text is compared.
    std::shared_lock lock(state_->password->mutex);
    ASSERT_TRUE(state_->password->value);
    EXPECT_NE(state_->password->value->text, first_);
    EXPECT_EQ(read_config("password"), state_->password->value->text);
}

TEST_F(RotationTest, ANewRegistrationWithinTheDelayStopsTheRotation) {
    { SessionHandle h = register_session("viewer", "10.0.0.1", true, AccessClass::Ordinary, true); }
    // This session is still registered when the delayed rotation runs, so the rotation leaves the
    // code in place. The use stays marked, to be dealt with when the last session ends.
    SessionHandle next = register_session("second", "10.0.0.2", true, AccessClass::Ordinary, false);
    state_->password->finish_rotations();
    EXPECT_EQ(now_password(), first_);
    EXPECT_EQ(rotation_messages(), 0);
    EXPECT_TRUE(password_used_flag().load());
}

TEST_F(RotationTest, OnlyTheLastSessionToEndSchedulesIt) {
    // Held by pointer so that reset can end each session at a chosen moment.
    auto a = std::make_unique<SessionHandle>(register_session("a", "10.0.0.1", true, AccessClass::Ordinary, true));
    auto b = std::make_unique<SessionHandle>(register_session("b", "10.0.0.2", true, AccessClass::Ordinary, true));
    a.reset();
    // b is still registered, so a's end must not have led to a change.
    state_->password->finish_rotations();
    EXPECT_EQ(now_password(), first_);
    b.reset();
    state_->password->finish_rotations();
    EXPECT_NE(now_password(), first_);
    EXPECT_EQ(rotation_messages(), 1);
}

TEST_F(RotationTest, ADeviceLoginEndingLastStillRotatesAnEarlierPasswordUse) {
    auto password =
        std::make_unique<SessionHandle>(register_session("a", "10.0.0.1", true, AccessClass::Ordinary, true));
    auto device = std::make_unique<SessionHandle>(register_session("d", "10.0.0.3", true, AccessClass::Trusted, false));
    password.reset();
    state_->password->finish_rotations();
    EXPECT_EQ(now_password(), first_);
    // The device login did not use the password, but the earlier use is still marked and this is
    // now the last session to end.
    device.reset();
    state_->password->finish_rotations();
    EXPECT_NE(now_password(), first_);
}

TEST_F(RotationTest, ARefusedViewerWhosePasswordWasRightCountsAsUse) {
    // No session was registered, so no later end could start the rotation; this call has to
    // schedule it. The counting function itself is passed, not its result.
    note_password_use(true, false, registered_session_count);
    state_->password->finish_rotations();
    EXPECT_NE(now_password(), first_);
}

TEST_F(RotationTest, NothingRotatesWithoutAPasswordLoginOrUnderAnotherPolicy) {
    { SessionHandle h = register_session("device", "10.0.0.3", true, AccessClass::OwnDevice, false); }
    state_->password->finish_rotations();
    EXPECT_EQ(now_password(), first_);

    // Changed after the password was set up: the policy is looked at again later, so a real
    // password login no longer leads to a rotation.
    set_policy(R"({"password_change": "start"})");
    { SessionHandle h = register_session("viewer", "10.0.0.1", true, AccessClass::Ordinary, true); }
    state_->password->finish_rotations();
    EXPECT_EQ(now_password(), first_);
}

// A code made by hand after a password login is a fresh one: the end of a later session that used no
// password does not replace it.
TEST_F(RotationTest, ACodeMadeByHandIsNotRotatedForTheOldOnesUse) {
    { SessionHandle h = register_session("viewer", "10.0.0.1", true, AccessClass::Ordinary, true); }
    // Made while the rotation for the viewer's session is still waiting. That one must lose its
    // effect too, or finish_rotations would replace the new code.
    const auto made = new_access_code_now();
    ASSERT_TRUE(made);
    { SessionHandle h = register_session("device", "10.0.0.2", true, AccessClass::Ordinary, false); }
    state_->password->finish_rotations();
    EXPECT_EQ(now_password(), *made);
}

TEST_F(RotationTest, EnvironmentPasswordIsNeverRotated) {
    setenv("QUORVANE_PASS", "a fixed password", 1);
    init_password(false);
    {
        SessionHandle h = register_session("viewer", "10.0.0.1", true, AccessClass::Ordinary, true);
        // Takes the path with the short delay, where a rotation would follow if this password
        // could be rotated.
        h.said_bye = true;
    }
    state_->password->finish_rotations();
    EXPECT_EQ(now_password(), "a fixed password");
    EXPECT_EQ(rotation_messages(), 0);
}

}  // namespace
}  // namespace qv::testing
