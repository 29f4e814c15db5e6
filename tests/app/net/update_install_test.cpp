// Installing an update against the HTTPS update-server double, with a recording launcher and exit hook.
#include "app/net/update_install.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "common/crypto.hpp"
#include "common/hex.hpp"
#include "tests/support/update_server_double.hpp"

namespace qv::testing {
namespace {

namespace fs = std::filesystem;
using app::InstallStep;

// Drives the installation against a local HTTPS double, with hooks that record the launch, the
// exit and each repaint instead of performing them. The fixture and its hooks share two objects,
// the progress that the installation updates and the record that the hooks fill. Most tests call
// install(), which runs the installation on the test's own thread, so the results can be read as
// soon as it returns. The last test goes through start_update_install instead and has to poll for
// the exit.
const std::string kInstallerBytes = "MZ the installer of the test";
constexpr const char* kProgram = "C:\\Users\\ann\\AppData\\Local\\Programs\\Quorvane\\quorvane.exe";

// The mutex guards every field but exit_called, which is atomic so that a test can poll it without
// the lock while the hooks run on another thread.
struct InstallRecord {
    std::mutex mutex;
    std::vector<InstallStep> steps;
    std::vector<std::string> argv;
    std::chrono::steady_clock::time_point launched;
    std::chrono::steady_clock::time_point exited;
    std::atomic<bool> exit_called = false;
};

class UpdateInstall : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the six X characters in place, so it needs a
        // writable string; afterwards pattern holds the real path.
        std::string pattern = (fs::temp_directory_path() / "qv-install-test-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        temp_ = pattern;
        server.answer("/downloads/quorvane/Quorvane-Setup.exe", http_reply(200, kInstallerBytes));
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(temp_, ec);
    }

    app::UpdateEndpoint endpoint() const {
        app::UpdateEndpoint e;
        e.host = "localhost";
        e.port = server.port();
        e.ca_bundle_pem = server.ca_pem();
        e.public_key_base64 = "unused";
        e.program_path = kProgram;
        e.launcher = "/opt/test/launcher";
        return e;
    }

    // The digest is always that of the true bytes and only the size can be varied, so a case with
    // a wrong size fails on the size alone.
    app::UpdateInstaller installer(std::uint64_t size = kInstallerBytes.size()) const {
        const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(kInstallerBytes.data()), kInstallerBytes.size());
        return {"Quorvane-Setup.exe", common::to_hex(common::sha256(bytes)), size};
    }

    // The lambdas capture copies of the shared pointers and never the fixture itself, so a thread
    // that outlives the test still writes to live objects.
    app::InstallHooks hooks() {
        app::InstallHooks h;
        auto rec = record;
        auto progress_ref = progress;
        h.launch = [rec](const std::vector<std::string>& argv) -> common::Expected<void> {
            std::lock_guard lock(rec->mutex);
            rec->argv = argv;
            rec->launched = std::chrono::steady_clock::now();
            return {};
        };
        h.exit_app = [rec] {
            {
                std::lock_guard lock(rec->mutex);
                rec->exited = std::chrono::steady_clock::now();
            }
            // Set last, after the time is stored, so whoever sees true also finds exited filled
            // in.
            rec->exit_called = true;
        };
        h.repaint = [rec, progress_ref] {
            // The step is copied under the progress mutex, which is released before the record's
            // is taken, so the two are never held together. The caller must not hold the progress
            // mutex here, as it is not recursive.
            InstallStep step;
            {
                std::lock_guard lock(progress_ref->mutex);
                step = progress_ref->step;
            }
            std::lock_guard lock(rec->mutex);
            rec->steps.push_back(step);
        };
        h.temp_root = temp_;
        return h;
    }

    void install(const app::UpdateInstaller& inst, const std::string& version = "0.16.0",
                 app::UpdateEndpoint e = {}) {
        // An empty host, as in a default-made endpoint, stands for the fixture's own endpoint.
        if (e.host.empty()) e = endpoint();
        app::install_update_thread(e, inst, version, progress, hooks());
    }

    InstallStep step() {
        std::lock_guard lock(progress->mutex);
        return progress->step;
    }

    fs::path folder(const std::string& version = "0.16.0") const {
        return temp_ / ("quorvane-" + std::to_string(::getuid())) / ("quorvane-update-" + version);
    }

    UpdateServerDouble server;
    fs::path temp_;
    std::shared_ptr<app::InstallProgress> progress = std::make_shared<app::InstallProgress>();
    std::shared_ptr<InstallRecord> record = std::make_shared<InstallRecord>();
};

