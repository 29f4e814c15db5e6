/*
 * Runs a host program as a child process and talks to it from outside, as a viewer would.
 * HostProcess fixes the child's environment, and a reader thread gathers its output under a mutex
 * so that tests can wait for text in it. ScriptedViewer connects to the host's port and turns each
 * coroutine of the protocol into a blocking call with a time limit. A handshake must succeed
 * before messages can be sent or received, because it creates the keys they use.
 */
#include "tests/support/blackbox_support.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace qv::testing {

// Binding to port 0 lets the system choose an unused port. The acceptor closes on return, which
// leaves the number for the host to bind.
std::uint16_t free_port() {
    asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return a.local_endpoint().port();
}

// A file that cannot be opened gives an empty string, not an error.
std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Gives nullopt when ffprobe is not installed, which a caller can tell apart from a probe that ran
// and failed.
std::optional<RunResult> probe_h264_stream(const std::vector<common::VideoFrame>& frames,
                                           const std::filesystem::path& path, const std::string& entries) {
    const std::string ffprobe = find_program("ffprobe");
    if (ffprobe.empty()) return std::nullopt;
    {
        // The inner scope closes the file, so its last buffered bytes are on disk before ffprobe
        // reads it.
        std::ofstream out(path, std::ios::binary);
        for (const auto& f : frames) out.write(reinterpret_cast<const char*>(f.data.data()), f.data.size());
    }
    return run_program({ffprobe, "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries", entries,
                        "-of", "csv=p=0", path.string()});
}

// Keeps one entry per name: a later value replaces the earlier one. A nullopt value is stored too
// and means that the variable is to be unset.
void HostEnv::set(const std::string& name, std::optional<std::string> value) {
    for (auto& [n, v] : vars) {
        if (n == name) {
            v = std::move(value);
            return;
        }
    }
    vars.emplace_back(name, std::move(value));
}

HostProcess::HostProcess(const std::string& program, const std::filesystem::path& home, std::uint16_t native_port,
                         std::uint16_t web_port, Options options) {
    HostEnv env;
    env.set("HOME", home.string());
    env.set("USERPROFILE", std::nullopt);
    env.set("QV_NATIVE_PORT", std::to_string(native_port));
    env.set("QV_HTTP_PORT", std::to_string(web_port));
    env.set("QV_NATIVE_BIND", std::nullopt);
    env.set("QV_WEB_BIND", std::nullopt);
    env.set("QV_LAN", "0");
    env.set("QV_TEST_PATTERN", "1");
    env.set("QV_TEST_TONE", "1");
    env.set("QV_INPUT_DRY", "1");
    env.set("NO_COLOR", "1");
    env.set("SPDLOG_LEVEL", std::nullopt);
    // These are unset explicitly, or values from the shell that runs the tests would reach the
    // host.
    for (const char* v : {"QUORVANE_PASS", "QV_EPHEMERAL_PASSWORD", "QV_NEW_PASSWORD", "QUORVANE_AUTO_ACCEPT",
                          "QV_MAX_NATIVE_SESSIONS", "QV_RV_SERVER", "QV_RV_FP", "QV_WEB_URL", "QV_QUALITY", "QV_FPS",
                          "QV_MAX_WIDTH", "QV_BITRATE_BPS", "QUORVANE_DIR"}) {
        env.set(v, std::nullopt);
    }
    // Applied last so that a test's choice wins: QV_LAN set to "1" here replaces the "0" above.
    for (auto& [n, v] : options.env.vars) env.set(n, v);

    // The child inherits this process's environment, so these objects must stay alive until spawn
    // has run.
    std::vector<std::unique_ptr<ScopedEnv>> scoped;
    for (auto& [n, v] : env.vars) scoped.push_back(std::make_unique<ScopedEnv>(n.c_str(), v));

    stderr_path_ = home / "host-stderr.txt";
    SpawnOptions spawn;
    spawn.capture_stdout = true;
    spawn.stderr_path = stderr_path_.string();
    int in[2] = {-1, -1};
    if (options.stdin_pipe) {
        if (pipe(in) != 0) throw std::runtime_error("pipe failed");
        // The read end becomes the child's standard input.
        spawn.pass_fds.emplace_back(in[0], 0);
        spawn.stdin_path = "";
    }
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), options.args.begin(), options.args.end());
    child_ = ChildProcess::spawn(argv, spawn);
    if (options.stdin_pipe) {
        // The child has its own copy of the read end; this side keeps only the write end, for
        // answer().
        close(in[0]);
        stdin_fd_ = in[1];
    }
    // Started last, because the thread reads from child_, which must be set by then.
    reader_ = std::thread([this] { read_output(); });
}

// The child is stopped before the join: the reader blocks in read() until the child's output ends.
HostProcess::~HostProcess() {
    child_.stop();
    if (stdin_fd_ >= 0) close(stdin_fd_);
    if (reader_.joinable()) reader_.join();
}

// The end of the output also wakes the wait, so a host that exits early fails at once instead of
// using up kPatience. The second count decides the result, so text in the last output before the
// end still counts.
bool HostProcess::wait_for(const std::string& text, std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return occurrences(text) >= count || closed_; }) &&
           occurrences(text) >= count;
}

std::size_t HostProcess::count(const std::string& text) {
    std::lock_guard lock(mutex_);
    return occurrences(text);
}

std::string HostProcess::output() {
    std::lock_guard lock(mutex_);
    return out_;
}

// A host still running after kPatience is killed. Joining the reader afterwards means that
// output() holds everything the host printed.
int HostProcess::wait_exit() {
    if (!wait_until([&] { return !child_.running(); }, kPatience)) child_.stop(SIGKILL);
    const int status = child_.wait();
    if (reader_.joinable()) reader_.join();
    return status;
}

