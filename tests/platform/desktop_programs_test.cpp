// Starting other programs for the desktop app: programs run without a shell, the log-in autostart entry,
// web, mail and folder addresses handed to a recording xdg-open, and restarting the app's own program.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include "platform/autostart.hpp"
#include "platform/openers.hpp"
#include "platform/programs.hpp"
#include "platform/restart.hpp"
#include "tests/support/fake_desktop_programs.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/test_process.hpp"

namespace qv::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file that cannot be opened reads as an empty string. The waits below rely on this when they
// poll for an output file that a started program has not made yet.
std::string read_whole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_script(const fs::path& path, const std::string& body) {
    // The stream is a temporary that closes at the end of this statement. The script must be
    // written out and closed before it is run, since Linux refuses to execute a file that is still
    // open for writing.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << "#!/bin/sh\n" << body;
    ::chmod(path.c_str(), 0755);
}

// This process's children running, or ended and not reaped, the program `name` (other children, such as a
// shared Xvfb, may run beside the test).
std::vector<int> children_named(const std::string& name) {
    std::vector<int> children;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename();
        // Process directories in /proc have names made of digits alone; entries such as "self" or
        // "meminfo" are passed over.
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = read_whole(entry.path() / "stat");
        const auto open = stat.find('(');
        // The name stands in parentheses and may hold some itself: for "812 (my app (1)) S 640
        // ..." the first "(" and the last ")" enclose "my app (1)", where a search for the first
        // ")" would cut it short.
        const auto close = stat.rfind(')');
        // A process can end between the directory listing and this read; its stat then reads as
        // empty and the entry is skipped.
        if (open == std::string::npos || close == std::string::npos) continue;
        // Skips ") ", so that the state letter and the parent's process id are the next two
        // fields.
        std::istringstream fields(stat.substr(close + 2));
        char state = 0;
        int parent = 0;
        // A zombie keeps its stat entry until it is reaped, so it counts here too. Linux cuts this
        // name to 15 bytes, so a longer `name` would find nothing.
        if (fields >> state >> parent && parent == ::getpid() && stat.substr(open + 1, close - open - 1) == name) {
            children.push_back(std::stoi(pid));
        }
    }
    return children;
}

// ---- run_program

struct ProgramCase {
    const char* name;
    std::vector<std::string> argv;
    // The exit code, or 128 plus the signal number for a program ended by a signal.
    int status;
    std::string out;
    std::string err;
};

TEST(RunProgram, ExitStatusAndCleanedOutput) {
    const std::string big_a(300000, 'a');
    const std::string big_b(300000, 'b');
    const ProgramCase cases[] = {
        {"status 3, stray byte replaced and ends trimmed", {"sh", "-c", "printf '  bad \\377 ' >&2; exit 3"}, 3, "",
         "bad \xEF\xBF\xBD"},
        {"shell words passed verbatim", {"printf", "%s", "$(x); `y` | z > w"}, 0, "$(x); `y` | z > w", ""},
        {"output trimmed on both streams", {"sh", "-c", "printf '\\n out \\n'; printf '\\t err\\r\\n' >&2"}, 0,
         "out", "err"},
        // Both pipes fill far beyond their buffers: read in turn, neither side would ever finish.
        {"large output on both streams",
         {"sh", "-c", "head -c 300000 /dev/zero | tr '\\0' b >&2; head -c 300000 /dev/zero | tr '\\0' a"}, 0,
         big_a, big_b},
        {"standard input is empty, not the caller's", {"cat"}, 0, "", ""},
        {"ended by a signal", {"sh", "-c", "kill -TERM $$"}, 128 + SIGTERM, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto run = platform::run_program(c.argv);
        // A program that ran and failed is still a value here, whatever its status; the error side
        // is for a program that could not be started.
        ASSERT_TRUE(run) << run.error().full_text();
        EXPECT_EQ(run->exit_status, c.status);
        EXPECT_EQ(run->out, c.out);
        EXPECT_EQ(run->err, c.err);
    }
}

TEST(RunProgram, ProgramThatCannotStartIsAnErrorValue) {
    // Three ways to fail: a bare name that the PATH search does not find, an absolute path that
    // does not exist, and a file that exists but is not executable.
    for (const std::vector<std::string>& argv : std::vector<std::vector<std::string>>{
             {"qv-no-such-program-anywhere", "x"}, {"/nonexistent/qv-program"}, {"/etc/hostname"}}) {
        auto run = platform::run_program(argv);
        ASSERT_FALSE(run) << argv[0];
        EXPECT_TRUE(run.error().full_text().starts_with("cannot start " + argv[0] + ": ")) << run.error().full_text();
    }
    // With no argv[0] there is no program to name, so just the failure is checked and not its
    // text.
    EXPECT_FALSE(platform::run_program({}));
}

// The started program holds none of this process's files: a socket left open across exec would keep the
// host's port taken for as long as the program runs.
TEST(RunProgram, StartedProgramGetsNoneOfTheCallersFilesNorItsIgnoredSignals) {
    const int fd = ::open("/dev/null", O_RDONLY);  // without close-on-exec, as Asio opens its sockets
    // Descriptors 0 to 2 are the standard streams, which a started program has open in any case;
    // the probe means something from 3 upwards.
    ASSERT_GE(fd, 3);
    // The shell looks in its own /proc/self/fd for the same number. The result is checked after
    // the close below, so a failed assertion cannot leak the descriptor into later tests.
    auto run = platform::run_program(
        {"sh", "-c", "if [ -e /proc/self/fd/" + std::to_string(fd) + " ]; then echo open; else echo closed; fi"});
    ::close(fd);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->out, "closed");

    // A program writing into a closed pipe ends quietly with SIGPIPE, as it would from a terminal.
    struct sigaction ignore {};
    struct sigaction old {};
    // An ignored signal stays ignored across exec, unlike a handler. If the program inherited
    // this, `yes` would get a write error instead of SIGPIPE and complain on standard error, which
    // the empty `err` below rules out. The old action is put back before the assertions, since a
    // failed ASSERT leaves the test at once.
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &old);
    auto piped = platform::run_program({"sh", "-c", "yes | head -c 3 >/dev/null; echo done"});
    ::sigaction(SIGPIPE, &old, nullptr);
    ASSERT_TRUE(piped);
    EXPECT_EQ(piped->out, "done");
    EXPECT_EQ(piped->err, "");
}

