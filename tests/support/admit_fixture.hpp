// The sign-in fixture plus fresh admission state: empty ticket lists, the real clocks, nobody answering
// in the terminal, and no auto-accept.
#pragma once

#include <cstdlib>

#include "common/config.hpp"
#include "host/approval/admission.hpp"
#include "host/lib/computer.hpp"
#include "host/approval/console_prompt.hpp"
#include "host/auth/devices.hpp"
#include "host/approval/pending.hpp"
#include "tests/support/host_fixture.hpp"

namespace qv::testing {

class AdmitFixture : public HostFixture {
protected:
    void SetUp() override {
        HostFixture::SetUp();
        unsetenv("QUORVANE_AUTO_ACCEPT");
        reset_admit_state();
    }

    void TearDown() override {
        reset_admit_state();
        unsetenv("QUORVANE_AUTO_ACCEPT");
        HostFixture::TearDown();
    }

    static void reset_admit_state() {
        host::set_admission_clock_for_tests({});
        host::set_console_output_for_tests({});
        host::set_console_wait_cap_for_tests(std::nullopt);
        common::fail_config_writes_at(std::nullopt);
    }
};

}  // namespace qv::testing
