// The viewer-message dispatcher of one registered session, with fake services around it: an operator
// that refuses every question at once, input events that go nowhere, the test-pattern screen and a
// private HOME with its own shared folder. Each input is a few messages, one per line, to a new
// session. Whatever they hold, the dispatcher returns, every reply is one compact JSON object with a
// type, and the session's downloads and listings stay within their caps.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "common/strict_json.hpp"
#include "host/core/dispatch.hpp"
#include "host/core/host_session.hpp"
#include "host/sessions/sessions.hpp"

namespace {

namespace asio = boost::asio;
using namespace qv;

class RefusingOperator final : public host::Operator {
public:
    host::ApprovalDecision ask_connection_approval(const host::ApprovalQuestion&) override {
        return host::ApprovalDecision::Deny;
    }
    bool ask_file_access(std::string_view) override { return false; }
    bool ask_trust_relay_certificate(std::string_view, std::string_view) override { return false; }
    bool ask_switch_sides(std::string_view) override { return false; }
    bool ask_show_screen(std::string_view, std::string_view) override { return false; }
    bool ask_share_screens(std::string_view, std::uint64_t, std::uint64_t) override { return false; }
    void close() override {}
};

struct World {
    World() {
        char home_template[] = "/tmp/qv-fuzz-home-XXXXXX";
        home = mkdtemp(home_template);
        shared = home / "shared";
        std::filesystem::create_directories(shared / "folder");
        // No direct path: its engine is a real network peer, not part of the dispatcher.
        std::filesystem::create_directories(home / ".config/quorvane");
        std::ofstream(home / ".config/quorvane/settings.json") << R"({"direct_off": true})";
        std::ofstream(shared / "note.txt") << "hello";
        std::ofstream(shared / "folder" / "big.bin") << std::string(300'000, 'b');
        setenv("HOME", home.c_str(), 1);
        setenv("QUORVANE_DIR", shared.c_str(), 1);
        setenv("QV_TEST_PATTERN", "1", 1);
        setenv("QV_TEST_TONE", "1", 1);
        setenv("QV_INPUT_DRY", "1", 1);
        unsetenv("DISPLAY");
        unsetenv("QUORVANE_AUTO_ACCEPT");
        tasks_thread = std::thread([this] { io.run(); });
        // Input events go nowhere instead of to the input driver.
        context = std::make_shared<const host::HostContext>(host::HostContext{
            std::make_shared<RefusingOperator>(), io.get_executor(), std::make_shared<asio::thread_pool>(2), nullptr,
            [](const common::InputEvent&) -> common::Expected<void> { return {}; }});
    }

    std::filesystem::path home;
    std::filesystem::path shared;
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    std::thread tasks_thread;
    std::shared_ptr<const host::HostContext> context;
};

World& world() {
    static World* w = new World();  // lives for the whole run; the tasks thread never stops
    return *w;
}

void check_reply(const std::string& text) {
    auto value = common::parse_strict_json(text);
    if (!value || !value->is_object() || !value->contains("t") || !(*value)["t"].is_string()) std::abort();
    if (common::compact_json(*value) != text) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    World& w = world();
    auto [tx, rx] = common::make_bounded_queue<std::string>(64);
    auto [etx, erx] = common::make_bounded_queue<common::FileChunk>(4);
    {
        auto session = host::new_host_session(
            host::register_session("Fuzz", "app 10.0.0.2:5000", true, host::AccessClass::Ordinary, true),
            host::new_send_window(false), std::move(tx), host::DirectPathKit{}, w.context);
        host::set_event_sender(session, std::move(etx));
        std::string_view rest(reinterpret_cast<const char*>(data), size);
        while (!rest.empty()) {
            const std::size_t end = rest.find('\n');
            const std::string_view message = rest.substr(0, end);
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
            (void)host::dispatch_viewer_message(session, message);
            if (session.files.downloads_running->load() > host::kMaxSessionDownloads) std::abort();
            if (session.files.listings->load() > host::kMaxSessionListings) std::abort();
            for (auto got = rx.try_recv(); got.status == common::QueueStatus::Item; got = rx.try_recv()) {
                check_reply(*got.item);
            }
        }
    }
    // The session is gone: its tasks find their channels closed and end on their own.
    return 0;
}
