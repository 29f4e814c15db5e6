// Both halves of the end-to-end login against each other over a loopback socket: the host's own login
// (run_native_login) and the viewer's steps, from the host's hello to the first sealed messages.
#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include <optional>

#include "common/e2e.hpp"
#include "common/frames.hpp"
#include "host/approval/admission.hpp"
#include "host/core/native_login.hpp"
#include "tests/support/host_fixture.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/viewer_login.hpp"

namespace qv::testing {

using namespace qv::host;
namespace {

namespace asio = boost::asio;
using common::Bytes;
using common::Error;
using common::Expected;
using common::SessionKeys;
using common::WireMsg;
using qv::testing::LoopbackPair;
using Socket = qv::testing::tcp::socket;

// The host must return this text unchanged as auth_text, which the first test compares character
// for character.
constexpr const char* kAuth = R"({"t":"auth","name":"Ann"})";

class NativeLogin : public HostFixture {
protected:
    void TearDown() override {
        // Waits for work still on the pool before the base fixture tears down the host state that
        // work may use.
        pool_.join();
        HostFixture::TearDown();
    }

    std::pair<Expected<LoginState>, Expected<SessionKeys>> login(std::string secret,
                                                                 std::optional<std::string> token = std::nullopt) {
        // Both halves run together because each waits for the other's messages; one run alone
        // would never finish. The host's result comes first in the pair, the viewer's second.
        return pair_.run_both(
            run_native_login(host_end_, host_end_, "10.0.0.9", context_),
            qv::testing::viewer_login(viewer_end_, viewer_end_, std::move(secret), std::move(token), kAuth));
    }

    // Sealed messages flow from the host to the viewer once both sides hold their keys.
    void expect_sealed_traffic(SessionKeys& host, SessionKeys& viewer) {
        const WireMsg accepted{common::wire::Accepted{}};
        // The host's send key has to match the viewer's receive key, or the message would not
        // open. This direction alone is tested.
        auto [w, r] = pair_.run_both(common::write_secure_message(host_end_, host.send, accepted),
                                     common::read_secure_message(viewer_end_, viewer.receive, 1'000'000));
        ASSERT_TRUE(w && r);
        EXPECT_EQ(*r, accepted);
    }

    // Declared before context_, which takes its executor and address: members are initialised in
    // declaration order.
    asio::thread_pool pool_{1};
    // The shared pointer to the pool is built on an empty owner, so it owns nothing and letting go
    // of it never deletes pool_, which is a plain member of the fixture.
    HostContext context_{.questions = nullptr,
                         .tasks = pool_.get_executor(),
                         .blocking = std::shared_ptr<asio::thread_pool>(std::shared_ptr<void>(), &pool_)};
    LoopbackPair pair_;
    common::StreamRef<Socket> host_end_{pair_.left};
    common::StreamRef<Socket> viewer_end_{pair_.right};
};

TEST_F(NativeLogin, GeneratedAccessCodeTypedDifferently) {
    setenv("QV_EPHEMERAL_PASSWORD", "1", 1);
    const std::string code = init_password(false).text;
    ASSERT_EQ(code.size(), 11u);  // "xxxxx-xxxxx"
    // Index 5 is the hyphen, which substr(6) skips: "abcde-fghij" becomes " abcde fghij " and,
    // after the loop, " ABCDE FGHIJ ". The login must accept it despite case, spaces and the lost
    // hyphen.
    std::string typed = " " + code.substr(0, 5) + " " + code.substr(6) + " ";
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    for (char& c : typed) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto [h, v] = login(typed);
    ASSERT_TRUE(h) << h.error().full_text();
    ASSERT_TRUE(v) << v.error().full_text();
    EXPECT_EQ(h->device, std::nullopt);
    EXPECT_EQ(h->auth_text, kAuth);
    expect_sealed_traffic(h->keys, *v);
}

TEST_F(NativeLogin, WrongPasswordIsRefusedOnBothSides) {
    setenv("QUORVANE_PASS", "right password", 1);
    (void)init_password(false);
    auto [h, v] = login("wrong password");
    ASSERT_FALSE(h);
    // The host reports a general failure, while the viewer is told that the password was wrong.
    EXPECT_EQ(h.error().full_text(), "authentication failed");
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().full_text(), "wrong password");
}

TEST_F(NativeLogin, DeviceLogsInWithItsKey) {
    setenv("QUORVANE_PASS", "unused password", 1);
    (void)init_password(false);
    const std::string token(64, 'a');
    // Identifier, salt and key all derive from the one token. The grant holds only these, while
    // the viewer side gets the token itself and has to arrive at the same key.
    const common::DeviceKey key = common::derive_device_key(token);
    SwitchToken grant;
    grant.device_id = common::device_id_of_token(token);
    grant.label = "Ann's laptop";
    grant.salt = key.salt;
    // std::copy checks no bounds, so grant.key must be at least as long as the derived key.
    std::copy(key.key.span().begin(), key.key.span().end(), grant.key.begin());
    grant.issued = std::chrono::steady_clock::now();
    add_switch_token(grant);
    // With an empty password the device key is the only way in, though the host has a password set
    // as well.
    auto [h, v] = login("", token);
    ASSERT_TRUE(h) << h.error().full_text();
    ASSERT_TRUE(v) << v.error().full_text();
    ASSERT_TRUE(h->device);
    EXPECT_EQ(h->device->device_id, grant.device_id);
    expect_sealed_traffic(h->keys, *v);
}

TEST_F(NativeLogin, UnknownDeviceGetsCodeThree) {
    setenv("QUORVANE_PASS", "unused password", 1);
    (void)init_password(false);
    // No grant was added for this token, so the host has no key to match it.
    auto [h, v] = login("", std::string(64, 'b'));
    ASSERT_FALSE(h);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().full_text(), "this device is no longer trusted by the remote computer; enter the password");
}

}  // namespace
}  // namespace qv::testing
