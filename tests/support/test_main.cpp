// Entry point of the host library's test programs. Tests that drive the host's parts directly start its
// process-wide workers (encoders, sound capture, input driver, clipboard, the default pools) as the host
// would; the program ends them in order, as an embedding program does, before its statics go.
#include <gtest/gtest.h>

#include "host/lib/runtime.hpp"
#include "host/server/host_workers.hpp"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const int code = RUN_ALL_TESTS();
    qv::host::stop_host_workers();
    qv::host::stop_default_pools();
    return code;
}
