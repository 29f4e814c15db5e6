// The real quorvane_host program, started with a private HOME (relay off), free ports on 127.0.0.1, the
// test picture, the test tone and dry-run input, and driven by a scripted desktop-app viewer.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstring>
#include <map>
#include <set>
#include <sstream>

#include "app/net/video_decode.hpp"
#include "tests/support/blackbox_support.hpp"
#include "tests/support/no_relay.hpp"
#include "tests/support/ogg_opus.hpp"
#include "tests/support/pulse_server.hpp"

namespace qv::testing {
namespace {

// Runs the host as a separate process and judges it from outside: by its output, its exit code,
// the files in its home directory and what a scripted viewer receives. Tests set variables in a
// HostEnv, start the process through start or start_listening, wait for a line of output and only
// then take the step that depends on it. The home directory and both ports are fixed for a test,
// so a second start finds what the first one saved. A later fixture builds on this one and begins
// with a viewer already admitted.
class HostBlackBox : public ::testing::Test {
protected:
    void SetUp() override { write_no_relay_config(home_.path()); }

    std::filesystem::path config_dir() const { return home_.path() / ".config/quorvane"; }
    // Needs the configuration directory to exist already, since the stream does not create it.
    // Binary mode keeps the bytes exactly as given.
    void write_config(const std::string& name, const std::string& text) const {
        std::ofstream(config_dir() / name, std::ios::binary) << text;
    }

    // May be called several times in one test. The ports stay the same, so a host that is
    // listening has to end before the next one can.
    std::unique_ptr<HostProcess> start(HostProcess::Options options = {}) {
        return std::make_unique<HostProcess>(home_.path(), native_port_, web_port_, std::move(options));
    }

    // A host with a known password, up and listening.
    std::unique_ptr<HostProcess> start_listening(HostEnv env = {}, bool stdin_pipe = false) {
        // Looks for the name alone, so whatever the caller put there for the password is left as
        // it is.
        if (std::none_of(env.vars.begin(), env.vars.end(), [](auto& v) { return v.first == "QUORVANE_PASS"; })) {
            env.set("QUORVANE_PASS", kPassword);
        }
        auto host = start({{}, std::move(env), stdin_pipe});
        // EXPECT and not ASSERT, because a fatal assertion can be used only in a function that
        // returns void. The caller gets the process even when the banner did not come.
        EXPECT_TRUE(host->wait_for_banner()) << host->output() << host->error_output();
        return host;
    }

    static constexpr const char* kPassword = "correct horse battery";

    TempDir home_;
    std::uint16_t native_port_ = free_port();
    std::uint16_t web_port_ = free_port();
};

// ---- Command line

TEST_F(HostBlackBox, HelpPrintsTheUsageTextAndWinsOverEveryOtherOption) {
    const std::string usage =
        "quorvane_host [--new-password] [--forget-devices]\n"
        "  --new-password    renew the saved password (the old one stops working)\n"
        "  --forget-devices  forget all trusted devices (they will need approval again)\n"
        "\n"
        "Prefer the desktop app (Quorvane) unless you need a terminal.\n";
    // The help option comes last in the two pairs, so a host that acted on its options from left
    // to right would have removed the list before reaching it.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--help"}, {"-h"}, {"--forget-devices", "-h"}, {"--new-password", "--help"}}) {
        write_config("trusted_devices.json", "[]");
        auto host = start({args, {}, false});
        EXPECT_EQ(host->wait_exit(), 0);
        EXPECT_EQ(host->output(), usage);
        EXPECT_TRUE(std::filesystem::exists(config_dir() / "trusted_devices.json")) << "nothing removed";
    }
}

TEST_F(HostBlackBox, ForgetDevicesCountsAndRemovesTheListAndDoesNotStartTheHost) {
    {
        // With no list on disk the command still succeeds and reports 0.
        auto host = start({{"--forget-devices"}, {}, false});
        EXPECT_EQ(host->wait_exit(), 0);
        EXPECT_EQ(host->output(), "0 trusted device(s) removed; they will need approval again.\n");
    }
    // Three files are put in place so that the checks below can tell the one that must go from the
    // two that must stay.
    write_config("password", "kept-password\n");
    write_config("blocked_devices.json", "[]");
    write_config("trusted_devices.json", "[]");
    auto host = start({{"--new-password", "--forget-devices"}, {}, false});
    EXPECT_EQ(host->wait_exit(), 0);
    EXPECT_EQ(host->output(), "0 trusted device(s) removed; they will need approval again.\n");
    // The count was 0 because the list is empty, yet the file itself is removed.
    EXPECT_FALSE(std::filesystem::exists(config_dir() / "trusted_devices.json"));
    EXPECT_TRUE(std::filesystem::exists(config_dir() / "blocked_devices.json"));
    EXPECT_EQ(read_file(config_dir() / "password"), "kept-password\n") << "the password is not renewed";
    // A host that starts up makes host_id, as the next test shows, so its absence tells that the
    // command ended before that point.
    EXPECT_FALSE(std::filesystem::exists(config_dir() / "host_id")) << "the host did not start";
}

TEST_F(HostBlackBox, UnknownArgumentsAreIgnoredAndTheHostStarts) {
    // "--HELP" is not taken for the help option, as the comparison minds the case, and the
    // repeated option does no harm. Reaching the banner shows that none of the arguments ended the
    // program.
    auto host = start({{"--HELP", "--new-password", "--new-password", "extra"}, {}, false});
    EXPECT_TRUE(host->wait_for_banner()) << host->output();
    EXPECT_TRUE(std::filesystem::exists(config_dir() / "host_id"));
}

// ---- Banner

std::vector<std::string> lines_of(const std::string& text) {
    // Keeps empty lines, which banner_of relies on for its first and last entry. A last line
    // without a newline is kept too.
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The banner block: from the empty line before the top rule to the empty line after the video line.
std::vector<std::string> banner_of(const std::string& output) {
    auto lines = lines_of(output);
    auto top = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("  \u250c"); });
    auto video =
        std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("  Video: "); });
    // Each condition guards the range returned below: a line must exist before the top rule, the
    // video line must not come before that rule, and one more line must follow it. Otherwise the
    // result is empty, and the size checks of the callers fail before they index into it.
    if (top == lines.end() || top == lines.begin() || video == lines.end() || video < top || lines.end() - video < 2) {
        return {};
    }
    return std::vector<std::string>(top - 1, video + 2);
}

