// A private HOME whose saved relay settings switch the relay off, so that a host or viewer started with
// that HOME never dials out: the configuration folder (owner only, as the programs make it) and its
// rendezvous.json.
#pragma once

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace qv::testing {

inline void write_no_relay_config(const std::filesystem::path& home) {
    const auto config = home / ".config/quorvane";
    std::filesystem::create_directories(config);
    std::filesystem::permissions(config, std::filesystem::perms::owner_all);
    std::ofstream out(config / "rendezvous.json", std::ios::binary);
    out << R"({"server": "", "fp": "", "no_server": true})";
    out.close();
    ASSERT_TRUE(out) << "cannot write " << (config / "rendezvous.json").string();
}

}  // namespace qv::testing
