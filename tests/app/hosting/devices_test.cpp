// The Devices page's functions over trusted_devices.json and blocked_devices.json.
#include <gtest/gtest.h>

#include <thread>

#include "app/hosting/devices.hpp"
#include "host/auth/devices.hpp"
#include "tests/support/temp_home_fixture.hpp"

namespace qv::testing {
namespace {

// Runs the Devices page's functions against real trusted and blocked lists in a temporary home,
// then reads the files back through the host's loaders. The fixture writes four trusted and two
// blocked records, chosen so that labels, install ids and times collide where a test needs it. The
// tests cover sorting, forgetting, marking as own, blocking and unblocking, and they check that
// unknown keys leave the files alone. The last one checks that a change waits for the lock that
// the host holds while it writes.
host::Device device_record(char hash, std::string label, std::uint64_t added, std::uint64_t last_used, bool ask,
                           std::string vid, std::string id) {
    host::Device d;
    d.hash = std::string(64, hash);
    d.label = std::move(label);
    d.added = added;
    d.last_used = last_used;
    d.ask = ask;
    d.vid = std::move(vid);
    d.id = std::move(id);
    return d;
}

class HostingDevices : public TempHomeFixture {
protected:
    void SetUp() override {
        // The temporary home must be in place before the lists are saved, because they are written
        // into it.
        TempHomeFixture::SetUp();
        // Two records share the label "Laptop", a and c share the install "vid-1", and d has
        // neither id. The order matters: tests compare against it and index into it.
        ASSERT_TRUE(host::save_trusted_devices({
            device_record('a', "Laptop", 100, 0, true, "vid-1", "id-a"),
            device_record('b', "Laptop", 200, 900, false, "vid-2", "id-b"),
            device_record('c', "Phone", 500, 400, true, "vid-1", "id-c"),
            device_record('d', "Tablet", 500, 0, true, "", ""),
        }));
        ASSERT_TRUE(host::save_blocked_devices({
            host::Blocked{"00000000000000aa", "Old", "v", "", 10},
            host::Blocked{"00000000000000bb", "Newer", "w", "", 20},
        }));
    }
    std::string hash(char c) const { return std::string(64, c); }
    // Loads the file anew at each call, so the result is what was stored, in file order.
    std::vector<std::string> trusted_hashes() const {
        std::vector<std::string> out;
        for (const host::Device& d : host::load_trusted_devices()) out.push_back(d.hash);
        return out;
    }
};

TEST_F(HostingDevices, RowsAreSortedForTheirLists) {
    // Rows sort by the later of added and last used, newest first: c was added at 500 and last
    // used at 400, so it counts as 500. The final flag is the opposite of the record's ask.
    const std::vector<app::TrustedDeviceRow> expected = {
        {hash('b'), "Laptop", 200, 900, true},
        {hash('c'), "Phone", 500, 500, false},
        {hash('d'), "Tablet", 500, 500, false},  // equal times keep the file's order
        {hash('a'), "Laptop", 100, 100, false},  // never used: sorted by when it was added
    };
    EXPECT_EQ(app::trusted_devices_for_ui(), expected);
    const std::vector<app::BlockedDeviceRow> blocked = {{"00000000000000bb", "Newer", 20},
                                                        {"00000000000000aa", "Old", 10}};
    EXPECT_EQ(app::blocked_devices_for_ui(), blocked);
}

TEST_F(HostingDevices, ForgettingOneOfTwoAlikeLeavesTheOther) {
    // Both laptops have the same label, so only the hash tells them apart. The second attempt
    // finds nothing and reports false.
    EXPECT_TRUE(app::forget_trusted_device(hash('a')));
    EXPECT_EQ(trusted_hashes(), (std::vector<std::string>{hash('b'), hash('c'), hash('d')}));
    EXPECT_FALSE(app::forget_trusted_device(hash('a')));
}

TEST_F(HostingDevices, OwnDeviceMarkGoesBothWays) {
    // An own device is stored as ask = false. The record keeps its place, so index 0 is still a.
    EXPECT_TRUE(app::mark_own_device(hash('a'), true));
    EXPECT_FALSE(host::load_trusted_devices()[0].ask);
    EXPECT_TRUE(app::mark_own_device(hash('a'), false));
    EXPECT_TRUE(host::load_trusted_devices()[0].ask) << "back to trusted: asked at every connection";
}

TEST_F(HostingDevices, BlockingMovesEveryDeviceOfTheSameInstall) {
    EXPECT_TRUE(app::block_trusted_device(hash('a')));
    EXPECT_EQ(trusted_hashes(), (std::vector<std::string>{hash('b'), hash('d')})) << "c shares a's install";
    const auto blocked = host::load_blocked_devices();
    // Two trusted records left but one blocked entry came, made from the record that was named: 2
    // + 1 = 3.
    ASSERT_EQ(blocked.size(), 3u);
    EXPECT_EQ(blocked.back().label, "Laptop");
    EXPECT_EQ(blocked.back().vid, "vid-1");
    EXPECT_EQ(blocked.back().device, "id-a");
    EXPECT_EQ(blocked.back().handle.size(), 16u);
    // The list shows the newest first, so the new entry must carry a later time than the 20 of
    // "Newer".
    EXPECT_EQ(app::blocked_devices_for_ui().front().handle, blocked.back().handle);

    // A record with neither install id nor device id leaves by its own hash.
    EXPECT_TRUE(app::block_trusted_device(hash('d')));
    EXPECT_EQ(trusted_hashes(), (std::vector<std::string>{hash('b')}));
    EXPECT_FALSE(app::block_trusted_device(hash('d')));
}

TEST_F(HostingDevices, UnknownKeysLeaveTheFilesByteIdentical) {
    const auto trusted_before = read_raw("trusted_devices.json");
    const auto blocked_before = read_raw("blocked_devices.json");
    ASSERT_TRUE(trusted_before && blocked_before);
    EXPECT_FALSE(app::unblock_device("00000000000000cc"));
    EXPECT_FALSE(app::unblock_device(""));
    // The stored hash has the same letter in lower case, so this also shows that the comparison
    // minds case.
    EXPECT_FALSE(app::forget_trusted_device(std::string(64, 'A')));
    EXPECT_FALSE(app::mark_own_device(hash('z'), true));
    EXPECT_FALSE(app::block_trusted_device(hash('z')));
    // Comparing raw bytes also catches a rewrite that keeps the records but changes their layout.
    EXPECT_EQ(read_raw("trusted_devices.json"), trusted_before);
    EXPECT_EQ(read_raw("blocked_devices.json"), blocked_before);

    EXPECT_TRUE(app::unblock_device("00000000000000aa"));
    EXPECT_EQ(app::blocked_devices_for_ui(), (std::vector<app::BlockedDeviceRow>{{"00000000000000bb", "Newer", 20}}));
}

TEST_F(HostingDevices, ChangesWaitForTheDeviceListLock) {
    // Starts empty, so a change that did not run is not mistaken for one that returned false.
    std::optional<bool> forgotten;
    // Declared outside the block so that it is joined after the lock is released. Joining while
    // the lock is held would wait forever.
    std::thread change;
    {
        const host::DeviceListsLock held = host::lock_device_lists();
        change = std::thread([&] { forgotten = app::forget_trusted_device(hash('a')); });
        // Gives the thread time to reach the lock. If it starts later than this, the checks still
        // hold.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // While the host holds the lock (a viewer being trusted, say) the file stays as it was.
        EXPECT_EQ(trusted_hashes().size(), 4u);
        // Replaces all four records while the change waits. Had the change read the list before
        // getting the lock, it would now write b, c and d back over this one.
        ASSERT_TRUE(host::save_trusted_devices({device_record('e', "New", 1, 0, true, "", "")}));
    }
    change.join();
    EXPECT_EQ(forgotten, false) << "read after the host's write, which no longer had it";
    EXPECT_EQ(trusted_hashes(), std::vector<std::string>{hash('e')});
}

}  // namespace
}  // namespace qv::testing