TEST_F(HostBlackBox, BannerWithPasswordFromTheEnvironment) {
    HostEnv env;
    env.set("QUORVANE_PASS", kPassword);
    auto host = start_listening(env);
    const std::string id = read_file(config_dir() / "host_id");
    // Fatal, because the ID is cut into three groups of three below, 123456789 becoming 123 456
    // 789, and substr throws when its start lies beyond the end of the text.
    ASSERT_EQ(id.size(), 9u);
    std::string rule;
    for (int i = 0; i < 56; ++i) rule += "\u2500";
    const std::vector<std::string> expected{
        "",
        "  \u250c" + rule + "\u2510",
        "    Quorvane  \u00b7  " +
            [] {
                char name[256] = {};
                // The last byte of the zeroed buffer is never offered for writing, so the name is
                // terminated even if it had to be cut.
                gethostname(name, sizeof name - 1);
                return std::string(name);
            }(),
        "  \u251c" + rule + "\u2524",
        "    Computer ID : " + id.substr(0, 3) + " " + id.substr(3, 3) + " " + id.substr(6, 3),
        "    Password    : (from QUORVANE_PASS)",
        "    From anywhere: off (no relay server configured)",
        "    Local network: off (enable in the app settings or with QV_LAN=1)",
        "  \u2514" + rule + "\u2518",
        "  New devices need approval here: A = allow once, T = trust, M = my own device, N = deny, B = block.",
        "  Video: balanced (30 fps, up to 1920 px, 8000 kbit/s)",
        "",
    };
    // Compares the block as a whole, so an added, missing or reordered line fails as well as a
    // changed one.
    EXPECT_EQ(banner_of(host->output()), expected) << host->output();
    EXPECT_EQ(host->output().find(kPassword), std::string::npos) << "the password itself is never printed";
}

TEST_F(HostBlackBox, BannerWithGeneratedPasswordAutoAcceptAndPreset) {
    HostEnv env;
    env.set("QUORVANE_PASS", std::nullopt);
    env.set("QUORVANE_AUTO_ACCEPT", "1");
    env.set("QV_QUALITY", "fast");
    auto host = start({{}, env, false});
    ASSERT_TRUE(host->wait_for_banner()) << host->output();
    const auto banner = banner_of(host->output());
    // Two lines more than with a password from the environment, which gives 12: the policy line
    // and the hint on how to keep the password. The video line therefore moves from index 10 to
    // 12.
    ASSERT_EQ(banner.size(), 14u) << host->output();
    // The file may end in a line break that the banner line does not contain, so trailing breaks
    // are stripped before the comparison.
    std::string saved = read_file(config_dir() / "password");
    while (!saved.empty() && (saved.back() == '\n' || saved.back() == '\r')) saved.pop_back();
    ASSERT_FALSE(saved.empty());
    EXPECT_EQ(banner[5], "    Password    : " + saved) << "the generated password is shown in the clear";
    EXPECT_EQ(banner[9], "  Approval is OFF (QUORVANE_AUTO_ACCEPT=1): anyone with the password can connect.");
    EXPECT_EQ(banner[10], "  The password changes at every start.");
    EXPECT_TRUE(banner[12].starts_with("  Video: fast (")) << banner[12];
}

// What the banner says the password does is what the next start does with it.
TEST_F(HostBlackBox, BannerSaysWhatThePasswordPolicyDoesAndTheNextStartDoesIt) {
    const std::string keep = "  To keep it, set \"password_change\": \"never\" in " +
                             (config_dir() / "settings.json").string() + " (or choose one with QUORVANE_PASS).";
    // One combination of settings file and variable, the policy lines the banner must print for
    // it, and whether two starts in a row must show the same password.
    struct Case {
        const char* settings;  // settings.json; none: no file
        const char* ephemeral;
        std::vector<std::string> lines;
        bool kept;
    };
    // The missing file and "start" must behave alike, and fixed_password must act like "never". In
    // the last case the variable overrides a file that asks for the password to be kept.
    const std::vector<Case> cases{
        {nullptr, nullptr, {"  The password changes at every start.", keep}, false},
        {R"({"password_change": "start"})", nullptr, {"  The password changes at every start.", keep}, false},
        {R"({"password_change": "session"})",
         nullptr,
         {"  The password changes at every start and after each session that used it.", keep},
         false},
        {R"({"password_change": "never"})",
         nullptr,
         {"  The password is kept across restarts; renew it with: quorvane_host --new-password"},
         true},
        {R"({"fixed_password": true})",
         nullptr,
         {"  The password is kept across restarts; renew it with: quorvane_host --new-password"},
         true},
        {R"({"password_change": "never"})",
         "1",
         {"  The password changes at every start and is never saved (QV_EPHEMERAL_PASSWORD=1)."},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.settings ? c.settings : "no settings.json") + (c.ephemeral ? " ephemeral" : ""));
        // Cases share one home directory, so the files of the previous case are removed first; a
        // password left over from it could decide the outcome. Removing a file that is not there
        // is no error.
        std::filesystem::remove(config_dir() / "settings.json");
        std::filesystem::remove(config_dir() / "password");
        if (c.settings) write_config("settings.json", c.settings);
        HostEnv env;
        env.set("QUORVANE_PASS", std::nullopt);
        env.set("QV_EPHEMERAL_PASSWORD", c.ephemeral ? std::optional<std::string>(c.ephemeral) : std::nullopt);
        std::vector<std::string> passwords;
        // The first run may create and save a password; the second shows whether it is used again.
        for (int run = 0; run < 2; ++run) {
            auto host = start({{}, env, false});
            ASSERT_TRUE(host->wait_for_banner()) << host->output();
            const auto banner = banner_of(host->output());
            // At least 12 lines make the range below valid: with exactly 12 it is empty, and with
            // 14 it holds the lines at index 10 and 11.
            ASSERT_GE(banner.size(), 12u) << host->output();
            // Between the approval line and the video line.
            EXPECT_EQ(std::vector<std::string>(banner.begin() + 10, banner.end() - 2), c.lines) << host->output();
            // The whole password line is kept, which is enough to compare the two runs.
            passwords.push_back(banner[5]);
            // Ended before the next run, which needs the same ports.
            host->stop();
        }
        EXPECT_EQ(passwords[0] == passwords[1], c.kept) << passwords[0] << " then " << passwords[1];
    }
}

