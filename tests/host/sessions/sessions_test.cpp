/*
 * Exercises the host's session registry and the controls that act on running sessions. Registering
 * returns a handle; when the handle is destroyed, or its entry is ended explicitly, the entry
 * leaves the registry, the status count drops and a record goes into recent_sessions.json.
 * Controls travel the other way: free functions look a session up by id, and the session notices
 * through the permission reader, pause reader and signals in its handle. These functions work on
 * the current host state, which the fixture provides, so the lifetime of the handles in a test
 * decides what the registry holds at each check.
 */
#include <memory>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "common/async_waits.hpp"
#include "tests/support/async_support.hpp"
#include "tests/support/host_fixture.hpp"

namespace qv::testing {

using namespace qv::host;
namespace {

// Adds a short way to register a session, so that a test spells out just the arguments it is
// about.
class SessionsTest : public HostFixture {
protected:
    // The result must be kept in a variable: a discarded handle ends its entry at once. The last
    // argument passed on is false; the test of handles and registries passes true and sees the
    // password-used flag set when the entry ends.
    SessionHandle reg(std::string_view label, std::string_view peer = "10.0.0.1", bool app = true,
                      AccessClass ac = AccessClass::Ordinary) {
        return register_session(label, peer, app, ac, false);
    }
};

TEST_F(SessionsTest, LabelsAreTrimmedCutCleanedOrTakenFromThePeer) {
    const std::string hundred(100, 'n');
    std::string accents;
    // Each "é" is two bytes in UTF-8, so the 70 characters take 140 bytes. The label limit counts
    // 60 characters, not bytes, which leaves 120 bytes and never half a character.
    for (int i = 0; i < 70; ++i) accents += "\xc3\xa9";
    // Trimming also removes the wide space U+3000, and a label with nothing left falls back to the
    // peer. Cleaning drops the control characters themselves but keeps the printable rest of an
    // escape sequence, hence "[2JEve". A peer used as label is cleaned too, while the peer field
    // keeps its raw text.
    const struct {
        std::string label;
        std::string peer;
        std::string shown;
    } cases[] = {
        {"  Alice  ", "10.0.0.1", "Alice"},           {" \t\xe3\x80\x80 ", "10.0.0.2", "10.0.0.2"},
        {"", "browser 10.0.0.3", "browser 10.0.0.3"}, {hundred, "p", std::string(60, 'n')},
        {accents, "p", accents.substr(0, 120)},       {"\x1b[2JEve\x07", "p", "[2JEve"},
        {"\x07\x1b", "peer\x1b[1m", "peer[1m"},
    };
    for (const auto& c : cases) {
        // The handle ends with each round, so the entry at index 0 is the one from the current
        // case.
        SessionHandle h = reg(c.label, c.peer);
        EXPECT_EQ(session_label_of(h.id), c.shown) << c.label;
        EXPECT_EQ(session_views().at(0).peer, c.peer);
    }
}

TEST_F(SessionsTest, IdsStartAtOneAndAreNeverReused) {
    std::uint64_t first;
    {
        // The inner scope ends this entry before the next registration; the id 1 must still not be
        // given out again.
        SessionHandle a = reg("a");
        first = a.id;
    }
    SessionHandle b = reg("b");
    SessionHandle c = reg("c");
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(b.id, 2u);
    EXPECT_EQ(c.id, 3u);
    // An id without an entry gives an empty label, not an error.
    EXPECT_EQ(session_label_of(first), "");
}

TEST_F(SessionsTest, RegistrationDefaultsAndCountInTheStatusRecord) {
    // Held by pointer so that the test can end each session at a chosen moment.
    auto a = std::make_unique<SessionHandle>(reg("a", "10.0.0.1", true, AccessClass::Ordinary));
    auto b = std::make_unique<SessionHandle>(reg("b", "10.0.0.2", false, AccessClass::OwnDevice));
    EXPECT_EQ(host_status_copy().sessions, 2u);
    EXPECT_EQ(registered_session_count(), 2u);
    const auto views = session_views();
    ASSERT_EQ(views.size(), 2u);
    EXPECT_EQ(views[0].label, "a");
    EXPECT_TRUE(views[0].app);
    EXPECT_FALSE(views[0].trusted);
    EXPECT_EQ(views[1].label, "b");
    EXPECT_FALSE(views[1].app);
    EXPECT_TRUE(views[1].trusted);
    EXPECT_EQ(views[1].access, AccessClass::OwnDevice);
    EXPECT_EQ(views[0].permissions, PermissionSet{});
    EXPECT_FALSE(views[0].can_switch);
    EXPECT_FALSE(views[0].direct);
    EXPECT_FALSE(views[0].transfer.has_value());
    EXPECT_GT(views[0].started, 1600000000u);
    EXPECT_EQ(b->control.get(), PermissionSet{});
    // A fresh reader counts the initial permissions as already seen, so a session is not woken for
    // its defaults.
    EXPECT_FALSE(b->control.has_changed());
    EXPECT_EQ(b->access_class, AccessClass::OwnDevice);

    set_session_can_switch(a->id, true);
    set_session_direct(b->id, true);
    EXPECT_TRUE(session_views()[0].can_switch);
    EXPECT_TRUE(session_views()[1].direct);

    // Once the first entry has gone, the second moves up to index 0.
    a.reset();
    EXPECT_EQ(host_status_copy().sessions, 1u);
    EXPECT_EQ(session_views().at(0).label, "b");
    b.reset();
    EXPECT_EQ(host_status_copy().sessions, 0u);
}

TEST_F(SessionsTest, FilesKeepTheFourNewestAndTransfersAreReplaced) {
    SessionHandle h = reg("files");
    // Files are listed newest first, so f5, f4, f3 and f2 remain and f1 drops out. Even numbers
    // pass true, which is why f4 carries true and f5 false.
    for (int i = 1; i <= 5; ++i) note_session_file(h.id, i % 2 == 0, "f" + std::to_string(i), "d");
    // An unknown id is ignored; otherwise this file would show up in the list.
    note_session_file(h.id + 100, true, "ignored", "");
    const auto files = session_views().at(0).files;
    ASSERT_EQ(files.size(), 4u);
    EXPECT_EQ(files[0], (SessionFile{"f5", "d", false}));
    EXPECT_EQ(files[1], (SessionFile{"f4", "d", true}));
    EXPECT_EQ(files[3].name, "f2");

    // The 200-character name is cut to 128, while the byte counts pass unchanged.
    set_session_transfer(h.id, SessionTransfer{std::string(200, 't'), 10, 100, true});
    auto t = session_views().at(0).transfer;
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->name, std::string(128, 't'));
    EXPECT_EQ(t->done, 10u);
    set_session_transfer(h.id + 100, SessionTransfer{"x", 1, 2, false});
    // No value clears the transfer, and the unknown id above must not have touched this session.
    set_session_transfer(h.id, std::nullopt);
    EXPECT_FALSE(session_views().at(0).transfer.has_value());
}

TEST_F(SessionsTest, AnEndedSessionIsWrittenToRecentSessions) {
    std::uint64_t start;
    {
        SessionHandle h = register_session("Bob \"the\" viewer", "10.0.0.7", true, AccessClass::Trusted, false);
        start = session_views().at(0).started;
        // Moves the start back instead of sleeping. The elapsed time is a little over 59.9 seconds
        // and is cut, not rounded, to 59; the handle has to end within the remaining 100 ms.
        h.start -= std::chrono::milliseconds(59900);
    }
    // The text is compared exactly: key order, two-space indentation, escaped quotes and no
    // newline at the end.
    const std::string expected =
        "[\n"
        "  {\n"
        "    \"label\": \"Bob \\\"the\\\" viewer\",\n"
        "    \"peer\": \"10.0.0.7\",\n"
        "    \"app\": true,\n"
        "    \"start\": " +
        std::to_string(start) +
        ",\n"
        "    \"secs\": 59,\n"
        "    \"trusted\": true\n"
        "  }\n"
        "]";
    EXPECT_EQ(read_config("recent_sessions.json"), expected);
    const auto recent = recent_sessions_for_ui();
    ASSERT_EQ(recent.size(), 1u);
    EXPECT_EQ(recent[0], (RecentSession{"Bob \"the\" viewer", "10.0.0.7", true, start, 59, true}));
}

TEST_F(SessionsTest, RecentSessionsKeepTheNewestThirty) {
    // Each handle ends within its round, so 31 records are added in order and the oldest, s1, is
    // pushed out.
    for (int i = 1; i <= 31; ++i) {
        SessionHandle h = reg("s" + std::to_string(i));
    }
    const auto recent = SessionRegistry().recent();  // a new registry reads the file back
    ASSERT_EQ(recent.size(), 30u);
    EXPECT_EQ(recent.front().label, "s31");
    EXPECT_EQ(recent.back().label, "s2");
}

TEST_F(SessionsTest, SerialisesEmptyAndSpecialTexts) {
    EXPECT_EQ(serialize_recent_sessions({}), "[]");
    const RecentSession r{"tab\there \xc3\xa9", "back\\slash\x01", false, 0, 18446744073709551615ull, false};
    EXPECT_EQ(serialize_recent_sessions({r}),
              "[\n"
              "  {\n"
              "    \"label\": \"tab\\there \xc3\xa9\",\n"
              "    \"peer\": \"back\\\\slash\\u0001\",\n"
              "    \"app\": false,\n"
              "    \"start\": 0,\n"
              "    \"secs\": 18446744073709551615,\n"
              "    \"trusted\": false\n"
              "  }\n"
              "]");
}

TEST_F(SessionsTest, LoadsOnlyWellFormedFiles) {
    const std::string rec = R"({"label":"a","peer":"p","app":true,"start":1,"secs":2,"trusted":false})";
    // Key order is free, unknown keys are skipped, and a record may also be an array of exactly
    // six values. A missing or repeated key, a wrong type, a negative or fractional number, text
    // after the array, a byte order mark or a top level that is no array makes the load return
    // nothing.
    const struct {
        std::string text;
        std::size_t count;
    } cases[] = {
        {"[" + rec + "]", 1},
        {"[" + rec + "," + rec + "]  \n", 2},
        {R"([{"trusted":false,"secs":2,"start":1,"app":true,"peer":"p","label":"a","extra":[{"x":1}]}])", 1},
        {R"([["a","p",true,1,2,false]])", 1},
        {"[]", 0},
        {R"([{"label":"a","peer":"p","app":true,"start":1,"trusted":false}])", 0},  // no secs
        {R"([{"label":"a","label":"b","peer":"p","app":true,"start":1,"secs":2,"trusted":false}])", 0},
        {R"([{"label":"a","peer":"p","app":1,"start":1,"secs":2,"trusted":false}])", 0},
        {R"([{"label":"a","peer":"p","app":true,"start":-1,"secs":2,"trusted":false}])", 0},
        {R"([{"label":"a","peer":"p","app":true,"start":1.5,"secs":2,"trusted":false}])", 0},
        {R"([["a","p",true,1,2]])", 0},
        {R"([["a","p",true,1,2,false,7]])", 0},
        {"[" + rec + "] x", 0},
        {"[" + rec + "] []", 0},
        {"\xef\xbb\xbf[" + rec + "]", 0},
        {rec, 0},
        {"", 0},
    };
    for (const auto& c : cases) {
        write_config("recent_sessions.json", c.text);
        EXPECT_EQ(load_recent_sessions().size(), c.count) << c.text;
    }
}

TEST_F(SessionsTest, ABrokenFileIsReplacedByTheNextEndedSession) {
    // The record lacks "secs", so the file loads as empty and the old entry is not carried over
    // when the next session ends.
    write_config("recent_sessions.json", R"([{"label":"old","peer":"p","app":true,"start":1,"trusted":false}])");
    { SessionHandle h = reg("new"); }
    const auto text = read_config("recent_sessions.json");
    ASSERT_TRUE(text.has_value());
    EXPECT_NE(text->find("\"new\""), std::string::npos);
    EXPECT_EQ(text->find("\"old\""), std::string::npos);
    EXPECT_EQ(recent_sessions_for_ui().size(), 1u);

    // A file with more than thirty records is taken as it is; the next addition cuts it.
    std::vector<RecentSession> many(35, RecentSession{"x", "p", true, 1, 2, false});
    write_config("recent_sessions.json", serialize_recent_sessions(many));
    // Starts with fresh state, so the list has to come from the file just written.
    restart_state();
    EXPECT_EQ(recent_sessions_for_ui().size(), 35u);
    { SessionHandle h = reg("newest"); }
    // 35 loaded records plus the new one make 36, and the addition cuts them to 30.
    EXPECT_EQ(load_recent_sessions().size(), 30u);
}

TEST_F(SessionsTest, AHandleEndsItsEntryInTheRegistryThatMadeIt) {
    // Keeps the first registry reachable while the free functions point at another host's state.
    const std::shared_ptr<SessionRegistry> first = state_->sessions;
    SessionHandle h = register_session("a", "p", true, AccessClass::Ordinary, true);
    {
        HostState next;  // another host's run, started while the handle lives
        next.start();
        // The free functions now answer for the new host, while the first host's status record
        // still counts its session.
        EXPECT_EQ(registered_session_count(), 0u);
        EXPECT_EQ(state_->status->copy().sessions, 1u);
        EXPECT_FALSE(password_used_flag().load());
        { SessionHandle gone = std::move(h); }
        EXPECT_TRUE(password_used_flag().load());
        EXPECT_EQ(first->count(), 0u);
        EXPECT_EQ(state_->status->copy().sessions, 0u);  // its own host's record
    }
    // The record of the ended session went to the registry that made the handle, not to the one
    // current at that time.
    ASSERT_EQ(first->recent().size(), 1u);
    EXPECT_EQ(first->recent().front().label, "a");
    EXPECT_EQ(registered_session_count(), 0u);
}

TEST_F(SessionsTest, MovedHandlesEndTheirEntryOnce) {
    SessionHandle a = reg("a");
    SessionHandle b = std::move(a);
    SessionHandle c = reg("c");
    // Three registrations' worth of handles now share one live entry: c holds the one made as "a",
    // and the moved-from handles must end nothing when they are destroyed.
    c = std::move(b);  // ends c's own entry
    EXPECT_EQ(registered_session_count(), 1u);
    EXPECT_EQ(recent_sessions_for_ui().size(), 1u);
    EXPECT_EQ(session_label_of(c.id), "a");
    end_session_entry(c);
    // Ending the same entry again does nothing, so the recent list holds two records and not
    // three.
    end_session_entry(c);
    EXPECT_EQ(registered_session_count(), 0u);
    EXPECT_EQ(recent_sessions_for_ui().size(), 2u);
}

TEST_F(SessionsTest, ClearingRecentSessionsRemovesTheFile) {
    { SessionHandle h = reg("a"); }
    ASSERT_TRUE(read_config("recent_sessions.json").has_value());
    // Clears the list in memory as well as the file; otherwise "a" would come back when the next
    // session ends.
    clear_recent_sessions();
    EXPECT_TRUE(recent_sessions_for_ui().empty());
    EXPECT_FALSE(read_config("recent_sessions.json").has_value());
    clear_recent_sessions();  // no file: ignored
    { SessionHandle h = reg("b"); }
    ASSERT_EQ(load_recent_sessions().size(), 1u);
}

// Adds nothing to the fixture; it groups the tests of the controls under a name of their own.
class SessionControlsTest : public SessionsTest {};

TEST_F(SessionControlsTest, PermissionsReachTheEntryAndTheSession) {
    SessionHandle h = reg("a");
    SessionHandle other = reg("b");
    const PermissionSet p{false, true, false, true};
    // One byte per permission, the first in the lowest byte: false, true, false, true gives 00,
    // 01, 00, 01 from the bottom up, which reads 0x01000100. The defaults allow all four.
    EXPECT_EQ(p.word(), 0x01000100u);
    EXPECT_EQ(PermissionSet{}.word(), 0x01010101u);
    set_session_permissions(h.id, p);
    set_session_permissions(12345, PermissionSet{false, false, false, false});
    EXPECT_EQ(session_views().at(0).permissions, p);
    EXPECT_EQ(session_views().at(1).permissions, PermissionSet{});
    EXPECT_TRUE(h.control.has_changed());
    // Reading with get_and_mark_seen clears the change for this reader; a plain get would leave it
    // pending.
    EXPECT_EQ(h.control.get_and_mark_seen(), p);
    EXPECT_FALSE(h.control.has_changed());
    EXPECT_FALSE(other.control.has_changed());
    EXPECT_FALSE(h.control.closed());
}

TEST_F(SessionControlsTest, TheSessionSeesItsCellClosedOnceTheEntryIsGone) {
    SessionHandle h = reg("a");
    // A copied reader watches the same cell, so it also learns that the entry has ended.
    SessionControlReader kept = h.control;
    end_session_entry(h);
    EXPECT_TRUE(kept.closed());
}

TEST_F(SessionControlsTest, SignalsKeepOnePendingWakeUp) {
    SessionHandle a = reg("a");
    SessionHandle b = reg("b");
    disconnect_session(a.id);
    // The second request merges with the pending one, so a single try_take uses up both. Each
    // session has its own signals, and disconnecting does not set off the switch request.
    disconnect_session(a.id);
    ask_viewer_to_switch(b.id);
    disconnect_session(999);
    ask_viewer_to_switch(999);
    EXPECT_TRUE(a.disconnect->try_take());
    EXPECT_FALSE(a.disconnect->try_take());
    EXPECT_FALSE(a.switch_request->try_take());
    EXPECT_FALSE(b.disconnect->try_take());
    EXPECT_TRUE(b.switch_request->try_take());
}

TEST_F(SessionControlsTest, CloseAllWakesEverySessionAndMarksTheHostClosing) {
    // With no sessions the count is 0, yet the host is still marked as closing. Registration keeps
    // working afterwards, which lets the second call find two sessions.
    EXPECT_EQ(close_all_sessions(), 0u);
    EXPECT_TRUE(host_shutting_down());
    SessionHandle a = reg("a");
    SessionHandle b = reg("b");
    EXPECT_EQ(close_all_sessions(), 2u);
    EXPECT_TRUE(a.disconnect->try_take());
    EXPECT_TRUE(b.disconnect->try_take());
}

TEST_F(SessionControlsTest, PausingReachesEverySessionAndIsAnnouncedEachTime) {
    SessionHandle before = reg("a");
    // Setting the same value again still writes the line, so the log below holds the pause message
    // twice.
    set_control_paused(true);
    set_control_paused(true);
    SessionHandle after = reg("b");
    EXPECT_TRUE(control_paused());
    EXPECT_TRUE(before.paused.has_changed());
    EXPECT_TRUE(before.paused.get_and_mark_seen());
    EXPECT_FALSE(after.paused.has_changed());  // subscribed at the current version
    EXPECT_TRUE(after.paused.get());
    set_control_paused(false);
    EXPECT_TRUE(after.paused.has_changed());
    EXPECT_FALSE(control_paused());
    EXPECT_EQ(lines(), (std::vector<std::string>{"Remote control paused: viewers can only watch.",
                                                 "Remote control paused: viewers can only watch.",
                                                 "Remote control allowed again."}));
}

TEST_F(SessionControlsTest, WaitingSessionsAreWokenByTheControls) {
    boost::asio::io_context io;
    SessionHandle h = reg("a");
    std::optional<bool> perms_changed, paused_changed, disconnected, switch_asked;
    spawn_into(io, perms_changed, common::changed(h.control));
    spawn_into(io, paused_changed, common::changed(h.paused));
    spawn_into(io, disconnected, common::wait(*h.disconnect));
    // Runs the coroutines up to their waits without blocking. The check that follows asks whether
    // the optionals hold a value at all, so even a result of false would count as finished too
    // early.
    io.poll();
    ASSERT_FALSE(perms_changed || paused_changed || disconnected);

    const PermissionSet p{true, false, true, false};
    // The controls are used from another thread, as no handler runs on the io_context. Joining
    // first means all three changes are in place before the loop goes on.
    std::thread([&] {
        set_session_permissions(h.id, p);
        set_control_paused(true);
        disconnect_session(h.id);
    }).join();
    // A stopped io_context would return from run at once; restart clears that state.
    io.restart();
    io.run();
    EXPECT_EQ(perms_changed, true);
    EXPECT_EQ(h.control.get(), p);
    EXPECT_EQ(paused_changed, true);
    EXPECT_EQ(disconnected, true);

    // A wake-up given while nobody waits completes the next wait.
    ask_viewer_to_switch(h.id);
    spawn_into(io, switch_asked, common::wait(*h.switch_request));
    io.restart();
    io.run();
    EXPECT_EQ(switch_asked, true);
}

TEST_F(SessionControlsTest, AWaitingSessionSeesItsCellClosedWhenTheEntryGoes) {
    boost::asio::io_context io;
    SessionHandle h = reg("a");
    SessionControlReader reader = h.control;
    std::optional<bool> changed;
    spawn_into(io, changed, common::changed(reader));
    io.poll();
    ASSERT_FALSE(changed);
    // The entry ends on another thread while the coroutine is waiting on the copied reader.
    std::thread([&] { end_session_entry(h); }).join();
    io.restart();
    io.run();
    // The wait finishes with false for a closed cell, where a new value gives true, so a session
    // can tell the two apart.
    EXPECT_EQ(changed, false);
    EXPECT_TRUE(reader.closed());
}

}  // namespace
}  // namespace qv::testing