TEST(RunProgram, SucceededReadsTheOutcome) {
    const auto ok = platform::succeeded(platform::run_program({"true"}), "true");
    EXPECT_TRUE(ok);
    // The program's own trimmed complaint is the whole error text; the name "reg" does not appear
    // in it. The name serves when standard error is empty, as in the next case, while a failure to
    // start keeps its own message.
    const auto said = platform::succeeded(platform::run_program({"sh", "-c", "echo ' no such value ' >&2; exit 1"}), "reg");
    ASSERT_FALSE(said);
    EXPECT_EQ(said.error().full_text(), "no such value");
    const auto silent = platform::succeeded(platform::run_program({"sh", "-c", "exit 4"}), "sh");
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error().full_text(), "sh ended with status 4");
    const auto missing = platform::succeeded(platform::run_program({"qv-no-such-program"}), "qv-no-such-program");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().full_text().starts_with("cannot start qv-no-such-program")) << missing.error().full_text();
}

// ---- Autostart

// The arguments a desktop would run for an Exec= value, as the Desktop Entry rules read it: the value's own
// escapes first, then "%%", then quoting.
std::vector<std::string> exec_arguments(std::string_view value) {
    // First pass, the value's own escapes. A quoted dollar sign needs both passes: `"a\\$b"`
    // becomes `"a\$b"` here, and the second pass then drops the remaining backslash and yields the
    // argument a$b.
    std::string unescaped;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char next = i + 1 < value.size() ? value[i + 1] : '\0';
        // A backslash before any other character stays as it is, and that character is handled in
        // the next round; the quoting pass may still need the pair.
        if (value[i] != '\\' || std::string_view("sntr\\").find(next) == std::string_view::npos || next == '\0') {
            unescaped += value[i];
            continue;
        }
        unescaped += next == 's' ? ' ' : next == 'n' ? '\n' : next == 't' ? '\t' : next == 'r' ? '\r' : '\\';
        ++i;
    }
    std::vector<std::string> args;
    std::string current;
    bool in_quotes = false;
    // Tells an argument that has begun from none at all, so that `""` gives one empty argument
    // while a run of spaces gives no extra ones.
    bool any = false;
    for (std::size_t i = 0; i < unescaped.size(); ++i) {
        const char c = unescaped[i];
        // Checked before the quoting, so "%%" becomes one "%" inside and outside quotes alike. A
        // single "%" falls through and is kept as an ordinary character.
        if (c == '%' && i + 1 < unescaped.size() && unescaped[i + 1] == '%') {
            current += '%';
            ++i;
            any = true;
        } else if (in_quotes && c == '\\' && i + 1 < unescaped.size()) {
            current += unescaped[++i];
        } else if (c == '"') {
            in_quotes = !in_quotes;
            any = true;
        } else if (c == ' ' && !in_quotes) {
            if (any) args.push_back(current);
            current.clear();
            any = false;
        } else {
            current += c;
            any = true;
        }
    }
    // The last argument has no space after it to end it.
    if (any) args.push_back(current);
    return args;
}