// Needs a host started with stdin_pipe. The newline completes the line for a host that reads by
// lines.
void HostProcess::answer(const std::string& line) {
    const std::string text = line + "\n";
    (void)!write(stdin_fd_, text.data(), text.size());
}

void HostProcess::stop() {
    child_.stop();
    if (reader_.joinable()) reader_.join();
}

// The caller must hold mutex_, and text must not be empty, or the search would not advance.
// Matches do not overlap: "aa" occurs twice in "aaaa".
std::size_t HostProcess::occurrences(const std::string& text) const {
    std::size_t n = 0;
    for (auto pos = out_.find(text); pos != std::string::npos; pos = out_.find(text, pos + text.size())) ++n;
    return n;
}

void HostProcess::read_output() {
    char buffer[4096];
    for (;;) {
        // Reads before taking the lock, so waiting for output does not block the methods that look
        // at it. Text split across two reads is still found, since searches cover all of out_.
        const ssize_t n = read(child_.stdout_fd(), buffer, sizeof buffer);
        std::lock_guard lock(mutex_);
        if (n <= 0) {
            closed_ = true;
            changed_.notify_all();
            return;
        }
        out_.append(buffer, static_cast<std::size_t>(n));
        changed_.notify_all();
    }
}

ScriptedViewer::ScriptedViewer(std::uint16_t port) : socket_(io_) {
    boost::system::error_code ec;
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (ec) throw std::runtime_error("connect failed: " + ec.message());
}

template <class T>
T ScriptedViewer::run(asio::awaitable<T> task) {
    using namespace asio::experimental::awaitable_operators;
    // Races the task against a timer; index 0 means that the task finished first. as_tuple makes a
    // cancelled timer give a value instead of throwing.
    auto guarded = [](asio::awaitable<T> t) -> asio::awaitable<std::optional<T>> {
        asio::steady_timer timer(co_await asio::this_coro::executor, kPatience);
        auto r = co_await (std::move(t) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (r.index() == 0) co_return std::move(std::get<0>(r));
        co_return std::nullopt;
    };
    auto fut = asio::co_spawn(io_, guarded(std::move(task)), asio::use_future);
    // The context stops when it runs out of work, so without a restart the second call's run()
    // would return at once.
    io_.restart();
    io_.run();
    auto out = fut.get();
    if (!out) throw std::runtime_error("the host did not answer in time");
    return std::move(*out);
}

// Protocol errors come back in the result, but a host that stays silent makes run() throw.
common::Expected<common::Bytes> ScriptedViewer::read_frame(std::size_t limit) {
    return run(common::read_blob(stream_, limit));
}

common::Expected<void> ScriptedViewer::write_frame(const common::Bytes& body) {
    return run(common::write_blob(stream_, body));
}

common::Expected<void> ScriptedViewer::handshake(const std::string& password) {
    auto hello = read_frame();
    if (!hello) return std::move(hello).error();
    return finish_handshake(*hello, password);
}

// keys_ is set only after the host's proof has been verified, so a failure at any step leaves it
// as it was.
common::Expected<void> ScriptedViewer::finish_handshake(const common::Bytes& hello, const std::string& secret) {
    auto client = common::run_client_handshake(hello, secret);
    if (!client) return std::move(client).error();
    if (auto w = write_frame(client->reply); !w) return w;
    auto verdict = read_frame();
    if (!verdict) return std::move(verdict).error();
    auto proof = common::parse_handshake_result(*verdict);
    if (!proof) return std::move(proof).error();
    auto keys =
        common::verify_host_proof(client->host_proof_key.span(), client->transcript, std::move(client->keys), *proof);
    if (!keys) return std::move(keys).error();
    keys_.emplace(std::move(*keys));
    return {};
}

// The first hello is read only to get past it. After the device record the host sends a second
// hello, and that one is answered with the token as the secret.
common::Expected<void> ScriptedViewer::handshake_device(const std::string& token) {
    auto hello = read_frame();
    if (!hello) return std::move(hello).error();
    if (auto w = write_frame(common::make_device_record(token)); !w) return w;
    auto device_hello = read_frame();
    if (!device_hello) return std::move(device_hello).error();
    // A refusing host sends a verdict in place of the second hello. Its error is passed on, while
    // a verdict of success makes no sense at this point and becomes an error.
    if (!common::parse_host_hello(*device_hello)) {
        auto refusal = common::parse_handshake_result(*device_hello);
        return refusal ? common::Error("unexpected verdict") : refusal.error();
    }
    return finish_handshake(*device_hello, token);
}

common::Expected<void> ScriptedViewer::send(const common::WireMsg& msg) {
    return run(common::write_secure_message(stream_, keys_->send, msg));
}

common::Expected<common::WireMsg> ScriptedViewer::receive() {
    return run(common::read_secure_message(stream_, keys_->receive, common::kMaxBlob));
}

// Sends the version and then the credentials without waiting for an answer; the caller reads that
// with receive().
common::Expected<void> ScriptedViewer::login(const std::string& auth_json, std::uint32_t version) {
    common::Login l;
    l.version = version;
    if (auto w = send(common::WireMsg{l}); !w) return w;
    return send(common::WireMsg{common::wire::Json{auth_json}});
}

// True when the read ends in an error, such as end of file. A byte that arrives instead gives
// false and is lost, so expected messages should be read first; silence throws.
bool ScriptedViewer::closed_by_host() {
    std::uint8_t byte;
    auto r = run(stream_.read_some(std::span(&byte, 1)));
    return static_cast<bool>(r.ec);
}

}  // namespace qv::testing
