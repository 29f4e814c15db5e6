// The update module as the app runs it, in a process of its own (update_probe) against the HTTPS
// update-server double: the check, and the installation from download to the launcher's start; and the
// launcher program itself with a stand-in installer and app.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "common/crypto.hpp"
#include "common/hex.hpp"
#include "tests/support/test_process.hpp"
#include "tests/support/update_server_double.hpp"

namespace qv::testing {
namespace {

namespace fs = std::filesystem;

// Runs the probe and launcher programs as child processes and judges them by exit status, printed
// lines and the files they leave. The fixture writes the double's CA certificate and builds a
// manifest for a 32-byte installer; a test then adds the signature answer it wants before it calls
// probe(), which hands over port, key and folders as arguments. The launcher test needs no server:
// two shell scripts take the places of installer and app and report through a shared log.
constexpr const char* kProbeProgram = "C:\\Users\\ann\\AppData\\Local\\Programs\\Quorvane\\quorvane.exe";
const std::string kProbeInstaller = "MZ an installer made by the test";

class ProbeTempFolder {
public:
    ProbeTempFolder() {
        // mkdtemp replaces the X characters in the string itself, so pattern holds the real folder
        // name once the call has succeeded.
        std::string pattern = (fs::temp_directory_path() / "qv-probe-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
        path_ = pattern;
    }
    ~ProbeTempFolder() {
        std::error_code ec;
        // The error_code overload reports a failed removal instead of throwing, which from a
        // destructor would end the test program.
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

std::string probe_sha_hex(const std::string& bytes) {
    return common::to_hex(common::sha256(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
}

class UpdateProbe : public ::testing::Test {
protected:
    void SetUp() override {
        ca_file = temp.path() / "ca.pem";
        std::ofstream(ca_file) << server.ca_pem();
        fs::create_directory(temp.path() / "tmp");
        // Size and checksum are taken from kProbeInstaller, so the served file matches unless a
        // test serves other bytes. The text is kept in a member because a signature covers its
        // exact bytes.
        manifest = R"({"version":"0.16.0","files":[{"file":"Quorvane-Setup.exe","sha256":")" + probe_sha_hex(kProbeInstaller) +
                   R"(","size":)" + std::to_string(kProbeInstaller.size()) + "}]}";
        server.answer("/downloads/quorvane/manifest.json", http_reply(200, manifest));
        server.answer("/downloads/quorvane/Quorvane-Setup.exe", http_reply(200, kProbeInstaller));
    }
    RunResult probe(const std::string& mode) {
        return run_program({QV_UPDATE_PROBE, mode, "--host", "localhost", "--port", std::to_string(server.port()), "--ca",
                            ca_file.string(), "--key", key.public_base64(), "--program", kProbeProgram, "--launcher",
                            "/opt/quorvane/quorvane-update-launcher", "--temp", (temp.path() / "tmp").string()});
    }

    UpdateServerDouble server;
    TestReleaseKey key;
    ProbeTempFolder temp;
    fs::path ca_file;
    std::string manifest;
};

TEST_F(UpdateProbe, SignedManifestIsInstallableUnsignedOnlyAnnounced) {
    server.answer("/downloads/quorvane/manifest.sig", http_reply(200, key.sign_base64(manifest)));
    RunResult signed_run = probe("check");
    EXPECT_EQ(signed_run.status, 0);
    EXPECT_EQ(signed_run.out, "update 0.16.0 security false installable true\n");

    server.answer("/downloads/quorvane/manifest.sig", http_reply(404));
    RunResult unsigned_run = probe("check");
    EXPECT_EQ(unsigned_run.out, "update 0.16.0 security false installable false\n");
    // Two runs with two requests apiece, manifest and signature; a signature answered with 404 was
    // still asked for.
    EXPECT_EQ(server.requests().size(), 4u);
}

TEST_F(UpdateProbe, ACertificateForAnotherNameIsRefused) {
    UpdateServerDouble other("other.example");
    // Trusting the other server's own CA leaves the host name, localhost against other.example, as
    // the reason for the refusal.
    std::ofstream(ca_file, std::ios::trunc) << other.ca_pem();
    const RunResult run = run_program({QV_UPDATE_PROBE, "check", "--host", "localhost", "--port",
                                       std::to_string(other.port()), "--ca", ca_file.string(), "--key",
                                       key.public_base64()});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.out.starts_with("error: ")) << run.out;
    EXPECT_TRUE(other.requests().empty() || other.requests().front().empty()) << "no request over a refused channel";
}

TEST_F(UpdateProbe, InstallsEndToEnd) {
    server.answer("/downloads/quorvane/manifest.sig", http_reply(200, key.sign_base64(manifest)));
    const RunResult run = probe("install");
    // The download lands in a folder named after the user id, and in that in one named after the
    // version.
    const fs::path file = temp.path() / "tmp" / ("quorvane-" + std::to_string(::getuid())) / "quorvane-update-0.16.0" /
                          "Quorvane-Setup.exe";
    EXPECT_EQ(run.status, 0) << run.out;
    // Comparing the whole output fixes the order of the steps: verifying comes before starting,
    // and the launch line after both.
    EXPECT_EQ(run.out, "update 0.16.0 security false installable true\ndownloading\nverifying\nstarting\n"
                       "launch: /opt/quorvane/quorvane-update-launcher | " +
                           file.string() + " | /S | " + kProbeProgram + "\nexit\n");
    std::ifstream in(file, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), kProbeInstaller);
}

