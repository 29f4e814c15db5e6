// The update check against an HTTPS double on 127.0.0.1 with a test authority and a test release key.
#include "app/net/update.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "common/config.hpp"
#include "tests/support/temp_home_fixture.hpp"
#include "tests/support/update_server_double.hpp"

namespace qv::testing {
namespace {

using app::UpdateEndpoint;
using app::UpdateInfo;
using app::UpdateInstaller;
using app::VersionNumber;

// Drives the app's update code over TLS connections to a server double, and checks its parsing
// rules without a network. In the fixture, serve_manifest() sets the signed answers, endpoint()
// points the client at them, and check() or get() runs the coroutine to its end on the calling
// thread. A check gives an error, an empty result when nothing newer is offered, or a version that
// carries an installer if signature, entry and program path pass. The loop test runs on a second
// thread instead and shares its state under a mutex.
constexpr const char* kPerUserProgram = "C:\\Users\\ann\\AppData\\Local\\Programs\\Quorvane\\quorvane.exe";
// Has the form of a SHA-256 in hex, 64 digits, but stands for no file; that is enough, as these
// tests read the entry and do not download an installer.
const std::string kDigest(64, 'a');

template <class T>
T run_update_task(boost::asio::awaitable<T> task) {
    // run() returns once the coroutine has finished, so the future is ready for get(). Calling
    // get() first would wait forever, as no other thread runs io. An exception from the task is
    // thrown again by get().
    boost::asio::io_context io(1);
    auto result = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
    io.run();
    return result.get();
}

std::string manifest_with(const std::string& version, const std::string& extra = "") {
    // extra goes in just before the closing brace and has to bring its own leading comma.
    return R"({"version":")" + version + R"(")" + extra + "}";
}

// size is text, not a number, so that cases can write -5, 1.5 or a quoted 12 into the JSON. The
// notes.txt entry in front has to be passed over by its name.
std::string installer_files(const std::string& sha, const std::string& size) {
    return R"(,"files":[{"file":"notes.txt","sha256":"x","size":1},{"file":"Quorvane-Setup.exe","sha256":")" + sha +
           R"(","size":)" + size + "}]";
}

class UpdateCheck : public ::testing::Test {
protected:
    UpdateEndpoint endpoint() const {
        UpdateEndpoint e;
        e.host = "localhost";
        e.port = server.port();
        e.ca_bundle_pem = server.ca_pem();
        e.public_key_base64 = key.public_base64();
        e.program_path = kPerUserProgram;
        return e;
    }

    void serve_manifest(const std::string& manifest, bool sign = true) {
        server.answer("/downloads/quorvane/manifest.json", http_reply(200, manifest));
        // The signature covers the manifest alone; the newline follows the Base64 text, so an
        // accepted signature also shows that a trailing line end does no harm.
        if (sign) server.answer("/downloads/quorvane/manifest.sig", http_reply(200, key.sign_base64(manifest) + "\n"));
    }

    // Two layers: the outer one is false when the check failed, the inner one is empty when the
    // check worked but found nothing newer.
    common::Expected<std::optional<UpdateInfo>> check() { return run_update_task(app::fetch_update_manifest(endpoint())); }

    common::Expected<common::Bytes> get(const std::string& path, std::size_t limit, std::chrono::milliseconds stall) {
        UpdateEndpoint e = endpoint();
        e.stall_limit = stall;
        return run_update_task(app::https_get(e, path, limit, nullptr, 0));
    }

    UpdateServerDouble server;
    TestReleaseKey key;
};