// ---- Listening

TEST_F(HostBlackBox, PortHeldByAnotherListenerEndsTheHostWithTheBindError) {
    asio::io_context io;
    // Constructing the acceptor opens, binds and listens, which is enough to occupy the port; io
    // never has to run.
    tcp::acceptor holder(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), native_port_));
    auto host = start();
    EXPECT_EQ(host->wait_exit(), 1);
    const std::string port = std::to_string(native_port_);
    EXPECT_EQ(host->error_output(), "Error: cannot listen on 127.0.0.1:" + port +
                                        " (is Quorvane already running? set QV_NATIVE_PORT to use another port)\n"
                                        "\n"
                                        "Caused by:\n"
                                        "    Address already in use\n");
    EXPECT_EQ(host->output().find("  Video: "), std::string::npos) << "no banner";
    // Together with the missing banner this fixes the order of the start: the port is bound before
    // an ID is made or anything is announced.
    EXPECT_FALSE(std::filesystem::exists(config_dir() / "host_id")) << "no computer ID made";
}

// The address becomes ":" and the port, with no host to resolve. The wording of the cause comes
// from the system's resolver, so just the frame around it is compared.
TEST_F(HostBlackBox, EmptyBindHostFailsAtOnceWithTheResolverError) {
    HostEnv env;
    env.set("QV_NATIVE_BIND", "");
    auto host = start({{}, env, false});
    EXPECT_EQ(host->wait_exit(), 1);
    EXPECT_TRUE(host->error_output().starts_with("Error: cannot listen on :" + std::to_string(native_port_) +
                                                 " (is Quorvane already running?"))
        << host->error_output();
    EXPECT_NE(host->error_output().find("\n\nCaused by:\n    "), std::string::npos) << host->error_output();
}

TEST_F(HostBlackBox, HostRestartedAtOnceBindsAgainAfterServingAViewer) {
    {
        auto host = start_listening();
        ScriptedViewer viewer(native_port_);
        ASSERT_TRUE(viewer.read_frame());  // the host's hello: the connection is live on the host's side
        host->stop();                      // the host's end closes first and lingers in TIME_WAIT
    }
    // The port still has a connection in TIME_WAIT from the first run. On Linux a bind to it
    // succeeds only with address reuse set, so this start fails if the listener does not set it.
    auto host = start_listening();
    EXPECT_TRUE(host->wait_for_banner());
    EXPECT_TRUE(ScriptedViewer(native_port_).read_frame());
}

// ---- Session limit and sign-in

TEST_F(HostBlackBox, ConnectionsBeyondTheLimitAreClosedAtOnce) {
    HostEnv env;
    // The leading plus is part of the accepted number format and gives a limit of 1.
    env.set("QV_MAX_NATIVE_SESSIONS", "+1");
    auto host = start_listening(env);
    auto first = std::make_unique<ScriptedViewer>(native_port_);
    // Reading the hello proves that the first connection has its place before the second one is
    // made; without it the two could be served in either order.
    ASSERT_TRUE(first->read_frame());
    {
        ScriptedViewer second(native_port_);
        EXPECT_FALSE(second.read_frame()) << "closed without a hello";
        EXPECT_TRUE(host->wait_for("native session limit reached; rejected 127.0.0.1:"));
    }
    first.reset();  // the first session ends with its connection
    EXPECT_TRUE(host->wait_for("native client 127.0.0.1:", 1));
    EXPECT_TRUE(wait_until(
        [&] {
            // Each attempt makes a new connection, since one that was turned away is closed and
            // cannot be used again.
            ScriptedViewer next(native_port_);
            return static_cast<bool>(next.read_frame());
        },
        std::chrono::seconds(30)));
    EXPECT_EQ(host->count("native session limit reached"), 1u);
}

TEST_F(HostBlackBox, WrongPasswordsAreRefusedThenTheSourceIsLockedOut) {
    auto host = start_listening();
    for (int i = 1; i <= 5; ++i) {
        ScriptedViewer viewer(native_port_);
        auto r = viewer.handshake("not the password");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().full_text(), "wrong password");
        // Waits for failure number i in the output before going on, so the host has dealt with
        // each attempt before the next one arrives.
        EXPECT_TRUE(host->wait_for(": authentication failed", static_cast<std::size_t>(i)));
    }
    EXPECT_NE(host->output().find("native client 127.0.0.1:"), std::string::npos);
    ScriptedViewer locked(native_port_);
    auto r = locked.handshake(kPassword);
    ASSERT_FALSE(r) << "even the right password is refused while locked";
    // The remaining time depends on how fast the test runs, so only the text around the number is
    // checked.
    EXPECT_TRUE(r.error().full_text().starts_with("too many wrong attempts; try again in ")) << r.error().full_text();
    EXPECT_TRUE(r.error().full_text().ends_with(" s")) << r.error().full_text();
}

TEST_F(HostBlackBox, MalformedReplyAndOtherProtocolVersionEndTheSession) {
    auto host = start_listening();
    {
        ScriptedViewer viewer(native_port_);
        ASSERT_TRUE(viewer.read_frame());
        // A frame that is complete but holds 20 equal bytes where the handshake reply belongs: the
        // framing is accepted and the content is not.
        ASSERT_TRUE(viewer.write_frame(common::Bytes(20, 7)));
        EXPECT_TRUE(viewer.closed_by_host());
        EXPECT_TRUE(host->wait_for(": malformed handshake reply"));
    }
    // One version below and one above the host's own 6, so an older and a newer app are both
    // refused.
    for (std::uint32_t version : {5u, 7u}) {
        ScriptedViewer viewer(native_port_);
        ASSERT_TRUE(viewer.handshake(kPassword));
        // The version goes out with the login, after a handshake that succeeded, which is why the
        // viewer gets a readable reason and not just a closed connection.
        ASSERT_TRUE(viewer.login(R"({"t":"auth"})", version));
        auto reply = viewer.receive();
        ASSERT_TRUE(reply) << reply.error().full_text();
        const auto* rejected = std::get_if<common::wire::Rejected>(&*reply);
        ASSERT_NE(rejected, nullptr);
        EXPECT_EQ(rejected->reason,
                  "version mismatch (computer 6, app " + std::to_string(version) + "): update Quorvane on both");
    }
    EXPECT_TRUE(host->wait_for(": protocol version mismatch", 2));
}

}  // namespace
}  // namespace qv::testing

