// Admission of a signed-in viewer: blocked viewers, resume tickets, switch tokens, trusted devices,
// the question's wording, and what each operator decision stores.
#include <gtest/gtest.h>

#include <variant>

#include "tests/support/admit_fixture.hpp"
#include "common/e2e.hpp"
#include "common/hex.hpp"

namespace qv::testing {

using namespace qv::host;
namespace {

using namespace std::chrono_literals;

// Sixteen characters stand for a viewer's own id. The token below is 64 lowercase hex digits, the
// same form as the tokens that a trust decision hands out further down.
const std::string kVid = "abcdefgh12345678";
const std::string kToken = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// Adds to the admission fixture a clock that tests move by hand, builders for the login data, and
// two readers that unpack what admit_device returned. A test usually prepares the stored lists or
// tickets, calls admit_device, then checks the decision or question together with the last log
// line.
class AdmissionTest : public AdmitFixture {
protected:
    void SetUp() override {
        AdmitFixture::SetUp();
        // Ticket and switch-token ages are measured on this clock, so a test reaches an expiry
        // limit by adding to now_ instead of waiting.
        steady_clock_ = [this] { return now_; };
    }

    std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::now();

    // Fills just the three fields that admission looks a viewer up by. An empty string means the
    // viewer sent nothing for that field.
    static AuthMessage auth_with(std::string vid = "", std::string resume = "", std::string device = "") {
        AuthMessage a;
        a.vid = std::move(vid);
        a.resume = std::move(resume);
        a.device = std::move(device);
        return a;
    }

    // A trusted record for kToken, with its key fields.
    static Device trusted_record(bool ask, std::string vid = "") {
        // The id, salt and key are not set here: set_device_secret derives them from the token at
        // the end. Dereferencing the hash relies on kToken being well formed.
        Device d;
        d.hash = *device_token_hash(kToken);
        d.label = "Bob's laptop";
        d.added = 100;
        d.ask = ask;
        d.vid = std::move(vid);
        return set_device_secret(std::move(d), kToken);
    }

    // Joins the key found for a device id with that id, giving the login that admit_device
    // expects. The switched and no_ask flags must carry over, because they decide whether the
    // operator is asked.
    static DeviceLogin login_of(const host::DeviceKey& key, std::string device_id) {
        return DeviceLogin{std::move(device_id), key.label, key.switched, key.no_ask};
    }