TEST(UpdateVersion, ParsesAndCompares) {
    struct Case {
        const char* text;
        std::optional<VersionNumber> parsed;
    };
    // Leading lower-case v's and surrounding white space are dropped. Two numbers are required; a
    // third that cannot be read counts as 0 and a fourth is ignored, so 0.16.x gives 0.16.0. A
    // part has to fit 32 bits: 4294967295 passes, one more is refused.
    const Case cases[] = {
        {"0.15.1", VersionNumber{0, 15, 1}},
        {"v0.15.0", VersionNumber{0, 15, 0}},
        {"vv0.16", VersionNumber{0, 16, 0}},
        {" 0.16.2 \n", VersionNumber{0, 16, 2}},
        {"0.16.x", VersionNumber{0, 16, 0}},
        {"0.16.1.9", VersionNumber{0, 16, 1}},
        {"+1.+2.+3", VersionNumber{1, 2, 3}},
        {"1", std::nullopt},
        {"V0.16", std::nullopt},
        {"0.-1", std::nullopt},
        {".1", std::nullopt},
        {"0.", std::nullopt},
        {"4294967296.0", std::nullopt},
        {"4294967295.0", VersionNumber{4294967295u, 0, 0}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(app::parse_version(c.text), c.parsed) << c.text;
    }
    EXPECT_LT(*app::parse_version("0.15.9"), *app::parse_version("0.16"));
    // Parts are compared as numbers; as text, 0.9.0 would come after 0.10.0.
    EXPECT_LT(*app::parse_version("0.9.0"), *app::parse_version("0.10.0"));
}

TEST(UpdateVersion, VersionTextThatNamesAFolderIsChecked) {
    const std::string good_texts[] = {"0.16.0", "1.0.0-rc_1+build", std::string(64, '1')};
    for (const std::string& good : good_texts) {
        EXPECT_TRUE(app::is_safe_version_text(good)) << good;
    }
    // A slash of either kind, or a name of dots, could lead out of the intended folder. The last
    // text is one character over the 64 that pass above.
    const std::string bad_texts[] = {"", ".", "..", "0.16/../x", "0.16\\x", "0.16 x", std::string(65, '1')};
    for (const std::string& bad : bad_texts) {
        EXPECT_FALSE(app::is_safe_version_text(bad)) << bad;
    }
}

TEST(UpdatePlace, OnlyThePerUserProgramPath) {
    EXPECT_TRUE(app::installed_per_user(kPerUserProgram));
    EXPECT_TRUE(app::installed_per_user("c:/users/x/appdata/local/PROGRAMS/Quorvane/Quorvane.EXE"));
    EXPECT_FALSE(app::installed_per_user("C:\\Program Files\\Quorvane\\quorvane.exe"));
    EXPECT_FALSE(app::installed_per_user("/usr/bin/quorvane"));
    EXPECT_FALSE(app::installed_per_user(""));
    EXPECT_FALSE(app::app_update_endpoint().configured());
    EXPECT_FALSE(app::installed_per_user(app::app_update_endpoint().program_path));
}

TEST(UpdateInstallerEntry, RulesOfTheEntry) {
    struct Case {
        std::string files;
        std::optional<UpdateInstaller> expected;
    };
    const std::string upper(64, 'A');
    // The size has to be a JSON integer from 1 to 536870911, one below 512 MiB. The checksum has
    // to be 64 hex digits and is given back in lower case, so upper comes out as kDigest. An array
    // element that is no object, such as 7, is skipped, whereas files given as an object yields
    // nothing.
    const Case cases[] = {
        {installer_files(kDigest, "1"), UpdateInstaller{"Quorvane-Setup.exe", kDigest, 1}},
        {installer_files(upper, "536870911"), UpdateInstaller{"Quorvane-Setup.exe", kDigest, 536870911}},
        {installer_files(kDigest, "0"), std::nullopt},
        {installer_files(kDigest, "536870912"), std::nullopt},
        {installer_files(kDigest, "-5"), std::nullopt},
        {installer_files(kDigest, "\"12\""), std::nullopt},
        {installer_files(kDigest, "1.5"), std::nullopt},
        {installer_files(std::string(63, 'a'), "1"), std::nullopt},
        {installer_files(std::string(65, 'a'), "1"), std::nullopt},
        {installer_files(std::string(63, 'a') + "g", "1"), std::nullopt},
        // The first entry of the name decides, even when a later one would do.
        {R"(,"files":[{"file":"Quorvane-Setup.exe","size":1},{"file":"Quorvane-Setup.exe","sha256":")" + kDigest +
             R"(","size":1}])",
         std::nullopt},
        {R"(,"files":[7,{"file":"Quorvane-Setup.exe","sha256":")" + kDigest + R"(","size":3}])",
         UpdateInstaller{"Quorvane-Setup.exe", kDigest, 3}},
        {R"(,"files":{"file":"Quorvane-Setup.exe"})", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto manifest = common::Json::parse(manifest_with("0.16.0", c.files));
        EXPECT_EQ(app::copy_update_bytes(manifest), c.expected) << c.files;
    }
}

