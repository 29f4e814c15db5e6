/*
 * Checks that a value wrapped in Guarded can be changed and read under its lock from several
 * threads, through the lock() handle, a callback given to with(), or a whole-value get and set.
 */
#include "common/guarded.hpp"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace qv::testing {
namespace {

using common::Guarded;

TEST(Guarded, EveryAccessHoldsTheLock) {
    Guarded<std::vector<int>> values;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&values, t] {
            for (int i = 0; i < 1000; ++i) {
                if (i % 2 == 0) {
                    // Even passes use the handle and odd ones the callback, so both must exclude
                    // each other for 4 × 1000 pushes to arrive.
                    values.lock()->push_back(t);
                } else {
                    values.with([t](std::vector<int>& v) { v.push_back(t); });
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(values.get().size(), 4000u);
}

TEST(Guarded, GetCopiesAndSetReplaces) {
    Guarded<std::string> text(std::string("a"));
    std::string copy = text.get();
    text.set("b");
    EXPECT_EQ(copy, "a");
    EXPECT_EQ(*text.lock(), "b");
    EXPECT_EQ(text.with([](std::string& s) { return s.size(); }), 1u);
}

}  // namespace
}  // namespace qv::testing
