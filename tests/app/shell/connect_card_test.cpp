// The connect card and the connect action with a connect function of the test's own: invite links, the
// password hint and saved credentials, the form's messages, IDs against addresses, the recent list, the
// local-network rows and the app's own announcement, Enter in the form's fields; and the real connection's
// error texts against loopback sockets that refuse or never answer.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "app/gui/app_icon.hpp"
#include "app/pages/connect_card.hpp"
#include "app/shell/app_update.hpp"
#include "app/shell/connect.hpp"
#include "tests/support/component_log.hpp"
#include "tests/support/fake_app_host.hpp"
#include "tests/support/temp_home_fixture.hpp"
#include "tests/support/test_process.hpp"
#include "tests/support/ui_harness.hpp"

namespace qv::testing {
namespace {

const std::string kToken(64, 't');

TEST(InviteLink, FillsTheIdAndPasswordOnlyFromANineDigitId) {
    struct Case {
        const char* text;
        std::optional<std::pair<const char*, const char*>> found;
    };
    const Case cases[] = {
        {"https://relay.example/#pw=x%2Fy%20z&id=987-654-321", std::pair{"987654321", "x/y z"}},
        {"https://relay.example/#id=123456789&pw=a+b", std::pair{"123456789", "a+b"}},
        {"#id=123456789&pw=50%", std::pair{"123456789", "50%"}},
        {"#id=123456789&pw=%zz%4", std::pair{"123456789", "%zz%4"}},
        {"#id=123456789&pw=%ff", std::pair{"123456789", "\xEF\xBF\xBD"}},
        {"#id=123456789", std::pair{"123456789", ""}},
        {"#id=111111111&id=222222222&pw=a&pw=b", std::pair{"222222222", "b"}},
        {"#id=12345678&pw=a", std::nullopt},
        {"#id=1234567890&pw=a", std::nullopt},
        {"#ID=123456789&pw=a", std::nullopt},
        {"#idx=123456789&pw=a", std::nullopt},
        {"123456789", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto invite = app::parse_invite_link(c.text);
        ASSERT_EQ(invite.has_value(), c.found.has_value());
        if (invite) {
            EXPECT_EQ(invite->id, c.found->first);
            EXPECT_EQ(invite->password, c.found->second);
        }
    }
}

TEST(SavedCredentials, TheHintAndTheConnectStepUseTheSameEntry) {
    std::vector<app::RecentEntry> recents(3);
    recents[0].addr = "10.0.0.5:33200";
    recents[0].password = "saved";
    recents[1].addr = "123456789";
    recents[1].password = "saved too";
    recents[1].device = kToken;
    recents[2].addr = "10.0.0.7:33200";
    recents[2].device = std::string(63, 't');  // not usable
    struct Case {
        const char* target;
        const char* typed;
        const char* hint;
        const char* password;
        bool device;
    };
    const Case cases[] = {
        {" 10.0.0.5:33200 ", "", "saved \u2014 leave empty to use it", "saved", false},
        {"10.0.0.5:33200", "  ", "saved \u2014 leave empty to use it", "saved", false},
        {"10.0.0.5:33200", " typed ", "saved \u2014 leave empty to use it", " typed ", false},
        {"10.0.0.5", "", "shown on that computer", "", false},
        {"123-456-789", "", "not needed \u2014 this device is trusted", "", true},
        {"10.0.0.7:33200", "", "shown on that computer", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(app::password_hint(recents, app::credentials_for_target(recents, c.target, "").target), c.hint);
        const app::ConnectChoice choice = app::credentials_for_target(recents, c.target, c.typed);
        EXPECT_EQ(choice.password, c.password);
        EXPECT_EQ(choice.device.has_value(), c.device);
    }
}

class ConnectAction : public TempHomeFixture {
protected:
    void SetUp() override {
        TempHomeFixture::SetUp();
        ::unsetenv("QV_RV_SERVER");
        connects.attach(app);
    }
    void TearDown() override {
        ::unsetenv("QV_RV_SERVER");
        TempHomeFixture::TearDown();
    }
    RecordingConnects connects;
    app::DesktopApp app;
};

TEST_F(ConnectAction, TheFormsThreeMessagesChangeNothingElse) {
    struct Case {
        const char* target;
        const char* password;
        const char* message;
    };
    const Case cases[] = {{"", "pw", "Enter a computer ID or address."},
                          {"10.0.0.5", "  ", "Enter the password shown on that computer."},
                          {"123 456 789", "pw", "To connect by ID, set the server first (Settings)."}};
    for (const Case& c : cases) {
        app::start_connection(app, c.target, c.password, std::nullopt);
        EXPECT_EQ(app.connect_message, c.message);
        EXPECT_FALSE(app.viewer_open);
        EXPECT_TRUE(app.recents.empty());
    }
    EXPECT_TRUE(connects.requests.empty());
}

TEST_F(ConnectAction, IdsGoThroughTheRelayAndAddressesGetThePort) {
    ::setenv("QV_RV_SERVER", " relay.test:33202 ", 1);
    struct Case {
        const char* target;
        const char* sent;
        const char* relay;
    };
    const Case cases[] = {{"123 456 789", "123 456 789", " relay.test:33202 "},
                          {"123-456-789", "123-456-789", " relay.test:33202 "},
                          {"1.2.3.4", "1.2.3.4:33200", ""},
                          {"pc-name", "pc-name:33200", ""},
                          {"123456789:33200", "123456789:33200", ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        connects.requests.clear();
        app::start_connection(app, c.target, "pw", std::nullopt);
        ASSERT_EQ(connects.requests.size(), 1u);
        EXPECT_EQ(connects.requests[0].target, c.sent);
        EXPECT_EQ(connects.requests[0].relay_address, c.relay);
        EXPECT_EQ(app.session_target, c.sent);
    }
}

TEST_F(ConnectAction, TheRecentListIsSortedCutAndSavedOwnerOnly) {
    for (int i = 0; i < 20; ++i) {
        app::RecentEntry e;
        e.addr = "10.0.1." + std::to_string(i) + ":33200";
        e.fav = true;
        e.last_seen = static_cast<std::uint64_t>(i);
        e.password = "secret-" + std::to_string(i);
        app.recents.push_back(e);
    }
    app::start_connection(app, "10.0.2.1", "typed-password", std::nullopt);
    ASSERT_EQ(app.recents.size(), 20u);
    EXPECT_EQ(app.recents.front().addr, "10.0.1.19:33200");  // favourites first, newest first
    for (const auto& e : app.recents) EXPECT_NE(e.addr, "10.0.2.1:33200");  // the new one was cut at once
    const auto saved = app::load_recents();
    EXPECT_EQ(saved, app.recents);
    const auto path = *common::config_dir() / "recents.json";
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::ifstream in(path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text.find("secret-"), std::string::npos);
    EXPECT_EQ(text.find("typed-password"), std::string::npos);
}

TEST_F(ConnectAction, AComputerPickedFromTheNetworkGetsItsName) {
    app.lan_peers->heard("10.0.0.8", "Ann's desk", 33200, std::chrono::steady_clock::now());
    app::start_connection(app, "10.0.0.8:33200", "pw", std::nullopt);
    ASSERT_EQ(app.recents.size(), 1u);
    EXPECT_EQ(app.recents[0].name, "Ann's desk");
    EXPECT_EQ(app.session_lan_name, "Ann's desk");
}

// A loopback TCP socket of the test's own: bound only (connections are refused), or listening with its
// accept queue already full (connections are never answered).
class LoopbackTcp {
public:
    explicit LoopbackTcp(bool listening) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t size = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &size);
        port_ = ntohs(a.sin_port);
        if (!listening) return;
        ::listen(fd_, 0);
        // One connection fills a queue of 0; the next ones wait unanswered, as the attempt under test will.
        for (int i = 0; i < 3; ++i) {
            const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
            if (i == 0) {
                pollfd p{c, POLLOUT, 0};
                ::poll(&p, 1, 10000);
            }
            fillers_.push_back(c);
        }
    }
    ~LoopbackTcp() {
        for (int c : fillers_) ::close(c);
        ::close(fd_);
    }
    LoopbackTcp(const LoopbackTcp&) = delete;
    LoopbackTcp& operator=(const LoopbackTcp&) = delete;
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    int fd_;
    std::uint16_t port_ = 0;
    std::vector<int> fillers_;
};

TEST_F(ConnectAction, AFailedConnectionShowsItsErrorAndLogsAWarning) {
    // The real connection thread, with a short deadline in place of the 10 s.
    app.open_connection = [](app::ConnectRequest request) {
        request.connect_limit = std::chrono::seconds(1);
        return app::start_connection(std::move(request));
    };
    ComponentLog net("quorvane::net");
    const LoopbackTcp refusing(false);
    const LoopbackTcp silent(true);
    const std::pair<const LoopbackTcp*, std::string> cases[] = {
        {&refusing, "cannot connect to " + refusing.address() + ": Connection refused"},
        {&silent, "connection timed out (computer offline or wrong address: " + silent.address() + ")"},
    };
    for (const auto& [socket, text] : cases) {
        SCOPED_TRACE(text);
        app::start_connection(app, socket->address(), "pw", std::nullopt);
        ASSERT_TRUE(app.viewer_shared);
        ASSERT_TRUE(wait_until([&] { return app.viewer_shared->lock()->finished; }, std::chrono::seconds(60)));
        EXPECT_EQ(app.viewer_shared->lock()->status_text, "Error: " + text);
        EXPECT_TRUE(wait_until([&] { return net.count("warning connection closed: " + text) == 1; }));
        app::end_viewer_session(app);
    }
    app::join_connection_threads(app);
}

class ConnectCard : public ConnectAction {
protected:
    void SetUp() override {
        ConnectAction::SetUp();
        ui.draw = [this](app::gui::UiContext& c) { app::app_update(app, c, window, host); };
    }
    FakeAppHost host;
    RecordingWindow window;
    UiHarness ui{1120, 720};
};

TEST_F(ConnectCard, APastedInviteLinkFillsTheFormAndConnectUsesIt) {
    app.target_text = "https://relay.example/#pw=x%2Fy%20z&id=987-654-321";
    ui.frame();
    EXPECT_EQ(app.target_text, "987654321");
    EXPECT_EQ(app.password_text, "x/y z");
    EXPECT_EQ(app.toast, "Invite link: ID and password filled in");
    ::setenv("QV_RV_SERVER", "127.0.0.1:9", 1);
    ui.click("Connect");
    ASSERT_EQ(connects.requests.size(), 1u);
    EXPECT_EQ(connects.requests[0].target, "987654321");
    EXPECT_EQ(connects.requests[0].password, "x/y z");
}

TEST_F(ConnectCard, EnterInEitherFieldConnectsOnce) {
    const std::pair<const char*, bool> cases[] = {
        {"123 456 789 or an invite link", true},
        {"shown on that computer", true},
        {nullptr, false},  // no field has the focus
    };
    for (const auto& [field, connects_now] : cases) {
        SCOPED_TRACE(field ? field : "no field");
        connects.requests.clear();
        app.target_text = "10.0.0.5";
        app.password_text = "pw";
        ui.frames(2);
        if (field != nullptr) ui.click(field, "text_field");
        ui.key(app::gui::Key::Enter, true);
        ui.frame();
        ui.key(app::gui::Key::Enter, false);
        ui.frames(2);
        ASSERT_EQ(connects.requests.size(), connects_now ? 1u : 0u);
        if (connects_now) {
            EXPECT_EQ(connects.requests[0].target, "10.0.0.5:33200");
            EXPECT_EQ(connects.requests[0].password, "pw");
            app::end_viewer_session(app);
        }
    }
}

TEST_F(ConnectCard, TheOwnAnnouncementIsNotListed) {
    host.status_record.name = "this-pc";
    app.lan_peers->heard("10.0.0.2", "this-pc", 33200, std::chrono::steady_clock::now());
    ui.frame();
    EXPECT_EQ(ui.find("ON THIS NETWORK"), nullptr);
    app.lan_peers->heard("10.0.0.3", "other-pc", 33200, std::chrono::steady_clock::now());
    ui.frame();
    EXPECT_NE(ui.find("ON THIS NETWORK"), nullptr);
    EXPECT_TRUE(ui.find_all("this-pc").empty());
    EXPECT_FALSE(ui.find_all("other-pc").empty());
}

TEST_F(ConnectCard, ClearKeepsTheFavouritesAndTheStarSaves) {
    for (const char* addr : {"10.0.0.5:33200", "10.0.0.6:33200"}) {
        app::RecentEntry e;
        e.addr = addr;
        e.name = addr;
        app.recents.push_back(e);
    }
    app.recents[1].fav = true;
    ui.frame();
    ASSERT_NE(ui.find("RECENT"), nullptr);
    ui.click("Clear");
    ASSERT_EQ(app.recents.size(), 1u);
    EXPECT_EQ(app.recents[0].addr, "10.0.0.6:33200");
    EXPECT_EQ(app::load_recents(), app.recents);
    ui.frame();  // the rows are left out in the frame of the click
    ui.click("\u2605");
    EXPECT_FALSE(app.recents[0].fav);
    EXPECT_FALSE(app::load_recents()[0].fav);
    ui.click("Clear");
    ui.frame();
    EXPECT_EQ(ui.find("RECENT"), nullptr);
}

TEST_F(ConnectCard, PicturesAreDecodedOnceAndABrokenOneShowsThePlaceholder) {
    const auto folder = *common::config_dir();
    const auto icon = app::gui::app_icon_png();
    std::ofstream(folder / "thumb_good.png", std::ios::binary)
        .write(reinterpret_cast<const char*>(icon.data()), static_cast<std::streamsize>(icon.size()));
    std::ofstream(folder / "thumb_bad.png", std::ios::binary) << "not a picture";
    for (const char* name : {"good", "bad"}) {
        app::RecentEntry e;
        e.addr = std::string("10.0.0.") + (name[0] == 'g' ? "5" : "6") + ":33200";
        e.thumb = std::string("thumb_") + name + ".png";
        app.recents.push_back(e);
    }
    ui.frames(3);
    ASSERT_EQ(app.thumbnails.size(), 2u);
    ASSERT_TRUE(app.thumbnails.at("10.0.0.5:33200"));
    EXPECT_EQ(app.thumbnails.at("10.0.0.5:33200")->width, 256u);
    EXPECT_FALSE(app.thumbnails.at("10.0.0.6:33200"));
    const auto thumbs = std::count_if(ui.textures.begin(), ui.textures.end(),
                                      [](const auto& t) { return t.second.name.starts_with("thumb "); });
    EXPECT_EQ(thumbs, 1);  // read and decoded once
    EXPECT_EQ(ui.find_all("\U0001F5A5").size(), 1u);  // the broken one's placeholder
}

}  // namespace
}  // namespace qv::testing