TEST_F(UpdateCheck, SendsExactlyTheRequest) {
    serve_manifest(manifest_with("0.15.1"));
    ASSERT_TRUE(check());
    const auto requests = server.requests();
    // Both files are asked for although the manifest offers 0.15.1, the running version, and so
    // nothing newer.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0], "GET /downloads/quorvane/manifest.json HTTP/1.0\r\nHost: localhost\r\n"
                           "User-Agent: Quorvane/0.15.1\r\n\r\n");
    EXPECT_EQ(requests[1], "GET /downloads/quorvane/manifest.sig HTTP/1.0\r\nHost: localhost\r\n"
                           "User-Agent: Quorvane/0.15.1\r\n\r\n");
}

TEST_F(UpdateCheck, NewerVersionsOnly) {
    struct Case {
        std::string version;
        bool update;
    };
    // Measured against the running 0.15.1, an equal or older version is no update. 1 and V0.16
    // cannot be parsed, which counts as nothing newer and not as an error; 0.16.x is read as
    // 0.16.0.
    const Case cases[] = {{"0.15.1", false}, {"v0.15.0", false}, {"0.15.2", true}, {"v0.16", true},
                          {"1", false},      {"V0.16", false},   {"0.16.x", true}};
    for (const Case& c : cases) {
        serve_manifest(manifest_with(c.version));
        const auto result = check();
        ASSERT_TRUE(result) << c.version << ": " << result.error().full_text();
        ASSERT_EQ(result->has_value(), c.update) << c.version;
        if (c.update) {
            // The version is kept as the manifest wrote it, v0.16 with its v, not rebuilt from the
            // parsed numbers.
            EXPECT_EQ((*result)->version, c.version);
        }
    }
}

TEST_F(UpdateCheck, SecuritySince) {
    // security_since is compared with the running 0.15.1: being below 0.15.2 makes this a security
    // update, being equal to the bound, as in the second manifest, does not.
    serve_manifest(manifest_with("0.16.0", R"(,"security_since":"0.15.2")"));
    EXPECT_TRUE((*check())->security);
    serve_manifest(manifest_with("0.16.0", R"(,"security_since":"0.15.1")"));
    EXPECT_FALSE((*check())->security);
}

TEST_F(UpdateCheck, OnlyACorrectSignatureMakesItInstallable) {
    const std::string manifest = manifest_with("0.16.0", installer_files(kDigest, "10"));
    const UpdateInstaller installer{"Quorvane-Setup.exe", kDigest, 10};

    serve_manifest(manifest);
    EXPECT_EQ((*check())->installer, installer);

    std::string flipped = key.sign_base64(manifest);
    // Swaps one character for a different one of the Base64 alphabet, so the text still decodes
    // and it is the verification that fails.
    flipped[5] = flipped[5] == 'A' ? 'B' : 'A';
    struct Case {
        const char* what;
        std::optional<UpdateReply> signature;
    };
    const Case unsigned_cases[] = {
        {"signature 404", std::nullopt},
        {"flipped bit", http_reply(200, flipped)},
        {"not Base64", http_reply(200, "not a signature")},
        {"another key", http_reply(200, TestReleaseKey().sign_base64(manifest))},
        {"another manifest", http_reply(200, key.sign_base64(manifest + " "))},
    };
    for (const Case& c : unsigned_cases) {
        server.answer("/downloads/quorvane/manifest.sig", c.signature ? *c.signature : http_reply(404));
        const auto result = check();
        // A missing or wrong signature is not an error: the version is still announced, but
        // without an installer.
        ASSERT_TRUE(result && *result) << c.what;
        EXPECT_EQ((*result)->version, "0.16.0") << c.what;
        EXPECT_FALSE((*result)->installer) << c.what;
    }
}

TEST_F(UpdateCheck, SignedButNotInThePerUserPlaceIsNotInstallable) {
    serve_manifest(manifest_with("0.16.0", installer_files(kDigest, "10")));
    UpdateEndpoint e = endpoint();
    // Signature and entry are good here, so the program path alone takes the installer away.
    e.program_path = "/usr/bin/quorvane";
    const auto result = run_update_task(app::fetch_update_manifest(e));
    ASSERT_TRUE(result && *result);
    EXPECT_FALSE((*result)->installer);
}

TEST_F(UpdateCheck, VersionTextThatWouldEscapeItsFolderFails) {
    // The text begins like a newer version, so its unsuitable characters are what stops it; the
    // check then fails instead of reporting no update.
    serve_manifest(manifest_with("0.16.0/../../x"));
    const auto result = check();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().full_text(), "invalid version text");
}