// Takes the first Exec= line of the entry in whatever group it stands, and returns empty when
// there is none. The value stays escaped, ready for exec_arguments.
std::string exec_value(const std::string& entry) {
    std::istringstream lines(entry);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("Exec=")) return line.substr(5);
    }
    return {};
}

TEST(Autostart, RoundTripKeepsAnyProgramPathWhole) {
    TempDir dir;
    const fs::path folder = dir.path() / "autostart";
    const fs::path ran = dir.path() / "ran";
    const bool have_gio = !find_program("gio").empty();
    // Each name becomes a folder in the program's path, so its quotes, dollar signs, percent sign,
    // tab or newline must survive the trip through the entry.
    for (const std::string name : {"plain", "we\"ird $x\\y `z`", "sure; (not) 'a' <b>|&#*?~", "100% sure", "tab\tand\nline"}) {
        SCOPED_TRACE(name);
        const fs::path program_dir = dir.path() / name;
        fs::create_directories(program_dir);
        const fs::path program = program_dir / "quorvane";
        // The script records the path it was started under and its argument count. The output file
        // lies outside the oddly named folder, so its path can stand in plain single quotes.
        write_script(program, "printf '%s|%s' \"$0\" \"$#\" > '" + ran.string() + "'\n");

        auto store = platform::autostart_store(folder, program.string());
        // The autostart folder does not exist yet on the first round: that reads as off, and add()
        // has to make it.
        EXPECT_FALSE(store->query());
        ASSERT_TRUE(store->add());
        EXPECT_TRUE(store->query());
        const fs::path file = folder / "quorvane.desktop";
        const std::string entry = read_whole(file);
        EXPECT_TRUE(entry.starts_with("[Desktop Entry]\n")) << entry;
        EXPECT_NE(entry.find("\nType=Application\n"), std::string::npos) << entry;
        // A newline from the program's path written out raw would make a seventh line and split
        // the Exec value.
        EXPECT_EQ(std::count(entry.begin(), entry.end(), '\n'), 6) << "one line per key: " << entry;
        EXPECT_EQ(exec_arguments(exec_value(entry)), std::vector<std::string>{program.string()}) << entry;

        // GLib's reading of the entry, as a desktop's autostart runs it. GLib looks the program up before it
        // undoes "%%", so it cannot start a program with "%" in its path however the entry is written.
        if (have_gio && name.find('%') == std::string::npos) {
            // Clears the output of the round before, which would otherwise end the wait below at
            // once.
            fs::remove(ran);
            auto launched = platform::run_program({"gio", "launch", file.string()});
            ASSERT_TRUE(launched);
            EXPECT_EQ(launched->exit_status, 0) << launched->err;
            // The launch can return before the script has written its line. The text "|0" comes
            // last, so waiting for it also avoids reading half a line.
            EXPECT_TRUE(wait_until([&] { return read_whole(ran).ends_with("|0"); }, 20s));
            EXPECT_EQ(read_whole(ran), program.string() + "|0");
        }

        ASSERT_TRUE(store->remove());
        EXPECT_FALSE(store->query());
        EXPECT_FALSE(fs::exists(file));
        EXPECT_TRUE(store->remove()) << "removing what is gone";
    }
}

TEST(Autostart, EntrySwitchedOffByTheDesktopReadsAsOff) {
    TempDir dir;
    auto store = platform::autostart_store(dir.path(), "/usr/bin/quorvane");
    const fs::path file = dir.path() / "quorvane.desktop";
    // Spaces around "=" are allowed, and a Hidden key in a later group says nothing about the
    // entry itself, so the last case still reads as on.
    const std::pair<const char*, bool> cases[] = {
        {"[Desktop Entry]\nExec=/usr/bin/quorvane\n", true},
        {"[Desktop Entry]\nExec=/usr/bin/quorvane\nHidden=true\n", false},
        {"[Desktop Entry]\nExec=/usr/bin/quorvane\nX-GNOME-Autostart-enabled = false\n", false},
        {"[Desktop Entry]\nExec=/usr/bin/quorvane\n[Desktop Action x]\nHidden=true\n", true},
    };
    for (const auto& [contents, on] : cases) {
        std::ofstream(file, std::ios::binary | std::ios::trunc) << contents;
        // One store serves all cases while the file changes under it, so each query has to read
        // the file afresh.
        EXPECT_EQ(store->query(), on) << contents;
    }
}

