// What the login events change in the recent computers, and the thumbnail of the first picture.
#include "tests/support/viewer_frame_fixture.hpp"

#include <stb_image.h>

#include "app/shell/connect.hpp"
#include "app/viewer/recent_updates.hpp"

namespace qv::testing {
namespace {

// The tests put entries into app.recents, hand apply_login_events one event at a time, and compare
// the entries in memory with those read back from recents.json. A missing file therefore means
// that nothing was saved. The thumbnail tests go through a drawn frame instead, because the first
// picture triggers the saving there.
class RecentUpdates : public ViewerFrame {
protected:
    // The password comes before the device token in the parameters but after it in RecentEntry, so
    // keep the two apart when changing either. The address fills the first two fields. Use the
    // returned reference before the next add, since push_back can move the entries.
    app::RecentEntry& add(std::string addr, std::string password = "", std::string device = "") {
        app.recents.push_back(
            app::RecentEntry{addr, addr, false, 1, std::nullopt, std::move(device), std::move(password)});
        return app.recents.back();
    }
    // Reads the file again, so a change made in memory but never saved shows up as a difference.
    std::vector<app::RecentEntry> on_disk() { return app::load_recents(); }
};

TEST_F(RecentUpdates, AcceptedLoginSavesADifferentPasswordOnceAndOnlyInTheFirstMatch) {
    add("10.0.0.5:33200", "same");
    // The trailing space makes a second entry for the same computer. It must keep its own password
    // when the first match is updated.
    add("10.0.0.5:33200 ", "second");
    app.session_password = "same";
    app.password_text = "typed";
    app::apply_login_events(app, {.accepted = true}, &h);
    EXPECT_TRUE(app.password_text.empty());
    // The session password is cleared once the login has used it, so the next event starts without
    // one.
    EXPECT_TRUE(app.session_password.empty());
    EXPECT_FALSE(std::filesystem::exists(folder() / "recents.json"));  // nothing changed, nothing written
    app.session_password = "fresh";
    app::apply_login_events(app, {.accepted = true}, &h);
    EXPECT_EQ(app.recents[0].password, "fresh");
    EXPECT_EQ(app.recents[1].password, "second");
    // A changed password is written at once, unlike the equal one above, which left no file
    // behind.
    EXPECT_EQ(on_disk()[0].password, "fresh");
    // Empty: only the password box is emptied.
    app.password_text = "x";
    app::apply_login_events(app, {.accepted = true}, &h);
    EXPECT_TRUE(app.password_text.empty());
    // The session password is empty by now, and an empty one must not replace the saved password.
    EXPECT_EQ(app.recents[0].password, "fresh");
}

TEST_F(RecentUpdates, WrongPasswordForgetsTheSavedOneAndSaysSo) {
    add("10.0.0.5:33200", "stale");
    app::apply_login_events(app, {.wrong_password = true}, &h);
    EXPECT_TRUE(app.recents[0].password.empty());
    // The removal has to reach the disk too, or the stale password would be back after the next
    // start.
    EXPECT_TRUE(on_disk()[0].password.empty());
    EXPECT_EQ(app.connect_message, "Wrong password (the computer may have a new one).");
    app.recents.clear();
    app.connect_message.clear();
    // With no entry there is nothing to forget, but the user still gets the message.
    app::apply_login_events(app, {.wrong_password = true}, &h);
    EXPECT_EQ(app.connect_message, "Wrong password (the computer may have a new one).");
}

TEST_F(RecentUpdates, GrantedTokenIsStoredEvenWhenEmptyAndDroppedWithoutAnEntry) {
    // There is no entry to hold the token, so it is dropped and no file is created for it.
    app::apply_login_events(app, {.granted_device_token = "tok"}, &h);
    EXPECT_FALSE(std::filesystem::exists(folder() / "recents.json"));
    add("10.0.0.5:33200", "", "old");
    app::apply_login_events(app, {.granted_device_token = std::string(64, 'c')}, &h);
    EXPECT_EQ(on_disk()[0].device, std::string(64, 'c'));
    // An empty token is still a granted one, different from no token in the event, so it replaces
    // the stored 64 characters.
    app::apply_login_events(app, {.granted_device_token = ""}, &h);
    EXPECT_TRUE(app.recents[0].device.empty());
}

TEST_F(RecentUpdates, RejectedDeviceWithoutPasswordAsksForIt) {
    add("10.0.0.5:33200", "", std::string(64, 'd'));
    // False means that no reconnect was tried. The viewer stays open and the message asks for the
    // password that is missing.
    EXPECT_FALSE(app::apply_login_events(app, {.device_rejected = true}, &h));
    EXPECT_TRUE(app.recents[0].device.empty());
    EXPECT_EQ(app.connect_message, "That computer no longer trusts this device: enter its password.");
    EXPECT_TRUE(app.viewer_open);
}

TEST_F(RecentUpdates, RejectedDeviceWithASavedPasswordReconnectsAtOnce) {
    add("127.0.0.1:9", "saved pw", std::string(64, 'd'));
    app.session_target = "127.0.0.1:9";
    // Kept for the comparison below, which shows that the reconnect gives the new session its own
    // shared state.
    const auto old_shared = app.viewer_shared;
    // True means that a reconnect was tried with the saved password. The rejected token is removed
    // as well, so it is not offered again.
    EXPECT_TRUE(app::apply_login_events(app, {.device_rejected = true}, &h));
    EXPECT_TRUE(app.viewer_open);
    EXPECT_NE(app.viewer_shared, old_shared);
    EXPECT_EQ(app.session_password, "saved pw");
    EXPECT_TRUE(app.connect_message.empty());
    EXPECT_TRUE(app.recents[0].device.empty());
    // The reconnect started a real session, which has to be ended before the fixture goes away.
    app::end_viewer_session(app, &h);
}

TEST_F(RecentUpdates, RejectedDeviceWhoseTargetCannotBeReachedEndsTheSessionWithTheConnectMessage) {
    ::unsetenv("QV_RV_SERVER");
    // A bare nine-digit target is an ID, not an address. Connecting by ID needs a server, and with
    // the variable unset there is none, so the reconnect fails at once.
    add("123456789", "saved pw", std::string(64, 'd'));
    app.session_target = "123456789";
    // Still true although the connection failed: the result tells that a reconnect was tried, not
    // that it worked.
    EXPECT_TRUE(app::apply_login_events(app, {.device_rejected = true}, &h));
    EXPECT_FALSE(app.viewer_open);
    EXPECT_EQ(app.connect_message, "To connect by ID, set the server first (Settings).");
}

TEST(Thumbnail, SizesAndNames) {
    // The width is fixed at 320 and the height follows as 320 * h / w, cut to a whole number and
    // at least 1. So 1366x768 gives 179.9 and becomes 179, while 4000x1 gives 0.08 and is raised
    // to 1.
    const std::tuple<std::uint32_t, std::uint32_t, std::uint32_t> sizes[] = {
        {1920, 1080, 180}, {1366, 768, 179}, {4000, 1, 1}, {1, 1, 320}, {320, 200, 200}};
    for (const auto& [w, h, expected] : sizes) EXPECT_EQ(app::thumbnail_height(w, h), expected) << w << "x" << h;
    // Dots, colons, hyphens and spaces become underscores, while digits and letters stay,
    // including the non-ASCII one in the next name.
    EXPECT_EQ(app::thumbnail_file_name("192.168.1.20:33200"), "thumb_192_168_1_20_33200.png");
    EXPECT_EQ(app::thumbnail_file_name("b\u00fcro-pc:1"), "thumb_b\u00fcro_pc_1.png");
    EXPECT_EQ(app::thumbnail_file_name("123 456 789"), "thumb_123_456_789.png");
}

TEST_F(RecentUpdates, FirstPictureBecomesThePngThumbnailOfTheExactEntry) {
    add("10.0.0.5:33200 ");  // same computer, but not the exact target text
    add("10.0.0.5:33200");
    // The last argument fills the picture's bytes with 77, which the first byte of the decoded
    // thumbnail must still show after scaling.
    picture(1920, 1080, 77);
    h.frame();
    const auto path = folder() / "thumb_10_0_0_5_33200.png";
    ASSERT_TRUE(std::filesystem::exists(path));
    // Readable and writable by the owner alone, since the thumbnail shows the content of
    // somebody's screen.
    EXPECT_EQ(mode_of(path), 0600u);
    int w = 0, hgt = 0, n = 0;
    // The last argument makes the decoder return four channels whatever the file holds. The count
    // in the file itself goes to n, so n being 4 shows that alpha was stored.
    unsigned char* pixels = stbi_load(path.c_str(), &w, &hgt, &n, 4);
    ASSERT_NE(pixels, nullptr);
    EXPECT_EQ(w, 320);
    EXPECT_EQ(hgt, 180);
    EXPECT_EQ(n, 4);
    EXPECT_EQ(pixels[0], 77);
    stbi_image_free(pixels);
    EXPECT_FALSE(app.recents[0].thumb.has_value());
    EXPECT_EQ(app.recents[1].thumb, "thumb_10_0_0_5_33200.png");
    EXPECT_EQ(on_disk()[1].thumb, "thumb_10_0_0_5_33200.png");
    EXPECT_TRUE(app.thumbnail_saved);
    // Once per session.
    std::filesystem::remove(path);
    // The file was just removed, so a second save in the same session would make it appear again.
    picture(640, 480);
    h.frame();
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(RecentUpdates, APictureWithoutWidthGivesNoThumbnailAndNoLaterTry) {
    app::ViewerImage empty;
    // The width is left at its default, so there is no picture to scale.
    empty.height = 10;
    state()->latest_image = empty;
    h.frame();
    // The flag records that the first picture was dealt with, not that a file exists. That is why
    // the good picture below is not tried.
    EXPECT_TRUE(app.thumbnail_saved);
    picture(640, 480);
    h.frame();
    EXPECT_FALSE(std::filesystem::exists(folder() / "thumb_10_0_0_5_33200.png"));
    // A buffer shorter than its size says gives none either.
    app::ViewerImage short_buffer;
    short_buffer.width = 10;
    short_buffer.height = 10;
    // 10 x 10 pixels of four bytes need 400 bytes. One byte less must give no thumbnail rather
    // than a read past the end of the buffer.
    short_buffer.rgba.assign(399, 0);
    EXPECT_FALSE(app::make_thumbnail(short_buffer, "x").has_value());
}

}  // namespace
}  // namespace qv::testing