TEST_F(UpdateCheck, ManifestFailures) {
    serve_manifest("{\"version\":");
    EXPECT_FALSE(check());
    server.answer("/downloads/quorvane/manifest.json", http_reply(404));
    const auto missing = check();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().full_text(), "HTTP 404");
}

TEST_F(UpdateCheck, AnswersHttpsGetRefuses) {
    const std::string at_limit(100, 'x');
    struct Case {
        const char* what;
        UpdateReply reply;
        std::string error;  // empty: the body at_limit
    };
    // With the limit at 100 bytes, 100 pass and 101 fail. The body runs until the connection
    // closes, with or without a TLS close_notify, and Content-Length is not used: 3 is declared,
    // yet all 100 bytes come back. Without a status code the error text ends after the blank.
    const Case cases[] = {
        {"status 404", http_reply(404, "gone"), "HTTP 404"},
        {"one word", UpdateReply{"HTTP/1.0\r\n\r\n"}, "HTTP "},
        {"closed before the blank line", UpdateReply{"HTTP/1.0 200 OK\r\nContent-Length: 5\r\n"},
         "malformed HTTP answer"},
        {"header over 16 KiB", UpdateReply{"HTTP/1.0 200 OK\r\nX: " + std::string(17000, 'a') + "\r\n\r\nbody"},
         "malformed HTTP answer"},
        {"one byte over the limit", http_reply(200, at_limit + "x"), "file larger than expected"},
        {"at the limit, no close_notify", http_reply(200, at_limit), ""},
        {"at the limit, close_notify", UpdateReply{http_reply(200, at_limit).bytes, false, true}, ""},
        {"length header is ignored", UpdateReply{"HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\n" + at_limit}, ""},
    };
    for (const Case& c : cases) {
        server.answer("/f", c.reply);
        const auto got = get("/f", at_limit.size(), std::chrono::seconds(30));
        if (c.error.empty()) {
            ASSERT_TRUE(got) << c.what << ": " << got.error().full_text();
            EXPECT_EQ(std::string(got->begin(), got->end()), at_limit) << c.what;
        } else {
            ASSERT_FALSE(got) << c.what;
            EXPECT_EQ(got.error().full_text(), c.error) << c.what;
        }
    }
}

TEST_F(UpdateCheck, ManifestOfOneByteOverItsLimit) {
    // With an empty pad the manifest is 29 bytes, so 65508 blanks bring it to 65537, one over the
    // limit of 65536.
    const std::size_t frame = manifest_with("0.16.0", R"(,"pad":"")").size();
    const std::string manifest = manifest_with("0.16.0", R"(,"pad":")" + std::string(65'537 - frame, ' ') + "\"");
    ASSERT_EQ(manifest.size(), 65'537u);
    serve_manifest(manifest);
    const auto result = check();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().full_text(), "file larger than expected");
}

TEST_F(UpdateCheck, ServerThatStopsSendingStalls) {
    // The second field keeps the connection open after the last byte, so the 300 ms stall limit
    // has to end the wait; the half body is not returned.
    server.answer("/f", UpdateReply{"HTTP/1.0 200 OK\r\n\r\nhalf", true});
    const auto got = get("/f", 100, std::chrono::milliseconds(300));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().full_text(), "download stalled");
}

