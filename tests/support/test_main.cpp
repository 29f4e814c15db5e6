// Entry point of the host library's test programs. The host's worker threads (encoders, sound capture,
// input driver) are detached and run until the process ends, as they do in the host itself; leaving
// without static destructors keeps a thread that is still working from meeting a destroyed logger.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const int code = RUN_ALL_TESTS();
    std::fflush(nullptr);
#if defined(__SANITIZE_ADDRESS__)
    __lsan_do_leak_check();
#endif
    std::_Exit(code);
}