    // A result of the wrong kind is recorded as a failure and read as Deny, so the test goes on
    // instead of ending in an exception from std::get.
    static ApprovalDecision decided(const Admission& a) {
        EXPECT_TRUE(std::holds_alternative<ApprovalDecision>(a));
        return std::holds_alternative<ApprovalDecision>(a) ? std::get<ApprovalDecision>(a) : ApprovalDecision::Deny;
    }
    // The counterpart for questions: a decision found here fails the test and yields an empty
    // question.
    static ApprovalQuestion asked(const Admission& a) {
        EXPECT_TRUE(std::holds_alternative<ApprovalQuestion>(a));
        return std::holds_alternative<ApprovalQuestion>(a) ? std::get<ApprovalQuestion>(a) : ApprovalQuestion{};
    }
};

TEST_F(AdmissionTest, BlockedViewerIsRefusedAndItsResumeTicketStaysUnused) {
    const std::string ticket = issue_resume_ticket();
    ASSERT_TRUE(save_blocked_devices({Blocked{"0123456789abcdef", "Eve", kVid, "", 1}}));
    // The ticket is valid at this point, so the refusal shows that the block list is consulted
    // before tickets are redeemed. If the order were reversed, this call would use the ticket up
    // and the later resume would end in a question.
    EXPECT_EQ(decided(admit_device(std::nullopt, auth_with(kVid, ticket), "Eve", "1.2.3.4:5", true)),
              ApprovalDecision::Deny);
    EXPECT_EQ(lines().back(), "Eve: blocked device refused");

    // The ticket stayed unused.
    ASSERT_TRUE(save_blocked_devices({}));
    EXPECT_EQ(decided(admit_device(std::nullopt, auth_with(kVid, ticket), "Eve", "1.2.3.4:5", true)),
              ApprovalDecision::AllowOnce);
    EXPECT_EQ(lines().back(), "Eve: session resumed");
}

TEST_F(AdmissionTest, BlockedByDeviceIdOnlyForADeviceLogin) {
    const std::string id = common::device_id_of_token(kToken);
    // The entry has an empty vid and a device id, so it can match through the login's id alone.
    ASSERT_TRUE(save_blocked_devices({Blocked{"0123456789abcdef", "Eve", "", id, 1}}));
    const DeviceLogin login{id, "Eve", false, true};
    EXPECT_EQ(decided(admit_device(login, auth_with(), "Eve", "", true)), ApprovalDecision::Deny);
    // An empty vid never matches an entry without a vid.
    EXPECT_TRUE(std::holds_alternative<ApprovalQuestion>(admit_device(std::nullopt, auth_with(), "Ann", "", true)));
    // A switched-sides login has no device id to be blocked by.
    const DeviceLogin switched{id, "Eve", true, true};
    // The same blocked id is admitted here because the switched flag is set, which also lets the
    // viewer in without a question.
    EXPECT_EQ(decided(admit_device(switched, auth_with(), "Eve", "", true)), ApprovalDecision::AllowOnce);
}

TEST_F(AdmissionTest, ResumeTicketAdmitsOnceWithin600Seconds) {
    const std::string ticket = issue_resume_ticket();
    ASSERT_EQ(ticket.size(), 32u);
    EXPECT_EQ(decided(admit_device(std::nullopt, auth_with("", ticket), "Ann", "", true)), ApprovalDecision::AllowOnce);
    EXPECT_TRUE(
        std::holds_alternative<ApprovalQuestion>(admit_device(std::nullopt, auth_with("", ticket), "Ann", "", true)));

    // Both tickets are issued at the same moment, because redeeming one consumes it and each side
    // of the limit needs its own. At 599 seconds the first is still good; one second later, at
    // exactly 600, the second is refused, so the limit itself is already too late.
    const std::string young = issue_resume_ticket();
    const std::string old = issue_resume_ticket();
    now_ += 599s;
    EXPECT_EQ(decided(admit_device(std::nullopt, auth_with("", young), "Ann", "", true)), ApprovalDecision::AllowOnce);
    now_ += 1s;
    EXPECT_TRUE(
        std::holds_alternative<ApprovalQuestion>(admit_device(std::nullopt, auth_with("", old), "Ann", "", true)));
}

TEST_F(AdmissionTest, ResumeOfAnotherLengthIsIgnored) {
    const std::string ticket = issue_resume_ticket();
    // One ticket is 31 characters and the other 33. Neither attempt may consume the real one,
    // which is why it still admits the viewer after the loop.
    for (const std::string& resume : {ticket.substr(1), ticket + "0"}) {
        EXPECT_TRUE(std::holds_alternative<ApprovalQuestion>(
            admit_device(std::nullopt, auth_with("", resume), "Ann", "", true)));
    }
    EXPECT_EQ(decided(admit_device(std::nullopt, auth_with("", ticket), "Ann", "", true)), ApprovalDecision::AllowOnce);
}

TEST_F(AdmissionTest, SeventeenthTicketPushesOutTheOldest) {
    std::vector<std::string> tickets;
    // Sixteen tickets are kept, so the seventeenth drops tickets[0] and leaves 1 to 16 usable. No
    // time passes between them, so expiry plays no part.
    for (int i = 0; i < 17; ++i) tickets.push_back(issue_resume_ticket());
    EXPECT_NE(tickets[0], tickets[1]);
    EXPECT_TRUE(std::holds_alternative<ApprovalQuestion>(
        admit_device(std::nullopt, auth_with("", tickets[0]), "Ann", "", true)));
    for (int i = 1; i < 17; ++i) {
        EXPECT_EQ(decided(admit_device(std::nullopt, auth_with("", tickets[i]), "Ann", "", true)),
                  ApprovalDecision::AllowOnce)
            << i;
    }
}

TEST_F(AdmissionTest, SwitchTokenAdmitsOnceWithoutATrustedRecord) {
    const std::string id = common::device_id_of_token(kToken);
    auto derived = common::derive_device_key(kToken);
    SwitchToken st{id, "Bob (switched)", derived.salt, {}, now_};
    // The key field starts empty in the initializer above and is filled here with the 32 derived
    // bytes, before the token is handed over.
    std::copy(derived.key.data(), derived.key.data() + 32, st.key.begin());
    add_switch_token(st);

    // Taking a switch token removes it, so everything the login needs is checked on this one
    // returned key.
    auto key = take_switch_token(id);
    ASSERT_TRUE(key);
    EXPECT_TRUE(key->switched);
    EXPECT_TRUE(key->no_ask);
    EXPECT_EQ(key->label, "Bob (switched)");
    EXPECT_EQ(key->salt, derived.salt);
    EXPECT_EQ(common::to_hex(key->key.span()), common::to_hex(derived.key.span()));

    // No trusted record exists in this test, so the admission rests on the switched login alone.
    EXPECT_EQ(decided(admit_device(login_of(*key, id), auth_with(), "Bob", "", true)), ApprovalDecision::AllowOnce);
    EXPECT_EQ(lines().back(), "Bob: connected (switched sides)");
    // No value here means the file was never written: switching sides must not turn into lasting
    // trust.
    EXPECT_EQ(read_config("trusted_devices.json"), std::nullopt);

    // Used: the second login falls back to the (empty) trusted list.
    EXPECT_FALSE(take_switch_token(id));
}

TEST_F(AdmissionTest, SwitchTokenExpiresAfter180Seconds) {
    // Two tokens with the same start time are needed because a successful take uses one up. The
    // first is taken at 179 seconds, the second is refused at 180.
    add_switch_token(SwitchToken{"aa", "x", {}, {}, now_});
    add_switch_token(SwitchToken{"bb", "y", {}, {}, now_});
    now_ += 179s;
    EXPECT_TRUE(take_switch_token("aa"));
    now_ += 1s;
    EXPECT_FALSE(take_switch_token("bb"));
}

TEST_F(AdmissionTest, TrustedDeviceThatDoesNotAskIsAdmittedAndMarkedUsed) {
    ASSERT_TRUE(save_trusted_devices({trusted_record(false)}));
    const std::string id = common::device_id_of_token(kToken);
    // No switch token was added, so the lookup falls through to the trusted list. The key then
    // comes back with switched false, and no_ask is the opposite of the record's ask.
    auto key = take_switch_token(id);
    ASSERT_TRUE(key);
    EXPECT_FALSE(key->switched);
    EXPECT_TRUE(key->no_ask);
    EXPECT_EQ(key->label, "Bob's laptop");

    EXPECT_EQ(decided(admit_device(login_of(*key, id), auth_with(), "Bob's laptop", "", true)),
              ApprovalDecision::AllowOnce);
    EXPECT_EQ(lines().back(), "Bob's laptop: your device connected");
    // The time of use is stored in Unix seconds from the real clock, not from now_, so the test
    // can only check that it is a plausible present-day value.
    EXPECT_GT(load_trusted_devices()[0].last_used, 1'600'000'000u);
}

TEST_F(AdmissionTest, TrustedDeviceThatAsksGivesAKnownDeviceQuestion) {
    ASSERT_TRUE(save_trusted_devices({trusted_record(true)}));
    const std::string id = common::device_id_of_token(kToken);
    auto key = take_switch_token(id);
    ASSERT_TRUE(key);
    EXPECT_FALSE(key->no_ask);
    auto q = asked(admit_device(login_of(*key, id), auth_with(), "Bob", "app 10.0.0.7:51000", true));
    // The source text drops the leading "app " and the port from the peer text. Blocking is on
    // offer although no vid was sent, since the login's device id can be blocked instead.
    EXPECT_EQ(q, (ApprovalQuestion{"Bob", "Quorvane app \u00B7 local network \u00B7 10.0.0.7", true, true}));
}

TEST_F(AdmissionTest, RecordWithoutKeyFieldsIsUnusableForADeviceLogin) {
    Device d = trusted_record(false);
    // The hash and id still match the token, so the missing salt and key are the reason the lookup
    // finds nothing.
    d.salt = "";
    d.key = "";
    ASSERT_TRUE(save_trusted_devices({d}));
    EXPECT_FALSE(take_switch_token(d.id));
    d = trusted_record(false);
    d.salt = d.salt.substr(2);  // 15 bytes
    ASSERT_TRUE(save_trusted_devices({d}));
    EXPECT_FALSE(take_switch_token(d.id));
}

TEST_F(AdmissionTest, PasswordLoginWithATrustedTokenFillsMissingKeyFields) {
    // The record is written by hand without id, salt, key or ask. A missing ask is read as false,
    // which is why the login below is admitted without a question.
    write_config("trusted_devices.json",
                 R"([{"hash":")" + *device_token_hash(kToken) + R"(","label":"Bob","added":3}])");
    const std::string id = common::device_id_of_token(kToken);
    EXPECT_FALSE(take_switch_token(id));

    std::string presented = kToken;
    // The token is presented in upper case and must still match, so its hash cannot depend on the
    // case of the hex digits. The cast to unsigned char is needed because toupper is undefined for
    // negative values.
    for (char& c : presented) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(decided(admit_device(std::nullopt, auth_with("", "", presented), "Bob", "", true)),
              ApprovalDecision::AllowOnce);
    EXPECT_EQ(lines().back(), "Bob: your device connected");
    auto list = load_trusted_devices();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].id, id);
    EXPECT_GT(list[0].last_used, 0u);

