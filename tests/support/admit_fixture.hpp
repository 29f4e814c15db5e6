// The sign-in fixture plus fresh admission state: no auto-accept and config writes that do not fail (the
// ticket lists and the console are the test's own host state's).
#pragma once

#include <cstdlib>

#include "common/config.hpp"
#include "host/approval/admission.hpp"
#include "host/lib/computer.hpp"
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

    static void reset_admit_state() { common::fail_config_writes_at(std::nullopt); }
};

}  // namespace qv::testing