TEST(Autostart, PathThatAnEntryCannotHoldIsRefused) {
    TempDir dir;
    // A byte that is not valid UTF-8, and a control character that the entry format has no escape
    // for. The refusal must also leave no file behind.
    for (const std::string& program : {std::string("/opt/bad\xff/quorvane"), std::string("/opt/bell\a/quorvane")}) {
        auto store = platform::autostart_store(dir.path(), program);
        EXPECT_FALSE(store->add());
        EXPECT_FALSE(fs::exists(dir.path() / "quorvane.desktop"));
    }
}

TEST(Autostart, UserFolderFollowsXdgConfigHomeWhenAbsolute) {
    TempDir dir;
    // Points the user's folder into the temporary directory, so the real autostart folder of
    // whoever runs the test is not touched.
    ScopedEnv home("HOME", dir.path().c_str());
    // An unset or relative XDG_CONFIG_HOME falls back to .config under HOME; an absolute one is
    // used as given.
    const std::pair<std::optional<std::string>, fs::path> cases[] = {
        {std::nullopt, dir.path() / ".config/autostart/quorvane.desktop"},
        {"relative/config", dir.path() / ".config/autostart/quorvane.desktop"},
        {(dir.path() / "xdg").string(), dir.path() / "xdg/autostart/quorvane.desktop"},
    };
    for (const auto& [xdg, expected] : cases) {
        ScopedEnv config("XDG_CONFIG_HOME", xdg);
        auto store = platform::user_autostart_store();
        ASSERT_TRUE(store) << store.error().full_text();
        ASSERT_TRUE((*store)->add());
        EXPECT_TRUE(fs::exists(expected)) << expected;
        // The user's store takes no program path: the entry names the running program, here the
        // test binary.
        EXPECT_EQ(exec_arguments(exec_value(read_whole(expected))), std::vector<std::string>{*platform::own_executable()});
        ASSERT_TRUE((*store)->remove());
    }
}

// ---- Openers

TEST(Openers, OnlyWebAndMailAddressesReachXdgOpen) {
    TempDir dir;
    FakeDesktopPrograms programs(dir.path() / "bin");
    programs.record_xdg_open();
    auto opener = platform::xdg_url_opener();
    // The scheme is compared without regard to case and as a whole, so "HTTPS:" passes and
    // "httpx:" does not. A leading space is not trimmed away, and "--help" would reach xdg-open as
    // an option.
    const std::pair<const char*, bool> cases[] = {
        {"https://example.org/help?a=1&b=$(id)", true},
        {"http://127.0.0.1:8080/", true},
        {"HTTPS://EXAMPLE.ORG/", true},
        {"mailto:help@example.org?subject=Hi there", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"ftp://example.org/", false},
        {"httpx://example.org/", false},
        {"/usr/bin/xterm", false},
        {"--help", false},
        {"", false},
        {" https://example.org/", false},
    };
    // The started programs run side by side and may record in any order, so the lines are compared
    // as a multiset, which still notices an address opened twice.
    std::multiset<std::string> wanted;
    for (const auto& [address, opens] : cases) {
        EXPECT_EQ(bool(opener->open_url(address)), opens) << address;
        if (opens) wanted.insert(address);
    }
    const auto recorded_lines = [&] {
        std::multiset<std::string> lines;
        std::istringstream in(programs.recorded());
        for (std::string line; std::getline(in, line);) lines.insert(line);
        return lines;
    };
    // Waits for at least the expected number of lines; the exact comparison after it then fails on
    // a refused address that was recorded as well.
    EXPECT_TRUE(wait_until([&] { return recorded_lines().size() >= wanted.size(); }, 30s));
    EXPECT_EQ(recorded_lines(), wanted);
    // Every xdg-open started has ended and been reaped, not left behind as a zombie.
    EXPECT_TRUE(wait_until([] { return children_named("xdg-open").empty(); }, 30s));
}