    // The device can now log in with its key.
    auto key = take_switch_token(id);
    ASSERT_TRUE(key);
    // A full handshake proves that the filled-in fields belong together: the viewer side knows
    // just the token, the host side just the stored salt and key, and the last step succeeds only
    // when both agree.
    auto offer = common::make_e2e_device_offer(key->salt);
    auto viewer = common::run_client_handshake(common::encode_e2e_hello(offer), kToken);
    ASSERT_TRUE(viewer);
    auto reply = common::parse_e2e_reply(viewer->reply);
    ASSERT_TRUE(reply);
    EXPECT_TRUE(common::e2e_host_handshake(offer, key->key.span(), *reply));
}

TEST_F(AdmissionTest, PasswordLoginWithAnUnknownOrAskingTokenIsAsked) {
    // The list is still empty, so a well-formed token is simply unknown. The malformed one on the
    // next line leads to the same question rather than a refusal.
    EXPECT_FALSE(asked(admit_device(std::nullopt, auth_with("", "", kToken), "Bob", "", true)).known_device);
    EXPECT_FALSE(asked(admit_device(std::nullopt, auth_with("", "", "not a token"), "Bob", "", true)).known_device);
    ASSERT_TRUE(save_trusted_devices({trusted_record(true)}));
    EXPECT_TRUE(asked(admit_device(std::nullopt, auth_with("", "", kToken), "Bob", "", true)).known_device);
}

TEST_F(AdmissionTest, QuestionOffersABlockOnlyWithSomethingToBlock) {
    // With neither a vid nor a device login, a block entry would have nothing to recognise the
    // viewer by later.
    EXPECT_FALSE(asked(admit_device(std::nullopt, auth_with(), "Ann", "", true)).can_block);
    EXPECT_TRUE(asked(admit_device(std::nullopt, auth_with(kVid), "Ann", "", true)).can_block);
}

TEST(ConnectionSource, WordingFromThePeerText) {
    struct Case {
        const char* peer;
        bool app;
        const char* expected;
    };
    const Case cases[] = {
        {"app 203.0.113.5:40000 (via internet)", true, "Quorvane app \u00B7 internet \u00B7 203.0.113.5"},
        {"192.168.1.20:51000", true, "Quorvane app \u00B7 local network \u00B7 192.168.1.20"},
        {"browser Ann (local network)", false, "web browser \u00B7 local network \u00B7 browser Ann (local network)"},
        {"[fe80::1]:33200", true, "Quorvane app \u00B7 local network \u00B7 [fe80::1]:33200"},
        {"", true, "Quorvane app \u00B7 local network"},
        {"app app 10.0.0.1: (via internet) (via internet)", true, "Quorvane app \u00B7 internet \u00B7 10.0.0.1"},
        {"host:80a", true, "Quorvane app \u00B7 local network \u00B7 host:80a"},
        {"web (via internet) relay", false, "web browser \u00B7 internet \u00B7 web (via internet) relay"},
    };
    for (const auto& c : cases) EXPECT_EQ(connection_source(c.peer, c.app), c.expected) << c.peer;
}

TEST(ViewerLabel, NameThenLoginLabelThenFallback) {
    AuthMessage named;
    // The no-break space at the end must be trimmed like the ordinary spaces.
    named.name = "  Ann \u00A0";
    const DeviceLogin login{"id", "Bob's laptop", false, false};
    EXPECT_EQ(viewer_label(login, named, "1.2.3.4:5"), "Ann");
    EXPECT_EQ(viewer_label(login, AuthMessage{}, "1.2.3.4:5"), "Bob's laptop");
    EXPECT_EQ(viewer_label(DeviceLogin{"id", "", false, false}, AuthMessage{}, "1.2.3.4:5"), "1.2.3.4:5");
    AuthMessage blank;
    // A name of nothing but white space counts as no name, so the label falls through to the peer
    // text.
    blank.name = " \t";
    EXPECT_EQ(viewer_label(std::nullopt, blank, "peer"), "peer");
}

TEST_F(AdmissionTest, DenyAndAllowOnceStoreNothing) {
    for (auto d : {ApprovalDecision::Deny, ApprovalDecision::AllowOnce}) {
        EXPECT_FALSE(apply_approval_decision(d, std::nullopt, auth_with(kVid), "Ann"));
    }
    // Checking for a missing file is stricter than checking for an empty list: these decisions
    // must not write at all.
    EXPECT_EQ(read_config("trusted_devices.json"), std::nullopt);
    EXPECT_EQ(read_config("blocked_devices.json"), std::nullopt);
}

TEST_F(AdmissionTest, BlockWithoutVidOrDeviceStoresNothing) {
    EXPECT_FALSE(apply_approval_decision(ApprovalDecision::Block, std::nullopt, auth_with(), "Ann"));
    EXPECT_EQ(read_config("blocked_devices.json"), std::nullopt);
}

TEST_F(AdmissionTest, BlockRemovesTheViewersTrustedRecordsFirst) {
    // The two records share a hash but differ in vid and id, so each block below can remove one
    // and leave the other.
    Device by_vid = trusted_record(true, kVid);
    Device other = trusted_record(false, "zzzzzzzzzzzzzzzz");
    other.id = std::string(32, 'e');
    ASSERT_TRUE(save_trusted_devices({by_vid, other}));
    // The label is ten characters over the limit, so the stored entry is cut to 80.
    const std::string long_label(90, 'L');
    EXPECT_FALSE(apply_approval_decision(ApprovalDecision::Block, std::nullopt, auth_with(kVid), long_label));
    EXPECT_EQ(load_trusted_devices(), std::vector<Device>{other});
    auto blocked = load_blocked_devices();
    ASSERT_EQ(blocked.size(), 1u);
    EXPECT_EQ(blocked[0].vid, kVid);
    EXPECT_EQ(blocked[0].device, "");
    EXPECT_EQ(blocked[0].label, std::string(80, 'L'));
    EXPECT_EQ(blocked[0].handle.size(), 16u);
    EXPECT_EQ(blocked[0].handle.find_first_not_of("0123456789abcdef"), std::string::npos);

    // By device id: the record with that id goes.
    const DeviceLogin login{other.id, "x", false, false};
    // This viewer sends no vid, so both the record to remove and the new block entry are found
    // through the login's device id.
    EXPECT_FALSE(apply_approval_decision(ApprovalDecision::Block, login, auth_with(), "Dev"));
    EXPECT_TRUE(load_trusted_devices().empty());
    EXPECT_EQ(load_blocked_devices().back().device, other.id);
}

TEST_F(AdmissionTest, TwoHundredFiftySeventhBlockPushesOutTheFirst) {
    std::vector<Blocked> full;
    // The list is filled to its limit with h0 to h255. One more block drops h0, so h1 moves to the
    // front and the new entry goes last.
    for (int i = 0; i < 256; ++i) full.push_back(Blocked{"h" + std::to_string(i), "l", "v" + std::to_string(i), "", 1});
    ASSERT_TRUE(save_blocked_devices(full));
    EXPECT_FALSE(apply_approval_decision(ApprovalDecision::Block, std::nullopt, auth_with(kVid), "Eve"));
    auto blocked = load_blocked_devices();
    ASSERT_EQ(blocked.size(), 256u);
    EXPECT_EQ(blocked.front().handle, "h1");
    EXPECT_EQ(blocked.back().vid, kVid);
}

TEST_F(AdmissionTest, TrustAndMineHandOutATokenThatTheListRecognises) {
    // The second round runs on the list the first one left, with the same vid. The list must still
    // hold one record afterwards, now with the new token's hash and ask set to false.
    for (auto [decision, ask] : {std::pair{ApprovalDecision::Trust, true}, std::pair{ApprovalDecision::Mine, false}}) {
        auto grant = apply_approval_decision(decision, std::nullopt, auth_with(kVid), "Ann");
        ASSERT_TRUE(grant);
        EXPECT_EQ(grant->ask, ask);
        EXPECT_EQ(grant->token.size(), 64u);
        EXPECT_EQ(grant->token.find_first_not_of("0123456789abcdef"), std::string::npos);
        // The second grant for the same vid replaced the first.
        auto list = load_trusted_devices();
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].hash, device_token_hash(grant->token));
        EXPECT_EQ(list[0].id, common::device_id_of_token(grant->token));
        EXPECT_EQ(list[0].ask, ask);
        EXPECT_EQ(list[0].vid, kVid);
        // A fresh grant counts as a use, so both times start out equal.
        EXPECT_EQ(list[0].added, list[0].last_used);
    }
}

