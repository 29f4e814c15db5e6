// The console host's settings from the environment, its banner lines and its listener.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <fstream>
#include <thread>

#include "host/server/banner.hpp"
#include "host/lib/host_env.hpp"
#include "host/lib/listener.hpp"
#include "host/server/server.hpp"
#include "tests/support/test_process.hpp"

namespace qv::testing {

using namespace qv::host;
namespace {

// Checks how the console host's settings are worked out from environment variables and JSON files,
// what the banner prints for given settings, and how the listener binds. The fixture gives each
// settings test its own home directory and clears the variables that would otherwise leak in from
// the machine. A test then writes a configuration file, sets a variable for one scope and calls
// the function again, which must see the change at once. The banner and listener tests stand
// alone, the latter running a coroutine to its end through run_on.
class FrontSettings : public ::testing::Test {
protected:
    // An output file stream does not create missing directories, so the folder must exist before
    // write_config is first called.
    void SetUp() override {
        std::filesystem::create_directories(home_.path() / ".config/quorvane");
        std::filesystem::permissions(home_.path() / ".config/quorvane", std::filesystem::perms::owner_all);
    }
    // Replaces the whole file. The temporary stream is closed at the end of the statement, so the
    // text is on disk before the next settings call reads it.
    void write_config(const std::string& name, const std::string& text) {
        std::ofstream(home_.path() / ".config/quorvane" / name) << text;
    }