namespace qv::testing {
namespace {

// ---- Approval and the running session

const std::string kAuth = R"({"t":"auth","name":"Tester"})";

// Gives null both when receiving failed and when the message is of another type, so one check
// covers both. The pointer leads into the argument: for a temporary it is valid only until the end
// of the full expression, so calls on viewer.receive() directly may compare it with null but not
// keep it.
template <class T>
const T* message_as(const common::Expected<common::WireMsg>& m) {
    return m ? std::get_if<T>(&*m) : nullptr;
}

// Reads until a message of type T arrives (other messages are skipped); none when the connection ends.
template <class T>
std::optional<T> receive_until(ScriptedViewer& viewer, std::vector<common::WireMsg>* skipped = nullptr) {
    for (;;) {
        auto m = viewer.receive();
        if (!m) return std::nullopt;
        if (auto* t = std::get_if<T>(&*m)) return *t;
        // Messages passed over are gone for the caller unless it hands in a list, which then holds
        // them in order of arrival.
        if (skipped) skipped->push_back(std::move(*m));
    }
}

// Drops whatever comes before the wanted control message, so a caller must ask for types in the
// order in which the host sends them. Text that cannot be parsed gives a value that is not an
// object, because exceptions are turned off, and it is skipped like another type.
std::optional<nlohmann::json> receive_control(ScriptedViewer& viewer, const std::string& type) {
    for (;;) {
        auto json = receive_until<common::wire::Json>(viewer);
        if (!json) return std::nullopt;
        auto value = nlohmann::json::parse(json->text, nullptr, false);
        if (value.is_object() && value.value("t", "") == type) return value;
    }
}

TEST_F(HostBlackBox, ApprovalAnsweredAtTheConsoleAdmitsTheViewer) {
    // The second argument gives the process a pipe as standard input, which the answers typed
    // further down need.
    auto host = start_listening({}, true);
    ScriptedViewer viewer(native_port_);
    ASSERT_TRUE(viewer.handshake(kPassword));
    ASSERT_TRUE(viewer.login(kAuth));
    auto waiting = viewer.receive();
    ASSERT_NE(message_as<common::wire::Waiting>(waiting), nullptr);
    // The answer may be given only once the question is on the screen; the Waiting message alone
    // does not show that the console has reached it.
    ASSERT_TRUE(host->wait_for("*** Connection request: Tester")) << host->output();
    host->answer("a");
    auto accepted = viewer.receive();
    ASSERT_NE(message_as<common::wire::Accepted>(accepted), nullptr);
    auto welcome = viewer.receive();
    ASSERT_NE(message_as<common::wire::Json>(welcome), nullptr);
    auto value = nlohmann::json::parse(std::get<common::wire::Json>(*welcome).text);
    EXPECT_EQ(value["t"], "welcome");
    EXPECT_TRUE(host->wait_for("Tester: session started"));
    viewer.socket().close();
    EXPECT_TRUE(host->wait_for("Tester: session closed"));
}

TEST_F(HostBlackBox, DenialAtTheConsoleRejectsTheViewer) {
    auto host = start_listening({}, true);
    ScriptedViewer viewer(native_port_);
    ASSERT_TRUE(viewer.handshake(kPassword));
    ASSERT_TRUE(viewer.login(kAuth));
    ASSERT_NE(message_as<common::wire::Waiting>(viewer.receive()), nullptr);
    ASSERT_TRUE(host->wait_for("*** Connection request: Tester"));
    host->answer("n");
    auto rejected = viewer.receive();
    ASSERT_NE(message_as<common::wire::Rejected>(rejected), nullptr);
    // The viewer is told the outcome in general words, while the console names the operator's
    // denial.
    EXPECT_EQ(std::get<common::wire::Rejected>(*rejected).reason, "the remote computer denied the connection");
    EXPECT_TRUE(host->wait_for(": denied by operator"));
    EXPECT_EQ(host->count("session started"), 0u);
}

// How the connection question and its status line name a viewer of `name`.
std::string console_who(const std::string& name) {
    // Has to match the host's output to the letter, as it is used to search it. The bracket right
    // after the name also keeps "Closing" from matching a line about "ClosingNext".
    return name + " (Quorvane app \u00b7 local network \u00b7 127.0.0.1)";
}

// Signs a viewer of `name` in, with an install id of its own (so that it can be blocked), up to its question.
void log_in_and_wait(ScriptedViewer& viewer, HostProcess& host, const std::string& name, const char* password) {
    // A failed ASSERT leaves just this helper, so callers wrap the call in ASSERT_NO_FATAL_FAILURE
    // to stop as well.
    ASSERT_TRUE(viewer.handshake(password));
    // The name in front makes the install id differ from viewer to viewer. Both are put into the
    // JSON text without escaping, so a name must not contain quotes or backslashes.
    const std::string vid = name + std::string(16, '0');
    ASSERT_TRUE(viewer.login(R"({"t":"auth","name":")" + name + R"(","vid":")" + vid + R"("})"));
    ASSERT_NE(message_as<common::wire::Waiting>(viewer.receive()), nullptr);
    ASSERT_TRUE(host.wait_for("*** Connection request: " + console_who(name))) << host.output();
}

// Every key the banner names is one the connection question takes, with the meaning the banner gives it.
TEST_F(HostBlackBox, TheBannersApprovalKeysAreTheQuestionsKeys) {
    // One host serves the whole loop, so the answers trust and block are stored while later
    // viewers sign in; their own names and ids keep them from being affected.
    auto host = start_listening({}, true);
    const auto banner = banner_of(host->output());
    ASSERT_GE(banner.size(), 10u) << host->output();
    const std::string prefix = "  New devices need approval here: ";
    ASSERT_TRUE(banner[9].starts_with(prefix) && banner[9].ends_with(".")) << banner[9];
    // Maps the banner's wording to the outcome the console reports. A meaning that is reworded or
    // added in the banner fails until this table has it too.
    const std::map<std::string, std::string> outcome_of{{"allow once", "allowed"},
                                                        {"trust", "allowed and trusted (no password next time)"},
                                                        {"my own device", "allowed as your own device"},
                                                        {"deny", "denied"},
                                                        {"block", "denied and blocked"}};
    std::set<std::string> meanings;
    // Cuts off the prefix and the final full stop, hence the extra 1, and leaves the items
    // separated by commas.
    std::istringstream keys(banner[9].substr(prefix.size(), banner[9].size() - prefix.size() - 1));
    for (std::string item; std::getline(keys, item, ',');) {
        if (item.starts_with(" ")) item.erase(0, 1);
        const auto eq = item.find(" = ");
        ASSERT_NE(eq, std::string::npos) << item;
        // From "A = allow once" this takes the key "A" and, three characters past the start of " =
        // ", the meaning "allow once".
        const std::string key = item.substr(0, eq);
        const std::string meaning = item.substr(eq + 3);
        SCOPED_TRACE(item);
        ASSERT_TRUE(outcome_of.contains(meaning)) << "the question has no answer that means " << meaning;
        meanings.insert(meaning);
        const std::string name = "Keys" + key;
        ScriptedViewer viewer(native_port_);
        ASSERT_NO_FATAL_FAILURE(log_in_and_wait(viewer, *host, name, kPassword));
        host->answer(key);
        // The line break after the outcome matters: without it "allowed" would also match "allowed
        // and trusted".
        EXPECT_TRUE(host->wait_for(console_who(name) + ": " + outcome_of.at(meaning) + "\n")) << host->output();
    }
    // The loop shows that each key offered works; comparing the number of distinct meanings shows
    // that none of the five is left out.
    EXPECT_EQ(meanings.size(), outcome_of.size()) << "the banner names every answer";
}

// A question whose session has ended is withdrawn at once: the next viewer's question is shown without
// waiting for the old one's time to run out, and the operator's answer reaches the question shown.
TEST_F(HostBlackBox, QuestionOfAnEndedSessionIsWithdrawnAndTheAnswerReachesTheQuestionShown) {
    auto host = start_listening({}, true);
    {
        ScriptedViewer first(native_port_);
        ASSERT_NO_FATAL_FAILURE(log_in_and_wait(first, *host, "First", kPassword));
        host->answer("t");  // a trusted viewer is asked about the folders
        ASSERT_NE(message_as<common::wire::Accepted>(first.receive()), nullptr);
        ASSERT_TRUE(receive_control(first, "welcome"));
        // Asking for a folder listing makes the host put a second question to the operator. It is
        // left unanswered, and the viewer goes away at the end of the block.
        ASSERT_TRUE(first.send(common::WireMsg{common::wire::Json{R"({"t":"ls","path":""})"}}));
        ASSERT_TRUE(host->wait_for("*** First wants to use the folders")) << host->output();
    }
    EXPECT_TRUE(host->wait_for("*** withdrawn: the viewer has left\n")) << host->output();
    ScriptedViewer second(native_port_);
    ASSERT_NO_FATAL_FAILURE(log_in_and_wait(second, *host, "Second", kPassword));
    // Rules out that the second question appeared merely because the first one had run out of
    // time.
    EXPECT_EQ(host->count("*** timed out"), 0u) << "the withdrawn question did not hold the next one";
    host->answer("a");
    EXPECT_NE(message_as<common::wire::Accepted>(second.receive()), nullptr);
    EXPECT_TRUE(host->wait_for(console_who("Second") + ": allowed\n")) << host->output();
    // The "a" was typed after the withdrawal. Had the old question still been taking input, it
    // would have used up the answer and reported what First may do.
    EXPECT_EQ(host->count("First may use"), 0u) << "no answer went to the withdrawn question";
}

// A viewer that hangs up while its connection question is shown has the question withdrawn at once, whether
// it closes its connection or resets it; the next viewer's question is shown and the answer admits that viewer.
TEST_F(HostBlackBox, ConnectionQuestionOfAViewerThatHungUpIsWithdrawnAndTheAnswerReachesTheNext) {
    auto host = start_listening({}, true);
    struct Case {
        const char* name;
        bool reset;
    };
    for (const Case& c : {Case{"Closing", false}, Case{"Resetting", true}}) {
        SCOPED_TRACE(c.name);
        // Both cases run against one host whose output keeps growing, so the count before this
        // case is taken and one more is waited for.
        const std::size_t withdrawn = host->count("*** withdrawn: the viewer has left\n");
        {
            ScriptedViewer first(native_port_);
            ASSERT_NO_FATAL_FAILURE(log_in_and_wait(first, *host, c.name, kPassword));
            // Lingering with a time of 0 makes close send a reset in place of the orderly end of
            // the stream, so the host sees an error where the other case shows it an end of file.
            if (c.reset) first.socket().set_option(asio::socket_base::linger(true, 0));
            first.socket().close();
        }
        EXPECT_TRUE(host->wait_for("*** withdrawn: the viewer has left\n", withdrawn + 1)) << host->output();
        EXPECT_TRUE(host->wait_for(console_who(c.name) + ": question withdrawn (the viewer has left)\n"))
            << host->output();
        // A different name, and with it a different id, so that the lines about the two viewers
        // can be told apart.
        const std::string next = std::string(c.name) + "Next";
        ScriptedViewer second(native_port_);
        ASSERT_NO_FATAL_FAILURE(log_in_and_wait(second, *host, next, kPassword));
        host->answer("a");
        EXPECT_NE(message_as<common::wire::Accepted>(second.receive()), nullptr) << host->output();
        EXPECT_TRUE(host->wait_for(console_who(next) + ": allowed\n")) << host->output();
        EXPECT_EQ(host->count(console_who(c.name) + ": allowed"), 0u) << "no answer went to the withdrawn question";
    }
    EXPECT_EQ(host->count("*** timed out"), 0u) << "a withdrawn question held the next one";
}

// The welcome names the system the host runs on, and offers sound when the host can capture it now.
TEST_F(HostBlackBox, WelcomeNamesThisSystemAndWhetherSoundCanBeCaptured) {
    // Sound is expected when either source exists: the built-in tone needs no sound server, and a
    // server with an output needs no tone.
    struct Case {
        const char* what;
        bool tone;
        bool sound_server;
        bool audio;
    };
    for (const Case& c : {Case{"test tone", true, false, true}, Case{"no sound server", false, false, false},
                          Case{"a sound server with an output", false, true, true}}) {
        SCOPED_TRACE(c.what);
        // Declared before the host, so it is destroyed after it and the server stays reachable
        // while the host runs.
        std::optional<PulseServer> pulse;
        if (c.sound_server) pulse.emplace();
        HostEnv env;
        env.set("QUORVANE_AUTO_ACCEPT", "1");
        env.set("QV_TEST_TONE", c.tone ? std::optional<std::string>("1") : std::nullopt);
        // Without a server of its own the case points to a socket path that does not exist;
        // otherwise the sound server of the machine running the test could be found and change the
        // result.
        env.set("PULSE_SERVER", pulse ? pulse->server() : "unix:" + (home_.path() / "no-sound-server").string());
        auto host = start_listening(env);
        ScriptedViewer viewer(native_port_);
        ASSERT_TRUE(viewer.handshake(kPassword));
        ASSERT_TRUE(viewer.login(kAuth));
        auto welcome = receive_control(viewer, "welcome");
        ASSERT_TRUE(welcome) << host->output();
        EXPECT_EQ((*welcome)["os"], "linux");
        EXPECT_EQ((*welcome)["audio"], c.audio) << welcome->dump();
        // The ports are shared by the cases, so this host has to be gone before the next one
        // starts.
        host->stop();
    }
}

// An admitted viewer under automatic acceptance, with its first messages read.
class AdmittedViewer : public HostBlackBox {
protected:
    // Stops at the first failed step, which ends this function but not the test, so it is called
    // inside ASSERT_NO_FATAL_FAILURE. A caller's variables are kept and automatic acceptance is
    // added to them, so no console input is needed.
    void admit(HostEnv env = {}) {
        env.set("QUORVANE_AUTO_ACCEPT", "1");
        host_ = start_listening(env);
        viewer_ = std::make_unique<ScriptedViewer>(native_port_);
        ASSERT_TRUE(viewer_->handshake(kPassword));
        ASSERT_TRUE(viewer_->login(kAuth));
        // Taken right after the login because nothing below sends again; the test of the silent
        // viewer measures from here.
        last_sent_ = std::chrono::steady_clock::now();
        auto first = viewer_->receive();
        ASSERT_NE(message_as<common::wire::Accepted>(first), nullptr) << "no Waiting under automatic acceptance";
        ASSERT_TRUE(receive_control(*viewer_, "welcome"));
        ASSERT_TRUE(host_->wait_for("): accepted automatically (QUORVANE_AUTO_ACCEPT=1)")) << host_->output();
    }