TEST_F(UpdateCheck, ReportsProgressOfTheBody) {
    server.answer("/f", http_reply(200, std::string(200'000, 'z')));
    std::uint64_t last_done = 0;
    std::uint64_t last_total = 0;
    UpdateEndpoint e = endpoint();
    const auto got = run_update_task(app::https_get(
        e, "/f", 200'000,
        [&](std::uint64_t done, std::uint64_t total) {
            EXPECT_GE(done, last_done);
            last_done = done;
            last_total = total;
        },
        200'000));
    ASSERT_TRUE(got);
    EXPECT_EQ(last_done, 200'000u);
    // The total is the last argument given to https_get, passed on to the callback.
    EXPECT_EQ(last_total, 200'000u);
}

TEST(UpdateServerName, CertificateForAnotherNameIsRefused) {
    UpdateServerDouble other("other.test");
    other.answer("/f", http_reply(200, "x"));
    UpdateEndpoint e;
    e.host = "localhost";
    e.port = other.port();
    e.ca_bundle_pem = other.ca_pem();
    const auto got = run_update_task(app::https_get(e, "/f", 10, nullptr, 0));
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().full_text().find("TLS handshake failed"), std::string::npos) << got.error().full_text();
    EXPECT_TRUE(other.requests().empty());
}

TEST(UpdateServerName, UntrustedAuthorityIsRefused) {
    UpdateServerDouble server;
    UpdateServerDouble elsewhere;
    server.answer("/f", http_reply(200, "x"));
    UpdateEndpoint e;
    e.host = "localhost";
    e.port = server.port();
    // The CA comes from a second double with an authority of its own, so the server's certificate
    // cannot be traced to it.
    e.ca_bundle_pem = elsewhere.ca_pem();
    EXPECT_FALSE(run_update_task(app::https_get(e, "/f", 10, nullptr, 0)));
    EXPECT_TRUE(server.requests().empty());
}

class UpdateLoop : public TempHomeFixture {};

TEST_F(UpdateLoop, StoresEachResultAndFollowsTheSetting) {
    UpdateServerDouble server;
    TestReleaseKey key;
    const std::string manifest = manifest_with("0.16.0");
    server.answer("/downloads/quorvane/manifest.json", http_reply(200, manifest));
    UpdateEndpoint e;
    e.host = "localhost";
    e.port = server.port();
    e.ca_bundle_pem = server.ca_pem();
    e.public_key_base64 = key.public_base64();

    auto state = std::make_shared<app::UpdateState>();
    std::atomic<int> repaints = 0;
    boost::asio::io_context io(1);
    // Times of 1 and 20 milliseconds let many checks happen while the test runs.
    boost::asio::co_spawn(io,
                          app::update_check_loop(state, e, app::UpdateTimes{std::chrono::milliseconds(1),
                                                                           std::chrono::milliseconds(20)},
                                                 [&] { ++repaints; }, app::update_check_enabled),
                          boost::asio::detached);
    std::thread runner([&] { io.run(); });
    // Polls until done() holds or 60 seconds pass, then asks once more, so the answer is the state
    // at return. The long limit costs time only on failure.
    const auto wait_for = [&](auto done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return done();
    };
    const auto available = [&] {
        std::lock_guard lock(state->mutex);
        return state->available;
    };
    EXPECT_TRUE(wait_for([&] { return available().has_value(); }));
    EXPECT_GE(repaints.load(), 1);

    // A failed check leaves the result; a check that finds nothing newer clears it.
    server.answer("/downloads/quorvane/manifest.json", http_reply(500));
    // Counted after the switch to 500; waiting for two further requests shows that the loop goes
    // on asking a failing server.
    const std::size_t seen = server.requests().size();
    EXPECT_TRUE(wait_for([&] { return server.requests().size() > seen + 1; }));
    EXPECT_TRUE(available().has_value());
    server.answer("/downloads/quorvane/manifest.json", http_reply(200, manifest_with("0.15.1")));
    EXPECT_TRUE(wait_for([&] { return !available().has_value(); }));

    // Turned off: no more requests.
    common::HostSettings settings = common::load_host_settings();
    settings.no_update_check = true;
    ASSERT_TRUE(common::save_host_settings(settings));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::size_t off = server.requests().size();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Two more are allowed, the manifest and signature of one check; a loop still checking every
    // 20 milliseconds could make about 15 checks in this time.
    EXPECT_LE(server.requests().size(), off + 2);

    // Stopping io ends run() even while the loop is pending, so join() cannot hang on it. The join
    // has to come before the locals that the loop's callback refers to are gone.
    io.stop();
    runner.join();
}

TEST(UpdateLoopUnconfigured, ReturnsAtOnceWithoutHostOrKey) {
    for (const auto& [host, key] : {std::pair{"", "AAAA"}, std::pair{"localhost", ""}}) {
        UpdateEndpoint e;
        e.host = host;
        e.public_key_base64 = key;
        auto state = std::make_shared<app::UpdateState>();
        // The loop has to end by itself, or run_update_task would not come back. The setting
        // callback says true, so the empty host or key is the cause.
        run_update_task(app::update_check_loop(state, e, app::UpdateTimes{}, nullptr, [] { return true; }));
        EXPECT_FALSE(state->available);
        EXPECT_FALSE(run_update_task(app::fetch_update_manifest(e)));
    }
}

}  // namespace
}  // namespace qv::testing