    // Must stay above home_env_, whose initializer asks it for the path; members are built in the
    // order of declaration.
    TempDir home_;
    ScopedEnv home_env_{"HOME", home_.path().string()};
    ScopedEnv profile_{"USERPROFILE", std::nullopt};
    ScopedEnv lan_{"QV_LAN", std::nullopt};
    ScopedEnv rv_server_{"QV_RV_SERVER", std::nullopt};
    ScopedEnv rv_fp_{"QV_RV_FP", std::nullopt};
    ScopedEnv register_key_{"QV_REGISTER_KEY", std::nullopt};
    ScopedEnv web_url_{"QV_WEB_URL", std::nullopt};
};

// The file says true here, so "0" is the one value in the table that may change the result; " 1",
// "on" and the empty text leave the file's answer standing.
TEST_F(FrontSettings, LanSwitchIsExactlyOneOrZeroElseTheSettingsFile) {
    write_config("settings.json", R"({"lan": true})");
    const struct {
        std::optional<std::string> env;
        bool expected;
    } cases[] = {{std::nullopt, true}, {"0", false}, {"1", true}, {" 1", true}, {"on", true}, {"", true}};
    for (const auto& c : cases) {
        ScopedEnv v("QV_LAN", c.env);
        EXPECT_EQ(lan_enabled(), c.expected) << c.env.value_or("(unset)");
    }
    // With the file now saying false, a true result can come only from the variable, which the
    // table above could not show.
    write_config("settings.json", R"({"lan": false})");
    ScopedEnv on("QV_LAN", "1");
    EXPECT_TRUE(lan_enabled());
}

// The fallback 33200 stands for text that was not accepted. One leading plus is allowed, a second
// is not; "0" is a value of its own, and "65536" falls back instead of wrapping round to 0.
TEST_F(FrontSettings, PortNumbersAcceptOnlyPlainDecimal) {
    const struct {
        std::optional<std::string> env;
        std::uint16_t expected;
    } cases[] = {{std::nullopt, 33200}, {"+8080", 8080}, {"8080 ", 33200}, {"-1", 33200}, {"65536", 33200},
                 {"0x1f90", 33200},     {"", 33200},     {"+", 33200},     {"0", 0},      {"65535", 65535},
                 {"++1", 33200}};
    for (const auto& c : cases) {
        ScopedEnv v("QV_NATIVE_PORT", c.env);
        EXPECT_EQ(env_u16("QV_NATIVE_PORT", 33200), c.expected) << c.env.value_or("(unset)");
    }
}

// Unlike a port, a limit of "0" counts as unusable and gives the default of 8. The largest
// accepted value is 2305843009213693951, which is 2 to the power 61 less 1; one more falls back as
// well.
TEST_F(FrontSettings, SessionLimitAndAutoAccept) {
    const struct {
        std::optional<std::string> env;
        std::uint64_t expected;
    } limits[] = {{std::nullopt, 8},
                  {"0", 8},
                  {"", 8},
                  {"many", 8},
                  {" 4", 8},
                  {"-1", 8},
                  {"+3", 3},
                  {"16", 16},
                  {"2305843009213693951", 2305843009213693951ull},
                  {"2305843009213693952", 8},
                  {"99999999999999999999999", 8}};
    for (const auto& c : limits) {
        ScopedEnv v("QV_MAX_NATIVE_SESSIONS", c.env);
        EXPECT_EQ(native_session_limit(), c.expected) << c.env.value_or("(unset)");
    }
    for (const auto& [env, on] : std::vector<std::pair<std::optional<std::string>, bool>>{
             {std::nullopt, false}, {"true", false}, {"yes", false}, {" 1", false}, {"1", true}}) {
        ScopedEnv v("QUORVANE_AUTO_ACCEPT", env);
        EXPECT_EQ(auto_accept_flag(), on) << env.value_or("(unset)");
    }
}

// The permit is an owned value: while first holds the one place the next attempt gets nothing, and
// resetting it gives the place back without a separate release call.
TEST_F(FrontSettings, SessionLimitPermitsComeBackWhenDropped) {
    auto limit = SessionLimit::make(1);
    auto first = limit->try_acquire();
    ASSERT_TRUE(first);
    EXPECT_FALSE(limit->try_acquire());
    first.reset();
    EXPECT_TRUE(limit->try_acquire());
}

TEST_F(FrontSettings, RelaySettingsFromTheEnvironmentAndTheSavedConfiguration) {
    write_config("rendezvous.json", R"({"server": "", "fp": "", "no_server": true})");
    EXPECT_FALSE(relay_settings()) << "relay switched off";
    {
        ScopedEnv server("QV_RV_SERVER", "relay.example.net");
        auto s = relay_settings();
        ASSERT_TRUE(s);
        // A server without a port gets 33202 appended, while server_name keeps the bare host name.
        EXPECT_EQ(s->server, "relay.example.net:33202");
        EXPECT_EQ(s->server_name, "relay.example.net");
        EXPECT_FALSE(s->fp);
    }
    {
        ScopedEnv server("QV_RV_SERVER", "  10.0.0.9:443 ");
        ASSERT_TRUE(relay_settings());
        EXPECT_EQ(relay_settings()->server, "10.0.0.9:443");
    }

    write_config("rendezvous.json",
                 R"({"server": "saved.example:9000", "fp": "aa:bb", "register_key": "  key  ", "web_url": ""})");
    auto saved = relay_settings();
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->fp, "aa:bb");
    EXPECT_EQ(saved->register_key, "key");
    {
        // Changing the server through the environment drops the saved "aa:bb". A fingerprint from
        // the environment is then used as it stands, spaces included, whereas the register key is
        // trimmed.
        ScopedEnv other("QV_RV_SERVER", "other.example:9000");
        EXPECT_FALSE(relay_settings()->fp) << "a saved pin belongs to its own server only";
        ScopedEnv fp("QV_RV_FP", " cc ");
        EXPECT_EQ(relay_settings()->fp, " cc ");
    }
    {
        // A key of blanks counts as not set, so the saved key is used and not an empty one.
        ScopedEnv blank_key("QV_REGISTER_KEY", "   ");
        EXPECT_EQ(relay_settings()->register_key, "key");
    }

