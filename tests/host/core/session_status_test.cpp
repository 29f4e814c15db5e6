/*
 * Checks the exact JSON of the permission and files-access messages, and the helpers for size
 * texts, the file size limit and displayed paths. The messages are built directly from a session's
 * state, without passing through its event loop. The expected texts have their keys in
 * alphabetical order, and a change of key, order or spacing fails the comparison. The size limit
 * comes from an environment variable shared by the whole process, so tests set or clear it before
 * relying on it.
 */
#include <gtest/gtest.h>

#include "common/text.hpp"
#include "host/files/files.hpp"
#include "host/core/session_status.hpp"
#include "tests/support/session_fixture.hpp"

namespace qv::testing {

using namespace qv::host;
namespace {

// Permissions are listed as control, sound, files, clipboard. A pause forces control to false and
// sets blocked, as in the second case, where control itself is allowed. The third case shows the
// reverse: control withdrawn without a pause leaves blocked false.
TEST(PermMessage, ByteExact) {
    struct Case {
        PermissionSet perms;
        bool paused;
        const char* json;
    };
    const Case cases[] = {
        {{true, true, true, true},
         false,
         R"({"blocked":false,"clipboard":true,"control":true,"files":true,"sound":true,"t":"perms"})"},
        {{true, false, true, false},
         true,
         R"({"blocked":true,"clipboard":false,"control":false,"files":true,"sound":false,"t":"perms"})"},
        {{false, false, false, false},
         false,
         R"({"blocked":false,"clipboard":false,"control":false,"files":false,"sound":false,"t":"perms"})"},
        {{false, true, false, true},
         true,
         R"({"blocked":true,"clipboard":true,"control":false,"files":false,"sound":true,"t":"perms"})"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(compact_json(make_perm_message(c.perms.word(), c.paused)), c.json);
    }
}

class FilesAccessMessage : public SessionFixture {};

// A trusted session waits with a limit of 0 until its request is answered, then gets the disk or
// only the shared folder. An own device gets everything without asking, and an ordinary one stays
// at the shared folder even when its grant says Allowed. The default limit is 68719476736 bytes
// (64 times 1024 cubed) for disk and all, and 536870912 (512 times 1024 squared) for shared. With
// files withdrawn the level is off, but the limit is 0 only for the trusted session.
TEST_F(FilesAccessMessage, ByteExactForEveryClassAndAnswer) {
    setenv("QUORVANE_DIR", "/srv/quorvane drop", 1);
    struct Case {
        AccessClass access;
        FileGrantValue grant;
        bool files;
        const char* max_env;  // QV_MAX_FILE_BYTES, or null
        const char* json;
    };
    const Case cases[] = {
        {AccessClass::Trusted, FileGrantValue::NotAsked, true, nullptr,
         R"({"level":"wait","max":0,"shared":"/srv/quorvane drop","t":"files_access"})"},
        {AccessClass::Trusted, FileGrantValue::Asking, true, nullptr,
         R"({"level":"wait","max":0,"shared":"/srv/quorvane drop","t":"files_access"})"},
        {AccessClass::Trusted, FileGrantValue::Allowed, true, nullptr,
         R"({"level":"disk","max":68719476736,"shared":"/srv/quorvane drop","t":"files_access"})"},
        {AccessClass::Trusted, FileGrantValue::Allowed, true, "100000000000",
         R"({"level":"disk","max":100000000000,"shared":"/srv/quorvane drop","t":"files_access"})"},
        {AccessClass::Trusted, FileGrantValue::SharedOnly, true, nullptr,
         R"({"level":"shared","max":536870912,"shared":"/srv/quorvane drop","t":"files_access"})"},
        {AccessClass::Trusted, FileGrantValue::NotAsked, false, nullptr,
         R"({"level":"off","max":0,"shared":"/srv/quorvane drop","t":"files_access"})"},
        {AccessClass::OwnDevice, FileGrantValue::NotAsked, true, nullptr,
         R"({"level":"all","max":68719476736,"shared":"/srv/quorvane drop","t":"files_access"})"},
        {AccessClass::Ordinary, FileGrantValue::Allowed, true, "1000",
         R"({"level":"shared","max":1000,"shared":"/srv/quorvane drop","t":"files_access"})"},
        {AccessClass::Ordinary, FileGrantValue::NotAsked, false, nullptr,
         R"({"level":"off","max":536870912,"shared":"/srv/quorvane drop","t":"files_access"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        if (c.max_env) {
            setenv("QV_MAX_FILE_BYTES", c.max_env, 1);
        } else {
            // Without this, a limit set by one case would carry over: the SharedOnly case follows
            // one that sets 100000000000 and expects the default.
            unsetenv("QV_MAX_FILE_BYTES");
        }
        TestSession t = make_session(c.access);
        t.session.files.grant.store(c.grant);
        // Only the files permission varies; it overrides both class and grant when false.
        set_session_permissions(t.session.registration.id, PermissionSet{true, true, c.files, true});
        EXPECT_EQ(compact_json(make_files_access_message(t.session)), c.json);
    }
}

// The message is checked before Downloads exists, because creating that folder changes the answer.
TEST_F(FilesAccessMessage, SharedFolderDefaultsToTheConfigurationFolder) {
    TestSession t = make_session();
    const std::string dir = (home_ / ".config/quorvane/received").string();
    EXPECT_EQ(compact_json(make_files_access_message(t.session)),
              R"({"level":"shared","max":536870912,"shared":")" + dir + R"(","t":"files_access"})");

    // The next call already sees the new folder, so the location is worked out at the time of the
    // call and not kept from the first one.
    std::filesystem::create_directories(home_ / "Downloads");
    EXPECT_EQ(received_files_dir(), home_ / "Downloads" / "Quorvane");
}

TEST(FileServices, SizeTextsAndLimit) {
    // The unit is chosen from the byte count before rounding. Whole kilobytes are cut off, so
    // 1048575 gives 1023 KB, while megabytes are rounded to one decimal, so 1073741823 gives
    // 1024.0 MB and not 1.0 GB.
    const std::pair<std::uint64_t, const char*> sizes[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1 KB"},
        {1'048'575, "1023 KB"},
        {1'048'576, "1.0 MB"},
        {1'572'864, "1.5 MB"},
        {1'073'741'823, "1024.0 MB"},
        {1'073'741'824, "1.0 GB"},
        {68'719'476'736, "64.0 GB"},
    };
    for (const auto& [n, text] : sizes) EXPECT_EQ(common::human_size(n), text) << n;

    // Only a positive whole number that fits in 64 bits counts, with a leading plus allowed. Zero,
    // a minus sign, a leading space, trailing letters or a value too large all give the default of
    // 536870912.
    const std::pair<const char*, std::uint64_t> limits[] = {
        {"1000", 1000},
        {"+42", 42},
        {"0", 536'870'912},
        {"-5", 536'870'912},
        {" 5", 536'870'912},
        {"12x", 536'870'912},
        {"99999999999999999999", 536'870'912},
        {"", 536'870'912},
    };
    for (const auto& [env, n] : limits) {
        setenv("QV_MAX_FILE_BYTES", env, 1);
        EXPECT_EQ(max_file_bytes(), n) << env;
    }
    unsetenv("QV_MAX_FILE_BYTES");
    EXPECT_EQ(max_file_bytes(), 536'870'912u);

    // The Windows prefix for extended-length paths is removed for display; a path without it comes
    // back unchanged.
    EXPECT_EQ(display_path(R"(\\?\C:\Users\me)"), R"(C:\Users\me)");
    EXPECT_EQ(display_path("/home/me"), "/home/me");
}

}  // namespace
}  // namespace qv::testing
