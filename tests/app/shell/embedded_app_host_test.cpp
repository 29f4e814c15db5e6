// The window's seam to the process's running host: its status carries the number of trusted devices, and
// only a viewer's clicks, wheel steps and keys hold the window's own input back, not its pointer moves.
#include <gtest/gtest.h>

#include "app/shell/app_host.hpp"
#include "host/auth/devices.hpp"
#include "host/core/dispatch.hpp"
#include "host/input/local_user.hpp"
#include "tests/support/host_fixture.hpp"

namespace qv::testing {
namespace {

class EmbeddedAppHostSeam : public HostFixture {
protected:
    void TearDown() override {
        host::remote_pointer_mark().set(std::nullopt);
        host::remote_key_mark().set(std::nullopt);
        host::write_last_viewer_input({});
        HostFixture::TearDown();
    }
    std::unique_ptr<app::AppHost> host = app::make_embedded_app_host(std::make_shared<host::PendingQueue>());
};

TEST_F(EmbeddedAppHostSeam, TheStatusCountsTheTrustedDevices) {
    EXPECT_EQ(host->status().trusted, 0u);
    std::vector<host::Device> devices(2);
    devices[0].hash = std::string(64, 'a');
    devices[1].hash = std::string(64, 'b');
    ASSERT_TRUE(host::save_trusted_devices(devices));
    EXPECT_EQ(host->status().trusted, 2u);
}

TEST_F(EmbeddedAppHostSeam, OnlyClicksAndKeysOfAViewerHoldTheWindowsInputBack) {
    host::remote_pointer_mark().set(std::nullopt);
    host::remote_key_mark().set(std::nullopt);
    // A viewer's pointer moving marks its activity, not a click.
    host::write_last_viewer_input(std::chrono::steady_clock::now());
    EXPECT_FALSE(host->input_injected_recently(app::InputMarker::Pointer));
    EXPECT_FALSE(host->input_injected_recently(app::InputMarker::Key));
    host::remote_key_mark().set(std::chrono::steady_clock::now());
    EXPECT_FALSE(host->input_injected_recently(app::InputMarker::Pointer));
    EXPECT_TRUE(host->input_injected_recently(app::InputMarker::Key));
    host::remote_pointer_mark().set(std::chrono::steady_clock::now());
    EXPECT_TRUE(host->input_injected_recently(app::InputMarker::Pointer));
}

}  // namespace
}  // namespace qv::testing