TEST_F(UpdateInstall, StoresTheCheckedFileStartsTheLauncherAndEnds) {
    // The folder is filled beforehand to show that old content is cleared. Its parent is then set
    // to 0700, because private_update_root refuses a root that others may enter.
    fs::create_directories(folder());
    ::chmod(folder().parent_path().c_str(), 0700);
    std::ofstream(folder() / "stale.txt") << "left from before";
    install(installer());

    const InstallStep last = step();
    const auto* failed = std::get_if<app::InstallFailed>(&last);
    ASSERT_TRUE(record->exit_called) << (failed ? failed->error : "no failure");
    const fs::path file = folder() / "Quorvane-Setup.exe";
    std::ifstream in(file, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), kInstallerBytes);
    EXPECT_FALSE(fs::exists(folder() / "stale.txt"));
    // lstat looks at the entry itself, so a link in the root's place would not pass with its
    // target's mode.
    struct stat st {};
    ASSERT_EQ(::lstat(folder().parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    std::lock_guard lock(record->mutex);
    EXPECT_EQ(record->argv, (std::vector<std::string>{"/opt/test/launcher", file.string(), "/S", kProgram}));
    EXPECT_GE(record->exited - record->launched, std::chrono::seconds(1));
    const std::uint64_t n = kInstallerBytes.size();
    // Counted from the end, because the number of download repaints before the last is not fixed.
    // With the 28 test bytes, the third from last must read 28 of 28.
    ASSERT_GE(record->steps.size(), 3u);
    EXPECT_EQ(record->steps.back(), InstallStep(app::InstallStarting{}));
    EXPECT_EQ(record->steps[record->steps.size() - 2], InstallStep(app::InstallVerifying{}));
    EXPECT_EQ(record->steps[record->steps.size() - 3], InstallStep(app::InstallDownloading{n, n}));
}

TEST_F(UpdateInstall, FailuresLeaveTheirTextAndNoFile) {
    struct Case {
        const char* what;
        std::uint64_t size;
        std::string version;
        std::string error;
    };
    const std::uint64_t n = kInstallerBytes.size();
    // The server always sends 28 bytes. An announced 27 is exceeded during the download; an
    // announced 29 is not, and although the digest is right, the missing byte is reported with the
    // checksum text. The last case has the right size and digest, so only its version can fail.
    const Case cases[] = {
        {"one byte long", n - 1, "0.16.0", "file larger than expected"},
        {"one byte short", n + 1, "0.16.0", "the download does not match the signed checksum"},
        {"version leaving its folder", n, "../x", "invalid version text"},
    };
    for (const Case& c : cases) {
        install(installer(c.size), c.version);
        EXPECT_EQ(step(), InstallStep(app::InstallFailed{c.error})) << c.what;
        EXPECT_FALSE(fs::exists(folder(c.version) / "Quorvane-Setup.exe")) << c.what;
        EXPECT_FALSE(record->exit_called) << c.what;
    }
}

TEST_F(UpdateInstall, UnknownInstallPlaceFailsAfterTheFileIsWritten) {
    app::UpdateEndpoint e = endpoint();
    e.program_path = "/usr/bin/quorvane";
    install(installer(), "0.16.0", e);
    EXPECT_EQ(step(), InstallStep(app::InstallFailed{"unknown install place"}));
    EXPECT_TRUE(fs::exists(folder() / "Quorvane-Setup.exe"));
    EXPECT_TRUE(record->argv.empty());
}

TEST_F(UpdateInstall, PrivateRootMustBeOwnFolderClosedToOthers) {
    const fs::path root = temp_ / ("quorvane-" + std::to_string(::getuid()));
    // A symbolic link in its place.
    fs::create_directory(temp_ / "elsewhere");
    // The link leads to a real directory, so a check that followed it would find nothing wrong.
    fs::create_directory_symlink(temp_ / "elsewhere", root);
    EXPECT_FALSE(app::private_update_root(temp_));
    // Removes the link and not its target, which frees the name for the real folder below.
    fs::remove(root);
    // A folder others may enter.
    fs::create_directory(root);
    ::chmod(root.c_str(), 0755);
    EXPECT_FALSE(app::private_update_root(temp_));
    ::chmod(root.c_str(), 0700);
    // The same folder is accepted once its mode is 0700, so the mode alone caused the refusal
    // above.
    EXPECT_EQ(*app::private_update_root(temp_), root);
}

TEST_F(UpdateInstall, InstallerFileIsNeverWrittenThroughALinkOrOverAFile) {
    fs::create_directory(temp_ / "d");
    // The link dangles: an ordinary creating open would follow it and make the target, which the
    // last expectation rules out.
    fs::create_symlink(temp_ / "target", temp_ / "d" / "Quorvane-Setup.exe");
    EXPECT_FALSE(app::write_installer_file(temp_ / "d", "Quorvane-Setup.exe", {}));
    EXPECT_FALSE(fs::exists(temp_ / "target"));
}

TEST_F(UpdateInstall, StartWithoutInstallerDoesNothing) {
    app::UpdateInfo info{"0.16.0", std::nullopt, false};
    app::start_update_install(info, progress, endpoint(), hooks());
    EXPECT_EQ(step(), InstallStep(app::InstallIdle{}));
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(UpdateInstall, StartRunsTheInstallationOnAThread) {
    app::UpdateInfo info{"0.16.0", installer(), false};
    app::start_update_install(info, progress, endpoint(), hooks());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The wait lasts at least a second, since the installation pauses that long between launch and
    // exit.
    while (!record->exit_called && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(record->exit_called);
    // The exit hook only records and returns, so the installing thread may still be running; the
    // lock is needed to read the steps.
    std::lock_guard lock(record->mutex);
    ASSERT_FALSE(record->steps.empty());
    EXPECT_EQ(record->steps.front(), InstallStep(app::InstallDownloading{0, kInstallerBytes.size()}));
}

}  // namespace
}  // namespace qv::testing