TEST(Openers, FolderOpenerHandsOnlyAnAbsoluteFolder) {
    TempDir dir;
    FakeDesktopPrograms programs(dir.path() / "bin");
    programs.record_xdg_open();
    // Handed over as given, this relative name would look like an option to xdg-open. The recorded
    // line must therefore be the absolute path, which starts with "/".
    const fs::path folder = dir.path() / "--version received files";
    fs::create_directories(folder);
    std::ofstream(folder / "report.desktop") << "[Desktop Entry]\n";
    auto opener = platform::xdg_folder_opener();

    // The working directory belongs to the whole process, so it is put back before any expectation
    // is checked.
    const fs::path cwd = fs::current_path();
    fs::current_path(dir.path());
    const bool relative_opened = bool(opener->open_folder("--version received files"));
    fs::current_path(cwd);
    EXPECT_TRUE(relative_opened);
    EXPECT_FALSE(opener->open_folder(folder / "report.desktop")) << "a file is not a folder";
    EXPECT_FALSE(opener->open_folder(dir.path() / "missing"));

    EXPECT_TRUE(wait_until([&] { return !programs.recorded().empty(); }, 30s));
    // A single line also shows that the file and the missing folder were not handed over.
    EXPECT_EQ(programs.recorded(), folder.string() + "\n");
    EXPECT_TRUE(wait_until([] { return children_named("xdg-open").empty(); }, 30s));
}

TEST(Openers, MissingXdgOpenIsAnErrorValue) {
    TempDir dir;
    FakeDesktopPrograms programs(dir.path() / "bin", true);
    // The failure must come back from the call itself, not just show up later in a child process.
    EXPECT_FALSE(platform::xdg_url_opener()->open_url("https://example.org/"));
    EXPECT_FALSE(platform::xdg_folder_opener()->open_folder(dir.path()));
}

// ---- Restart

// An update replaced the running program's file: the link then names the old file with " (deleted)" after
// it, and the restart starts the new file under the original name, without arguments.
TEST(Restart, ReplacedProgramIsStartedUnderItsOwnName) {
    TempDir dir;
    const fs::path program = dir.path() / "my app (1)";
    // A copied binary, since for a script the exe link would name its interpreter and not the
    // program.
    fs::copy_file("/bin/sleep", program);
    ChildProcess running = ChildProcess::spawn({program.string(), "60"});
    const std::string link = "/proc/" + std::to_string(running.pid()) + "/exe";
    // Until the child has executed the copy, its link may still name another program. The
    // error-code overload gives an empty path on failure, so the wait simply goes on.
    ASSERT_TRUE(wait_until([&] {
        std::error_code ec;
        return fs::read_symlink(link, ec) == program;
    }));

    // The old file has to be unlinked, not overwritten: Linux refuses writes to a running binary,
    // and the new file must be a different one for the link to say " (deleted)".
    fs::remove(program);
    const fs::path ran = dir.path() / "ran";
    write_script(program, "printf '%s|%s' \"$0\" \"$#\" > '" + ran.string() + "'\n");
    ASSERT_EQ(fs::read_symlink(link).string(), program.string() + " (deleted)");

    auto named = platform::program_of_link(link);
    ASSERT_TRUE(named) << named.error().full_text();
    EXPECT_EQ(*named, program.string());
    // The link belongs to the sleeping child, so the restarter starts that program's replacement
    // while this test process carries on.
    ASSERT_TRUE(platform::self_restarter(link)->restart_self());
    EXPECT_TRUE(wait_until([&] { return read_whole(ran).ends_with("|0"); }, 30s));
    EXPECT_EQ(read_whole(ran), program.string() + "|0");
    // The old sleeper and the restarted script both run under the name "my app (1)", so the
    // sleeper has to be stopped before the wait for no such child can succeed.
    running.stop();
    EXPECT_TRUE(wait_until([] { return children_named("my app (1)").empty(); }, 30s));
}

TEST(Restart, UnreadableLinkIsAnErrorValue) {
    EXPECT_FALSE(platform::program_of_link("/proc/self/no-such-link"));
    EXPECT_FALSE(platform::self_restarter("/proc/self/no-such-link")->restart_self());
    auto own = platform::own_executable();
    ASSERT_TRUE(own) << own.error().full_text();
    // Compares the files themselves and not the path text, so a symbolic link along the way makes
    // no difference.
    EXPECT_TRUE(fs::equivalent(*own, "/proc/self/exe"));
}

}  // namespace
}  // namespace qv::testing
