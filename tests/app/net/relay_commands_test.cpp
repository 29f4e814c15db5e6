// One-shot relay-service commands against the relay double (its own codec, its certificate pinned through
// QV_RV_SERVER and QV_RV_FP), with shortened reply limits: the bytes of each request, where the settings
// come from at each call, every failure of both operations, and the reply limits.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "app/net/relay_commands.hpp"
#include "common/config.hpp"
#include "common/tls.hpp"
#include "host/server/relay_connection.hpp"
#include "tests/support/component_log.hpp"
#include "tests/support/relay_double.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_home_fixture.hpp"

namespace qv::testing {
namespace {

using namespace std::chrono_literals;
using common::Expected;
using common::Json;
namespace codec = relay_codec;

// Both operations follow the same steps with different messages, limits and error texts, so most
// tests here run once for each.
enum class ServiceOp { Key, FreeKey };

const char* service_op_name(ServiceOp op) { return op == ServiceOp::Key ? "key command" : "free-key command"; }

class RelayCommands : public TempHomeFixture {
protected:
    // The certificate decision outlives a single test, so it is forgotten before each one. The
    // relay double is already running at this point, and the two variables direct commands to it
    // and pin its certificate.
    void SetUp() override {
        TempHomeFixture::SetUp();
        host::forget_relay_certificate_decision();
        server_.emplace("QV_RV_SERVER", relay_.address());
        pin_.emplace("QV_RV_FP", common::certificate_fingerprint(credential_.der()));
    }

    // The variables are put back in the reverse of the order they were set, before the temporary
    // home goes away.
    void TearDown() override {
        pin_.reset();
        server_.reset();
        TempHomeFixture::TearDown();
    }

    // Limits long enough that a reply on its way is never taken for silence on a loaded machine.
    static app::RelayCommandOptions options(std::chrono::milliseconds limit = 20s) {
        app::RelayCommandOptions o;
        // Both limits get the same value, so a test can pass one limit without regard to which
        // operation it runs.
        o.key_reply = limit;
        o.free_key_reply = limit;
        return o;
    }

    // The two calls take the same arguments and give the same result type; only the service they
    // address differs.
    static Expected<Json> run(ServiceOp op, const Json& command, const app::RelayCommandOptions& o = options()) {
        return op == ServiceOp::Key ? app::relay_request_blocking(command, o) : app::free_key_request_blocking(command, o);
    }

    // Wraps the text in the reply frame that belongs to the operation. Passing the other operation
    // gives a readable frame of the wrong kind, which one failure case uses.
    static codec::Bytes reply_for(ServiceOp op, const std::string& text) {
        return op == ServiceOp::Key ? codec::access_keys_reply(text) : codec::free_key_reply(text);
    }

