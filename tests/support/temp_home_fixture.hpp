// Runs each test with HOME pointing at a fresh temporary folder, and puts HOME, USERPROFILE,
// TMPDIR, the working folder and the write-fault seam back afterwards.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "common/config.hpp"

namespace qv::testing {

// Gives a test a private folder tree, with helpers that write and read raw bytes or look at file
// modes there. `SetUp` records the environment and working folder before it changes anything, and
// `TearDown` relies on those records. A derived fixture that overrides either must call the base
// version. Names passed as plain C strings are taken relative to `folder()`, paths are used as
// given.
class TempHomeFixture : public ::testing::Test {
protected:
    void SetUp() override {
        for (auto& saved : saved_) saved.value = get(saved.name);
        cwd_ = std::filesystem::current_path();
        std::string pattern = (std::filesystem::temp_directory_path() / "qv-config-test-XXXXXX").string();
        // `mkdtemp` replaces the X's in the string itself, so `pattern` holds the real folder name
        // afterwards.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        set("HOME", root_.string());
        set("USERPROFILE", std::nullopt);
    }

    void TearDown() override {
        common::fail_config_writes_at(std::nullopt);
        // Leaves the temporary folder before it is deleted, in case the test had moved into it.
        std::filesystem::current_path(cwd_);
        for (const auto& saved : saved_) set(saved.name, saved.value);
        std::error_code ec;
        // A test may have taken away the owner's rights on the root, and without them its contents
        // could not be listed or removed. The `error_code` forms keep a failed cleanup from
        // throwing.
        std::filesystem::permissions(root_, std::filesystem::perms::owner_all, ec);
        std::filesystem::remove_all(root_, ec);
    }

    // Keeps unset (`nullopt`) apart from set but empty, so that `set` can restore either state
    // exactly.
    static std::optional<std::string> get(const char* name) {
        const char* v = std::getenv(name);
        return v ? std::optional<std::string>(v) : std::nullopt;
    }
    static void set(const char* name, const std::optional<std::string>& value) {
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }

    std::filesystem::path folder() const { return root_ / ".config" / "quorvane"; }

    void write_raw(const std::filesystem::path& path, const std::string& bytes) {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << bytes;
    }
    void write_raw(const char* name, const std::string& bytes) { write_raw(folder() / name, bytes); }

    static std::optional<std::string> read_raw(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        if (!in) return std::nullopt;
        return std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    std::optional<std::string> read_raw(const char* name) const { return read_raw(folder() / name); }

    static unsigned mode_of(const std::filesystem::path& path) {
        // The mask drops the file type bits: a regular file with `st_mode` 0100600 gives 0600. A
        // path that cannot be examined gives 0.
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
    }

    std::filesystem::path root_;

private:
    struct Saved {
        const char* name;
        std::optional<std::string> value;
    };
    Saved saved_[3] = {{"HOME", {}}, {"USERPROFILE", {}}, {"TMPDIR", {}}};
    std::filesystem::path cwd_;
};

}  // namespace qv::testing