TEST_F(UpdateProbe, AnInstallerOneByteOffIsNeverStarted) {
    server.answer("/downloads/quorvane/manifest.sig", http_reply(200, key.sign_base64(manifest)));
    // The manifest promises 32 bytes. With 33 the download breaks the size limit; with 31 it stays
    // within the limit, so the checksum has to catch it.
    const struct {
        std::string served;
        std::string failure;
    } cases[] = {{kProbeInstaller + "!", "failed: file larger than expected"},
                 {kProbeInstaller.substr(1), "failed: the download does not match the signed checksum"}};
    for (const auto& c : cases) {
        server.answer("/downloads/quorvane/Quorvane-Setup.exe", http_reply(200, c.served));
        const RunResult run = probe("install");
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.out.find(c.failure + "\n"), std::string::npos) << run.out;
        EXPECT_EQ(run.out.find("launch:"), std::string::npos) << run.out;
        EXPECT_FALSE(fs::exists(temp.path() / "tmp" / ("quorvane-" + std::to_string(::getuid())) /
                                "quorvane-update-0.16.0" / "Quorvane-Setup.exe"));
    }
}

// The launcher runs the installer with its switch and waits for it, then starts the app; no shell reads the
// paths, so a path with spaces and a quote goes through as one argument.
TEST(UpdateLauncher, RunsTheInstallerWaitsThenStartsTheApp) {
    ProbeTempFolder temp;
    const fs::path log = temp.path() / "log";
    const fs::path installer = temp.path() / "set up \"new\".sh";
    const fs::path app = temp.path() / "app.sh";
    // The one-second sleep would let the app's line come first if the launcher did not wait, and
    // exit status 3 shows that a failing installer does not keep the app from starting.
    std::ofstream(installer) << "#!/bin/sh\nsleep 1\necho \"installer $1 $#\" >> '" << log.string() << "'\nexit 3\n";
    std::ofstream(app) << "#!/bin/sh\necho \"app $#\" >> '" << log.string() << "'\n";
    fs::permissions(installer, fs::perms::owner_all);
    fs::permissions(app, fs::perms::owner_all);

    const RunResult run = run_program({QV_UPDATE_LAUNCHER, installer.string(), "/S", app.string()});
    EXPECT_EQ(run.status, 0);
    // The launcher may return before the app has written. The installer's line is 15 bytes and the
    // app's 6, so 20 bytes are reached only with both; the wait gives up after about five seconds.
    for (int i = 0; i < 100 && !(fs::exists(log) && fs::file_size(log) >= 20); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::ifstream in(log);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "installer /S 1\napp 0\n");

    // No arguments, a relative installer path, and an absolute path to a file that does not exist.
    const std::vector<std::vector<std::string>> refused = {
        {QV_UPDATE_LAUNCHER},
        {QV_UPDATE_LAUNCHER, "relative.exe", "/S", app.string()},
        {QV_UPDATE_LAUNCHER, (temp.path() / "missing").string(), "/S", app.string()}};
    for (const auto& argv : refused) EXPECT_EQ(run_program(argv).status, 1) << argv.size();
}

}  // namespace
}  // namespace qv::testing