TEST_F(AdmissionTest, ThirtyThirdTrustedDevicePushesOutTheFirst) {
    std::vector<Device> full;
    for (int i = 0; i < 32; ++i) full.push_back(Device{"h" + std::to_string(i), "l", 1, "", "", "", 0, true, ""});
    ASSERT_TRUE(save_trusted_devices(full));
    // The viewer and the stored records all have an empty vid, which must not count as a match:
    // otherwise this grant would replace the records instead of just pushing out h0.
    ASSERT_TRUE(apply_approval_decision(ApprovalDecision::Trust, std::nullopt, auth_with(), "Ann"));
    auto list = load_trusted_devices();
    ASSERT_EQ(list.size(), 32u);
    EXPECT_EQ(list.front().hash, "h1");
    EXPECT_EQ(list.back().label, "Ann");
}

TEST_F(AdmissionTest, TrustAfterADeviceKeyLoginStoresNothing) {
    // A device that logged in with its key already holds a token, so neither kind of trust issues
    // another or touches the file.
    const DeviceLogin login{std::string(32, 'a'), "Bob", false, false};
    EXPECT_FALSE(apply_approval_decision(ApprovalDecision::Trust, login, auth_with(kVid), "Bob"));
    EXPECT_FALSE(apply_approval_decision(ApprovalDecision::Mine, login, auth_with(kVid), "Bob"));
    EXPECT_EQ(read_config("trusted_devices.json"), std::nullopt);
}

TEST_F(AdmissionTest, NoTokenIsHandedOutWhenTheTrustCannotBeStored) {
    // An empty list is stored first, so that the later check can tell an untouched file from a
    // missing or half-written one.
    ASSERT_TRUE(save_trusted_devices({}));
    common::fail_config_writes_at(common::WriteStep::Sync);
    // A token handed out without its stored record would never be recognised, so a failed write
    // must yield no grant.
    EXPECT_FALSE(apply_approval_decision(ApprovalDecision::Mine, std::nullopt, auth_with(kVid), "Ann"));
    // The forced failure stays on until it is cleared, and would otherwise reach later writes.
    common::fail_config_writes_at(std::nullopt);
    EXPECT_EQ(read_config("trusted_devices.json"), "[]");
    ASSERT_FALSE(lines().empty());
    // Searching backwards from position 0 tests for a prefix, which leaves the cause at the end of
    // the message open.
    EXPECT_EQ(lines().back().rfind(
                  "Ann: not trusted, admitted for this session only: could not write trusted device list", 0),
              0u)
        << lines().back();
}

}  // namespace
}  // namespace qv::testing