    write_config("rendezvous.json", R"({"server": "saved.example", "fp": "aa"})");
    ASSERT_TRUE(relay_settings());
    EXPECT_EQ(relay_settings()->server, "saved.example:33202");
    EXPECT_FALSE(relay_settings()->fp) << "the compared server has the port appended";
}

TEST_F(FrontSettings, PublicWebAddress) {
    write_config("rendezvous.json", R"({"server": "", "fp": "", "no_server": true})");
    EXPECT_EQ(public_web_url("203.0.113.7:33202"), "https://203-0-113-7.sslip.io");
    EXPECT_EQ(public_web_url("relay.example.net:33202"), "https://relay.example.net");
    EXPECT_EQ(public_web_url("256.1.1.1:1"), "https://256.1.1.1");
    write_config("rendezvous.json",
                 R"({"server": "", "fp": "", "no_server": true, "web_url": " https://saved.example "})");
    EXPECT_EQ(public_web_url("203.0.113.7:33202"), "https://saved.example");
    // The environment wins over the saved web_url, and both are trimmed.
    ScopedEnv env("QV_WEB_URL", "  https://env.example/x ");
    EXPECT_EQ(public_web_url("203.0.113.7:33202"), "https://env.example/x");
}

// ---- Banner

TEST(BannerLines, LocalNetworkRelayAndDeviceCountVariants) {
    BannerInfo info{
        "desk",        "12345678", "pw",  false,    RelaySettings{"r.example:33202", "r.example", "", std::nullopt},
        "192.168.1.7", 33201,      false, "0.0.0.0"};
    // The bit rate is cut to whole kilobits: 2'500'500 is shown as 2500 kbit/s.
    const VideoSettings video{1920, 2'500'500, 30, 1280, 10, 70};
    auto lines = banner_lines(info, "https://r.example", 2, QualityPreset::Balanced, video);
    ASSERT_EQ(lines.size(), 16u);
    EXPECT_EQ(lines[4], "    Computer ID : 12345678") << "an ID that is not 9 characters stays as it is";
    EXPECT_EQ(lines[6], "    From anywhere: https://r.example");
    EXPECT_EQ(lines[7], "    Local network: http://192.168.1.7:33201");
    EXPECT_EQ(lines[10], "  Trusted devices: 2  (forget all: quorvane_host --forget-devices)");
    EXPECT_EQ(lines[13], "  Note: sessions on the local network are end-to-end encrypted, except in a browser that cannot "
                        "run the page's encryption (its page then says \"not encrypted\").");
    EXPECT_EQ(lines[14], "  Video: balanced (30 fps, up to 1920 px, 2500 kbit/s)");

    // On a loopback bind the local network line says off although an address is given, and the
    // encryption note goes with it. The device line is absent because the count is 0.
    for (const char* loopback : {"127.0.0.1", "::1"}) {
        info.native_bind_host = loopback;
        auto l = banner_lines(info, "", 0, QualityPreset::Balanced, video);
        EXPECT_EQ(l[7], "    Local network: off (enable in the app settings or with QV_LAN=1)");
        EXPECT_TRUE(std::none_of(l.begin(), l.end(), [](auto& s) { return s.starts_with("  Note:"); }));
        EXPECT_TRUE(std::none_of(l.begin(), l.end(), [](auto& s) { return s.starts_with("  Trusted devices"); }));
    }
    info.native_bind_host = "localhost";
    EXPECT_EQ(banner_lines(info, "", 0, QualityPreset::Balanced, video)[7],
              "    Local network: http://192.168.1.7:33201");
}

// ---- Listener

template <class T>
T run_on(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
    auto fut = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
    // A finished run leaves the context stopped. Without the restart a second call on the same
    // context would return at once with the coroutine not run, and fut.get() would block for good.
    io.restart();
    io.run();
    return fut.get();
}

TEST(Listener, BindsFreePortsAndRefusesBadAddressesAtOnce) {
    boost::asio::io_context io;
    auto any = run_on(io, bind_listener("127.0.0.1:0"));
    ASSERT_TRUE(any) << any.error().full_text();
    EXPECT_NE(any->local_endpoint().port(), 0);
    auto named = run_on(io, bind_listener("localhost:0"));
    ASSERT_TRUE(named) << named.error().full_text();
    // In turn: a port beyond 16 bits, no port, no host and a port that is not a number.
    for (const char* bad : {"127.0.0.1:65536", "127.0.0.1", ":0", "127.0.0.1:x"}) {
        EXPECT_FALSE(run_on(io, bind_listener(bad))) << bad;
    }
}

TEST(Listener, WaitsWhileThePortIsHeldAndBindsOnceReleased) {
    boost::asio::io_context io;
    auto holder = std::make_unique<boost::asio::ip::tcp::acceptor>(
        io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    const auto port = holder->local_endpoint().port();
    std::thread release([&] {
        // Long enough for a first bind to fail while the port is held, so that success needs a
        // later attempt.
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        holder->close();
    });
    auto bound = run_on(io, bind_listener("127.0.0.1:" + std::to_string(port)));
    // Joined before the assertion, because a failed ASSERT returns from the test and destroying a
    // thread that is still joinable ends the program.
    release.join();
    ASSERT_TRUE(bound) << bound.error().full_text();
    EXPECT_EQ(bound->local_endpoint().port(), port);
}

}  // namespace
}  // namespace qv::testing
