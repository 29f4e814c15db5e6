/*
 * Checks starting threads under a name cut to the system limit, and starting something at most
 * once behind an atomic flag. The winning call sets the flag, the running body clears it when it
 * ends, and a failed start leaves it clear so the next call can try again. The result tells three
 * outcomes apart: true for started by this call, false for already running, and an error for a
 * failed start.
 */
#include "common/named_thread.hpp"

#include <pthread.h>

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

namespace qv::testing {

using namespace qv::common;
namespace {

TEST(NamedThread, NameIsCutToTheSystemLimitBetweenCharacters) {
    struct Case {
        std::string name, expected;
    };
    // Names of up to 15 bytes pass unchanged; the 21 bytes of qv-a-much-longer-name are cut to the
    // first 15.
    const Case cases[] = {
        {"qv-audio", "qv-audio"},
        {"exactly-15-char", "exactly-15-char"},
        {"qv-a-much-longer-name", "qv-a-much-longe"},
        // "é" is two bytes; the 15th byte would split the seventh one.
        {"qv-\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9",
         "qv-\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(thread_name_for(c.name), c.expected) << c.name;
    }
}

TEST(NamedThread, RunsTheBodyUnderItsName) {
    std::promise<std::string> seen;
    ASSERT_TRUE(start_named_thread("qv-test-thread-long", [&] {
        // Room for 15 bytes and the closing null; pthread_getname_np refuses a smaller buffer on
        // Linux.
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        seen.set_value(name);
    }));
    EXPECT_EQ(seen.get_future().get(), "qv-test-thread-");
}

TEST(NamedThread, StartedOnceEvenWhenCallersRace) {
    std::atomic<bool> running{false};
    std::atomic<int> bodies{0};
    std::promise<void> stop;
    std::shared_future<void> stopping = stop.get_future().share();
    std::promise<void> ended;

    std::atomic<int> started{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < 8; ++i) {
        callers.emplace_back([&] {
            Expected<bool> r = start_named_thread_once(running, "qv-once", [&] {
                ++bodies;
                // Holds the body until every caller has tried. If it could end early, the flag
                // would clear and a late caller could rightly start a second body.
                stopping.wait();
                // Cleared before ended is fulfilled, so the test's last check is sure to see it.
                running = false;
                ended.set_value();
            });
            ASSERT_TRUE(r);
            if (*r) {
                ++started;
            }
        });
    }
    for (auto& t : callers) {
        t.join();
    }
    EXPECT_EQ(started.load(), 1);
    stop.set_value();
    ended.get_future().wait();
    EXPECT_EQ(bodies.load(), 1);
    EXPECT_FALSE(running);
}

TEST(NamedThread, FailedStartIsRetriedByTheNextCall) {
    std::atomic<bool> running{false};
    int attempts = 0;
    Expected<bool> failed = start_once(running, [&]() -> Expected<void> {
        ++attempts;
        return Error("cannot start thread qv-audio", Error("Resource temporarily unavailable"));
    });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "cannot start thread qv-audio");
    EXPECT_FALSE(running);

    auto ok = [&]() -> Expected<void> {
        ++attempts;
        return {};
    };
    Expected<bool> retried = start_once(running, ok);
    ASSERT_TRUE(retried);
    EXPECT_TRUE(*retried);
    Expected<bool> again = start_once(running, ok);
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
    // The failure and the first success each ran their callable; the third call found the flag set
    // and ran nothing.
    EXPECT_EQ(attempts, 2);
}

}  // namespace
}  // namespace qv::testing
