// The sign-in fixture plus fresh admission state: nobody answering in the terminal, the full waits, and
// no auto-accept (the ticket lists are the test's own host state's).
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
        host::set_console_output_for_tests({});
        host::set_console_wait_cap_for_tests(std::nullopt);
        common::fail_config_writes_at(std::nullopt);
    }
};

}  // namespace qv::testing