    // Declared before relay_, which is given its address; members are destroyed in reverse order,
    // so the credential outlives the relay.
    Credential credential_ = make_credential({});
    RelayDouble relay_{RelayDouble::Transport::Tls, &credential_};
    // Cleared so that a key set on the machine running the tests cannot end up in the requests,
    // which are compared byte for byte.
    ScopedEnv no_env_key_{"QV_REGISTER_KEY", nullptr};
    ScopedEnv no_plain_{"QV_PLAIN_OK", nullptr};
    // Optional so that a test can drop the variable midway, as the one without a server does.
    std::optional<ScopedEnv> server_;
    std::optional<ScopedEnv> pin_;
};

TEST_F(RelayCommands, TheAddExampleTravelsCompactWithSortedKeysAndAnEmptyRegisterKey) {
    // Both logs must be listening before the first command, as the end of the test searches them
    // for private text.
    ComponentLog server_log("quorvane_host::server");
    ComponentLog net_log("quorvane::net");
    relay_.on_service_request(RelayDouble::answer(codec::access_keys_reply(R"({"ok":true,"key":"AK-SECRET","id":"7"})")));
    // The keys are out of order on purpose: the request must carry them sorted, without spaces,
    // and with the null kept.
    const Json command = Json::parse(R"({"name":"Office","cmd":"add","days":null,"computers":3})");
    auto reply = run(ServiceOp::Key, command);
    ASSERT_TRUE(reply) << reply.error().full_text();
    EXPECT_EQ(*reply, Json::parse(R"({"ok":true,"key":"AK-SECRET","id":"7"})"));

    const auto requests = relay_.records();
    ASSERT_EQ(requests.size(), 1u);
    // The whole frame is compared. The register key in it is empty, because neither the
    // environment nor a saved file gives one here.
    EXPECT_EQ(requests[0].frame, codec::access_keys_request("", R"({"cmd":"add","computers":3,"days":null,"name":"Office"})"));
    EXPECT_EQ(app::relay_command_text(Json::parse(R"({"name":"x","cmd":"add","days":null,"computers":null})")),
              R"({"cmd":"add","computers":null,"days":null,"name":"x"})");

    // The new script replaces the first for the next connection. The free-key request holds the
    // command text and no register key.
    relay_.on_service_request(RelayDouble::answer(codec::free_key_reply(R"({"ok":true})")));
    const Json code = Json::parse(R"({"email":"ann@example.org","cmd":"code"})");
    ASSERT_TRUE(run(ServiceOp::FreeKey, code));
    ASSERT_EQ(relay_.records().size(), 2u);
    EXPECT_EQ(relay_.records()[1].frame, codec::free_key_request(R"({"cmd":"code","email":"ann@example.org"})"));

    // The texts come from a command, a reply and an e-mail address; none of them may appear in a
    // line of either log.
    for (const auto* log : {&server_log, &net_log}) {
        for (const std::string& line : log->lines()) {
            for (const char* secret : {"Office", "AK-SECRET", "ann@example.org"}) {
                EXPECT_EQ(line.find(secret), std::string::npos) << line;
            }
        }
    }
}

TEST_F(RelayCommands, TheRegisterKeyIsReadAtEachCallAndOnlyKeyCommandsCarryIt) {
    relay_.on_service_request(RelayDouble::answer(codec::access_keys_reply("{}")));
    const Json list = {{"cmd", "list"}};
    common::RvConfig config;
    // The spaces round this key and the one from the environment must be gone when they are sent.
    config.register_key = " saved-key ";
    ASSERT_TRUE(common::save_relay_config(config));
    ASSERT_TRUE(run(ServiceOp::Key, list));
    {
        // The environment has precedence over the saved key. The variable ends with this block, so
        // the third call reads the file again.
        ScopedEnv env_key("QV_REGISTER_KEY", " env-key ");
        ASSERT_TRUE(run(ServiceOp::Key, list));
    }
    // Saved between two calls in the same process, so a key remembered from the first call would
    // show up in the third request.
    config.register_key = "changed-key";
    ASSERT_TRUE(common::save_relay_config(config));
    ASSERT_TRUE(run(ServiceOp::Key, list));

    std::vector<std::string> sent;
    for (const auto& r : relay_.records_of(codec::kAccessKeysRequest)) {
        // Checked before the texts are read, since the register key is the first text of a request
        // that could be decoded.
        ASSERT_TRUE(r.message.valid);
        sent.push_back(r.message.texts[0]);
    }
    EXPECT_EQ(sent, (std::vector<std::string>{"saved-key", "env-key", "changed-key"}));
}

TEST_F(RelayCommands, WithNoServerSetBothFailAtOnceWithoutConnecting) {
    // The other tests get their server from this variable alone, so it has to go before the saved
    // settings can decide.
    server_.reset();
    common::RvConfig config;
    config.server = relay_.address();  // switched off: the saved address is not used
    config.no_server = true;
    ASSERT_TRUE(common::save_relay_config(config));
    const Json list = {{"cmd", "list"}};
    auto key = run(ServiceOp::Key, list);
    ASSERT_FALSE(key);
    // The two operations word the same failure differently: "->" here and a real arrow for the
    // free-key command below. Both are compared exactly.
    EXPECT_EQ(key.error().full_text(), "no server is set (Settings -> Server)");
    auto free_key = run(ServiceOp::FreeKey, list);
    ASSERT_FALSE(free_key);
    EXPECT_EQ(free_key.error().full_text(), "no server is set (Settings \u2192 Server)");
    // The relay is running and its address is saved, so no accepted connection means that the
    // commands failed before trying to connect.
    EXPECT_EQ(relay_.accepted(), 0);
}

TEST_F(RelayCommands, AConnectionThatFailsEndsTheCommandWithItsOwnText) {
    std::string closed_port;
    {
        boost::asio::io_context io;
        // Port 0 lets the system pick a free port. The acceptor closes at the end of the block, so
        // nobody listens there when the command connects.
        boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
        closed_port = "127.0.0.1:" + std::to_string(probe.local_endpoint().port());
    }
    for (ServiceOp op : {ServiceOp::Key, ServiceOp::FreeKey}) {
        {
            // The block restores the relay's address at its end, so the fingerprint check below
            // reaches the running relay.
            ScopedEnv nobody("QV_RV_SERVER", closed_port);
            auto refused = run(op, {{"cmd", "list"}});
            ASSERT_FALSE(refused) << service_op_name(op);
            // Only the beginning is compared, because the reason after the address comes from the
            // system.
            EXPECT_TRUE(refused.error().full_text().starts_with("TCP connection failed: " + closed_port))
                << refused.error().full_text();
        }
        // A well-formed fingerprint that does not match the relay's certificate, so the handshake
        // is what fails.
        ScopedEnv other_pin("QV_RV_FP", std::string(64, 'a'));
        auto mismatch = run(op, {{"cmd", "list"}});
        ASSERT_FALSE(mismatch) << service_op_name(op);
        EXPECT_EQ(mismatch.error().full_text(), "TLS handshake failed: certificate fingerprint mismatch");
    }
    // A wrong certificate must stop the command before its text is sent, so the relay has recorded
    // no request.
    EXPECT_TRUE(relay_.records().empty());
}

TEST_F(RelayCommands, EveryWayAReplyFails) {
    const char* kKeyUnreadable = "this server cannot manage access keys yet (it needs an update)";
    const char* kFreeUnreadable = "this server does not offer free keys yet";
    // The frame is complete and its length is right; just the message number, 99 in four bytes
    // with the lowest first, is one the client does not know.
    const codec::Bytes unknown_variant = codec::frame({99, 0, 0, 0});
    // The length has its highest byte first: 0x000F4241 is 1,000,001. No body follows, so the
    // refusal has to come from the length alone.
    const codec::Bytes too_long = {0x00, 0x0F, 0x42, 0x41};  // 1,000,001 bytes announced
    // Twenty bytes are announced and four follow. The script then closes the connection, so the
    // client sees the end at once and does not wait out its limit.
    const codec::Bytes cut_short = {0, 0, 0, 20, 17, 0, 0, 0};
    struct Case {
        const char* what;
        // A function of the operation, because several cases need a reply frame of the operation's
        // own kind or of the other one.
        std::function<RelayDouble::Script(ServiceOp)> script;
        std::chrono::milliseconds limit;
        const char* key_error;
        const char* free_key_error;
    };
    // Silence gets 500 ms because that limit has to run out; the others end on the reply or the
    // close, long before 20 s. Frames that cannot be read give the operation's own text, and
    // readable ones of the wrong kind are "unexpected". JSON errors count bytes from 1:
    // {"ok":true} takes 11, the space is 12, so the x is at 13.
    const Case cases[] = {
        {"silence", [](ServiceOp) { return RelayDouble::keep_silent(); }, 500ms, "the server did not answer",
         "the server did not answer"},
        {"closed", [](ServiceOp) { return RelayDouble::close_at_once(); }, 20s, kKeyUnreadable, kFreeUnreadable},
        {"unknown variant", [&](ServiceOp) { return RelayDouble::answer(unknown_variant); }, 20s, kKeyUnreadable,
         kFreeUnreadable},
        {"frame too long", [&](ServiceOp) { return RelayDouble::answer(too_long); }, 20s, kKeyUnreadable, kFreeUnreadable},
        {"frame cut short", [&](ServiceOp) { return RelayDouble::answer_then_close(cut_short); }, 20s, kKeyUnreadable,
         kFreeUnreadable},
        {"the other service's reply",
         [](ServiceOp op) { return RelayDouble::answer(reply_for(op == ServiceOp::Key ? ServiceOp::FreeKey : ServiceOp::Key, "{}")); }, 20s,
         "unexpected answer from the server", "unexpected answer from the server"},
        {"a registration's reply", [](ServiceOp) { return RelayDouble::answer(codec::registered()); }, 20s,
         "unexpected answer from the server", "unexpected answer from the server"},
        {"not JSON", [](ServiceOp op) { return RelayDouble::answer(reply_for(op, "AK-SECRET")); }, 20s,
         "invalid JSON at byte 1", "invalid JSON at byte 1"},
        {"trailing garbage", [](ServiceOp op) { return RelayDouble::answer(reply_for(op, R"({"ok":true} x)")); }, 20s,
         "invalid JSON at byte 13", "invalid JSON at byte 13"},
        {"empty", [](ServiceOp op) { return RelayDouble::answer(reply_for(op, "")); }, 20s, "invalid JSON at byte 1",
         "invalid JSON at byte 1"},
    };
    for (const Case& c : cases) {
        for (ServiceOp op : {ServiceOp::Key, ServiceOp::FreeKey}) {
            relay_.on_service_request(c.script(op));
            // The relay keeps its records across the whole loop, so the count before the call is
            // needed to see what this call added.
            const std::size_t before = relay_.records().size();
            auto reply = run(op, {{"cmd", "list"}}, options(c.limit));
            ASSERT_FALSE(reply) << c.what << ", " << service_op_name(op);
            EXPECT_EQ(reply.error().full_text(), op == ServiceOp::Key ? c.key_error : c.free_key_error)
                << c.what << ", " << service_op_name(op);
            const auto records = relay_.records();
            // Exactly one more record also shows that a failed command is not sent a second time.
            ASSERT_EQ(records.size(), before + 1) << c.what << ": one request per connection";
            EXPECT_EQ(records.back().message.variant, op == ServiceOp::Key ? codec::kAccessKeysRequest : codec::kFreeKeyRequest);
        }
    }
}

TEST_F(RelayCommands, AnyJsonValueIsHandedBackAndTrailingWhiteSpaceIsAccepted) {
    // A reply of "ok": false still counts as a successful command: the value is returned as it is,
    // and the caller has to look at its error.
    const std::pair<const char*, Json> cases[] = {
        {R"([1,"a"])", Json::array({1, "a"})},
        {"{\"ok\":true} \n\t\r", Json{{"ok", true}}},
        {R"({"ok":false,"error":"no such key"})", Json{{"ok", false}, {"error", "no such key"}}},
    };
    for (const auto& [text, value] : cases) {
        for (ServiceOp op : {ServiceOp::Key, ServiceOp::FreeKey}) {
            relay_.on_service_request(RelayDouble::answer(reply_for(op, text)));
            auto reply = run(op, {{"cmd", "events"}});
            ASSERT_TRUE(reply) << text << ", " << service_op_name(op) << ": " << reply.error().full_text();
            EXPECT_EQ(*reply, value) << text;
        }
    }
}

TEST_F(RelayCommands, AReplyLaterThanTheKeyLimitFailsAKeyCommandButNotAFreeKeyOne) {
    // The default limits are compared as values, so the test need not wait 15 or 30 seconds.
    EXPECT_EQ(app::RelayCommandOptions{}.key_reply, 15s);
    EXPECT_EQ(app::RelayCommandOptions{}.free_key_reply, 30s);
    // The limits scaled down, the reply later than the key limit and well within the free-key one.
    app::RelayCommandOptions limits;
    // The reply comes after 3 seconds, which lies between the two limits of 1 and 20 seconds. If
    // either operation used the other's limit, its result would turn round.
    limits.key_reply = 1s;
    limits.free_key_reply = 20s;
    for (ServiceOp op : {ServiceOp::Key, ServiceOp::FreeKey}) {
        // The second argument delays the answer; apart from the kind of frame, both operations get
        // the same reply.
        relay_.on_service_request(RelayDouble::answer(reply_for(op, R"({"ok":true})"), 3s));
        auto reply = run(op, {{"cmd", "verify"}}, limits);
        if (op == ServiceOp::Key) {
            ASSERT_FALSE(reply);
            EXPECT_EQ(reply.error().full_text(), "the server did not answer");
        } else {
            ASSERT_TRUE(reply) << reply.error().full_text();
            EXPECT_EQ(*reply, (Json{{"ok", true}}));
        }
    }
}

}  // namespace
}  // namespace qv::testing