    // Declared before viewer_, so when a test ends the viewer's connection goes first and the host
    // process after it.
    std::unique_ptr<HostProcess> host_;
    std::unique_ptr<ScriptedViewer> viewer_;
    std::chrono::steady_clock::time_point last_sent_;  // the viewer's last message so far
};

TEST_F(AdmittedViewer, PicturesArriveAsDecodableH264StartingWithAKeyPicture) {
    ASSERT_NO_FATAL_FAILURE(admit());
    std::vector<common::VideoFrame> frames;
    while (frames.size() < 10) {
        // Skips sound, control and other messages, so the ten entries are pictures in the order in
        // which they came.
        auto frame = receive_until<common::VideoFrame>(*viewer_);
        ASSERT_TRUE(frame);
        ASSERT_TRUE(viewer_->send(common::WireMsg{common::wire::Ack{frame->seq}}));
        frames.push_back(std::move(*frame));
    }
    // Numbers must rise but may leave gaps, so a picture that was left out does not fail the test.
    for (std::size_t i = 1; i < frames.size(); ++i) EXPECT_GT(frames[i].seq, frames[i - 1].seq);
    EXPECT_EQ(frames[0].codec, common::VideoCodec::H264);
    EXPECT_GT(frames[0].width, 0u);
    // An IDR slice (NAL type 5) in the first picture: the viewer starts on a key picture.
    EXPECT_TRUE(app::holds_idr_picture(frames[0].data));

    auto probe = probe_h264_stream(frames, home_.path() / "stream.h264", "stream=codec_name,nb_read_frames");
    // Without the tool the test is reported as skipped, but the checks above have already run and
    // still count.
    if (!probe) GTEST_SKIP() << "ffprobe is not installed";
    EXPECT_EQ(probe->status, 0);
    // The second field is the number of pictures that could be decoded. It equals the ten
    // collected, so none of them depended on a picture that was not received.
    EXPECT_EQ(probe->out, "h264,10\n");
}

TEST_F(AdmittedViewer, SoundArrivesOnceTurnedOnAndDecodesToTheTestTone) {
    ASSERT_NO_FATAL_FAILURE(admit());
    ASSERT_TRUE(viewer_->send(common::WireMsg{common::wire::AudioOn{true}}));
    // At 20 ms each, 25 chunks are half a second of sound.
    constexpr std::size_t kChunks = 25;
    std::vector<common::AudioChunk> chunks;
    while (chunks.size() < kChunks) {
        auto chunk = receive_until<common::AudioChunk>(*viewer_);
        ASSERT_TRUE(chunk);
        chunks.push_back(std::move(*chunk));
    }
    for (std::size_t i = 1; i < chunks.size(); ++i) EXPECT_GT(chunks[i].seq, chunks[i - 1].seq);

    if (find_program("ffmpeg").empty()) GTEST_SKIP() << "ffmpeg is not installed";
    std::vector<common::Bytes> packets;
    for (const auto& c : chunks) packets.push_back(c.data);
    const auto ogg = home_.path() / "sound.opus";
    const auto raw = home_.path() / "sound.f32";
    const auto file = ogg_opus(packets);
    // The temporary stream is closed at the end of this statement, so the file is complete when
    // ffmpeg opens it.
    std::ofstream(ogg, std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
    auto run = run_program({"ffmpeg", "-nostdin", "-v", "error", "-i", ogg.string(), "-f", "f32le", "-ac", "2", "-ar",
                            "48000", raw.string()});
    ASSERT_EQ(run.status, 0) << run.out;
    const std::string bytes = read_file(raw);
    // 25 chunks of 960 samples for two channels at 4 bytes make 192000 bytes. An exact match means
    // that no packet was lost or failed to decode.
    ASSERT_EQ(bytes.size(), kChunks * 960 * 2 * sizeof(float));  // 20 ms of stereo per chunk
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), bytes.size());
    double sum = 0;
    // An index into the interleaved samples: 4 chunks of 960 pairs are 7680 values, which leaves
    // 21 chunks to measure.
    const std::size_t from = 4 * 960 * 2;  // past the encoder's start-up
    for (std::size_t i = from; i < samples.size(); ++i) sum += double(samples[i]) * samples[i];
    // The test tone: a 440 Hz sine of amplitude 0.002.
    EXPECT_NEAR(std::sqrt(sum / double(samples.size() - from)), 0.002 / std::sqrt(2.0), 0.0005);
}

TEST_F(AdmittedViewer, InputIsAppliedAsDryRunLines) {
    ASSERT_NO_FATAL_FAILURE(admit());
    ASSERT_TRUE(viewer_->send(common::WireMsg{common::InputEvent{common::input::Text{"hello"}}}));
    common::input::Key key{common::KeyCode::named(common::NamedKey::Enter), true};
    ASSERT_TRUE(viewer_->send(common::WireMsg{common::InputEvent{key}}));
    // Two events were sent, a text and a key press, and each has to show up as a line of its own.
    EXPECT_TRUE(host_->wait_for("input (dry-run): ", 2)) << host_->output();
}

TEST_F(AdmittedViewer, FileInTheSharedFolderIsFetched) {
    const auto shared = home_.path() / "shared";
    std::filesystem::create_directories(shared);
    std::ofstream(shared / "note.txt", std::ios::binary) << "hello from the host";
    HostEnv env;
    env.set("QUORVANE_DIR", shared.string());
    ASSERT_NO_FATAL_FAILURE(admit(env));
    // The viewer chooses the id, and the host repeats it in each chunk so that a transfer can be
    // recognised.
    nlohmann::json get{{"t", "get"}, {"id", 7}, {"path", (shared / "note.txt").string()}};
    ASSERT_TRUE(viewer_->send(common::WireMsg{common::wire::Json{get.dump()}}));
    std::string content;
    for (;;) {
        // If the connection ends before the last chunk there is no value, and the assertion stops
        // the loop.
        auto chunk = receive_until<common::FileChunk>(*viewer_);
        ASSERT_TRUE(chunk);
        EXPECT_EQ(chunk->transfer_id, 7u);
        EXPECT_EQ(chunk->name, "note.txt");
        // Pieces are joined in order of arrival without looking at their offsets, so chunks sent
        // out of order would show as wrong content.
        content.append(chunk->data.begin(), chunk->data.end());
        if (chunk->last) break;
    }
    EXPECT_EQ(content, "hello from the host");
    EXPECT_TRUE(host_->wait_for("Tester downloaded note.txt")) << host_->output();
}

// A file in two chunks, the first of the largest size a chunk may have.
std::vector<common::FileChunk> file_chunks(std::uint64_t id, const std::string& name, const std::string& content) {
    constexpr std::size_t kChunk = 262144;
    std::vector<common::FileChunk> chunks;
    // Content of 263144 bytes gives offsets 0 and 262144, the second chunk with 1000 bytes. Empty
    // content gives no chunk at all, hence none marked as last.
    for (std::size_t offset = 0; offset < content.size(); offset += kChunk) {
        const std::size_t n = std::min(kChunk, content.size() - offset);
        common::FileChunk c;
        c.transfer_id = id;
        c.name = name;
        c.offset = offset;
        c.total = content.size();
        c.data.assign(content.begin() + static_cast<std::ptrdiff_t>(offset),
                      content.begin() + static_cast<std::ptrdiff_t>(offset + n));
        // True when this chunk reaches the end. A size that is an exact multiple, such as three
        // times 262144, marks the third full chunk and adds no empty one.
        c.last = offset + n == content.size();
        chunks.push_back(std::move(c));
    }
    return chunks;
}

std::string sample_content(std::size_t size) {
    std::string content(size, '\0');
    // The term i * 7 alone would repeat every 26 bytes; i / 1000 shifts the letters by one after
    // each thousand, so misplaced pieces are easier to notice. Index 1000 gives 7001 % 26 = 7, an
    // "h", where the plain pattern would have a "g".
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>('a' + (i * 7 + i / 1000) % 26);
    return content;
}

TEST_F(AdmittedViewer, FileSentByTheViewerIsSavedUnderItsCleanNameInTheSharedFolder) {
    const auto shared = home_.path() / "shared";
    std::filesystem::create_directories(shared);
    const auto elsewhere = home_.path() / "elsewhere";
    std::filesystem::create_directories(elsewhere);
    HostEnv env;
    env.set("QUORVANE_DIR", shared.string());
    ASSERT_NO_FATAL_FAILURE(admit(env));

    // A password viewer may use only the shared folder: its folder choice is ignored.
    nlohmann::json put_dir{{"t", "put_dir"}, {"id", 9}, {"dir", elsewhere.string()}};
    // Sent before the first chunk and with the same id, 9, so that it would apply to this transfer
    // if the host followed it.
    ASSERT_TRUE(viewer_->send(common::WireMsg{common::wire::Json{put_dir.dump()}}));
    // 1000 bytes more than one chunk holds, so the file needs two. The 263144 bytes appear as 256
    // KB in the output, the fraction being cut off.
    const std::string content = sample_content(262144 + 1000);
    for (auto& chunk : file_chunks(9, "../notes/report.txt", content)) {
        ASSERT_TRUE(viewer_->send(common::WireMsg{std::move(chunk)}));
    }
    auto done = receive_control(*viewer_, "file_done");
    ASSERT_TRUE(done);
    // The path is compared in its resolved form, so a symbolic link in the temporary directory
    // makes no difference. Of the name that was sent just the last part, report.txt, is used for
    // the file.
    const std::string saved = (std::filesystem::canonical(shared) / "report.txt").string();
    // The reply carries the name exactly as the viewer sent it, while the path shows where the
    // file really is.
    EXPECT_EQ(*done, (nlohmann::json{{"t", "file_done"}, {"id", 9}, {"name", "../notes/report.txt"}, {"path", saved}}));
    EXPECT_EQ(read_file(saved), content);
    // Shows that the requested folder received nothing, not even a partial file.
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
    EXPECT_TRUE(host_->wait_for("Receiving ../notes/report.txt (256 KB) from Tester")) << host_->output();
    EXPECT_TRUE(host_->wait_for("Received ../notes/report.txt from Tester: " + saved)) << host_->output();

    // The same name again is saved beside the first.
    for (auto& chunk : file_chunks(10, "report.txt", "second")) ASSERT_TRUE(viewer_->send(common::WireMsg{chunk}));
    auto again = receive_control(*viewer_, "file_done");
    ASSERT_TRUE(again);
    // The number goes before the extension, and the first file keeps its name.
    EXPECT_EQ((*again)["path"], (std::filesystem::canonical(shared) / "report (1).txt").string());
}

TEST_F(AdmittedViewer, ViewerLeavingMidTransferLeavesNoPartialFile) {
    const auto shared = home_.path() / "shared";
    std::filesystem::create_directories(shared);
    HostEnv env;
    env.set("QUORVANE_DIR", shared.string());
    ASSERT_NO_FATAL_FAILURE(admit(env));
    auto chunks = file_chunks(4, "big.bin", sample_content(3 * 262144));
    // Sends one of three chunks, so the transfer has begun and cannot be complete.
    ASSERT_TRUE(viewer_->send(common::WireMsg{chunks[0]}));
    // Waits until something has been written to the folder. If the viewer left earlier, the folder
    // could be empty at the end without anything having been deleted.
    ASSERT_TRUE(wait_until([&] { return !std::filesystem::is_empty(shared); }, kPatience));
    viewer_.reset();
    EXPECT_TRUE(host_->wait_for("Tester: big.bin was not complete and was deleted")) << host_->output();
    EXPECT_TRUE(host_->wait_for("Tester: session closed"));
    // Checked after the two lines have appeared, since the deletion happens in the host's process
    // at a time of its own.
    EXPECT_TRUE(std::filesystem::is_empty(shared));
}

// A real 45 s wait: the host's own clock is the thing under test.
TEST_F(AdmittedViewer, SilentViewerIsCutOffAfterFortyFiveSeconds) {
    ASSERT_NO_FATAL_FAILURE(admit());
    // Read what the host sends, never answering: no acknowledgement, no ping.
    for (;;) {
        auto m = viewer_->receive();
        if (!m) break;
        // The loop normally ends when the host closes the connection. The limit stops a host that
        // keeps sending pictures to a silent viewer without ever cutting it off.
        ASSERT_LT(std::chrono::steady_clock::now() - last_sent_, std::chrono::seconds(90));
    }
    const auto silent = std::chrono::steady_clock::now() - last_sent_;
    // A lower bound, so a connection that drops early for another reason does not pass for the
    // time limit.
    EXPECT_GT(silent, std::chrono::seconds(45));
    EXPECT_TRUE(host_->wait_for("Tester: session closed"));
    EXPECT_TRUE(host_->wait_for("closed: no packets for 45 s; connection lost")) << host_->output();
}

TEST_F(AdmittedViewer, ViewerLeavingEndsTheSessionAndFreesItsPermit) {
    HostEnv env;
    // With a single place, the viewer that comes next can be served only if the first one's place
    // was really given back.
    env.set("QV_MAX_NATIVE_SESSIONS", "1");
    ASSERT_NO_FATAL_FAILURE(admit(env));
    viewer_.reset();
    EXPECT_TRUE(host_->wait_for("Tester: session closed"));
    // The permit comes back when the connection's task has ended, just after the closing line.
    EXPECT_TRUE(wait_until(
        [&] {
            ScriptedViewer next(native_port_);
            return static_cast<bool>(next.handshake(kPassword));
        },
        std::chrono::seconds(30)))
        << host_->output();
}

TEST_F(HostBlackBox, OwnDeviceComesBackWithoutAskingAndIsForgottenOnRequest) {
    const std::string auth = R"({"t":"auth","name":"Laptop","vid":"abcdefghijklmnop0123"})";
    std::string token;
    {
        auto host = start_listening({}, true);
        ScriptedViewer viewer(native_port_);
        ASSERT_TRUE(viewer.handshake(kPassword));
        ASSERT_TRUE(viewer.login(auth));
        ASSERT_NE(message_as<common::wire::Waiting>(viewer.receive()), nullptr);
        ASSERT_TRUE(host->wait_for("*** Connection request: Laptop"));
        host->answer("m");
        ASSERT_NE(message_as<common::wire::Accepted>(viewer.receive()), nullptr);
        auto welcome = receive_control(viewer, "welcome");
        ASSERT_TRUE(welcome);
        // Checked first, because turning a JSON value of another type into a string on the next
        // line would throw.
        ASSERT_TRUE((*welcome)["device"].is_string()) << welcome->dump();
        token = (*welcome)["device"];

        // Connects while the first viewer is still open, so the token is valid as soon as it is
        // issued and not just after a restart.
        ScriptedViewer again(native_port_);
        // The token takes the place of the password here and is sent once more inside the login
        // below.
        auto h = again.handshake_device(token);
        ASSERT_TRUE(h) << h.error().full_text();
        ASSERT_TRUE(again.login(R"({"t":"auth","name":"Laptop","device":")" + token + R"("})"));
        ASSERT_NE(message_as<common::wire::Accepted>(again.receive()), nullptr) << "never asked";
        EXPECT_TRUE(host->wait_for("Laptop: session started", 2));
        // Still the one question from the first sign-in, although two sessions have started.
        EXPECT_EQ(host->count("*** Connection request"), 1u);
    }
    {
        // A new process in the same home directory, so the count of 1 must come from what the
        // first host saved. The block ends this host before the list is removed.
        auto host = start_listening();
        EXPECT_TRUE(host->wait_for("  Trusted devices: 1  (forget all: quorvane_host --forget-devices)\n"));
    }
    auto forget = start({{"--forget-devices"}, {}, false});
    EXPECT_EQ(forget->wait_exit(), 0);
    EXPECT_EQ(forget->output(), "1 trusted device(s) removed; they will need approval again.\n");

    auto host = start_listening();
    ScriptedViewer viewer(native_port_);
    // The viewer still holds its token, but the list it was checked against is gone. The refusal
    // asks for the password instead of failing without a reason.
    auto refused = viewer.handshake_device(token);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().full_text(),
              "this device is no longer trusted by the remote computer; enter the password");
}

}  // namespace
}  // namespace qv::testing
