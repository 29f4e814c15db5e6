/*
 * Starts the host, takes desktop-app connections until a stop is requested or accepting fails for
 * good, and then winds everything down in a fixed order. run_host binds the native port first and
 * only afterwards starts the relay link, the web server and the beacon thread; from then on it
 * returns through end_host. An accepted socket must get a handshake place and then a session
 * permit, and both travel into the task that serves it. Sessions, background tasks and the end
 * share one HostContext, whose list of open connections tells end_host when the last one has gone.
 */
#include "host/server/server.hpp"

#include "host/core/screens.hpp"
#include "host/p2p/direct_path.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <functional>
#include <vector>
#include <atomic>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "common/beacon.hpp"
#include "common/env.hpp"
#include "common/ids.hpp"
#include "common/logging.hpp"
#include "common/protocol.hpp"
#include "common/text.hpp"
#include "common/tls.hpp"
#include "host/auth/auth.hpp"
#include "host/server/banner.hpp"
#include "host/files/files.hpp"
#include "host/files/uploads.hpp"
#include "host/lib/host_env.hpp"
#include "host/lib/listener.hpp"
#include "host/lib/open_connections.hpp"
#include "host/server/native_session.hpp"
#include "host/server/relay_link.hpp"
#include "host/status/status.hpp"
#include "host/web/web_server.hpp"
#include "host/lib/computer.hpp"
#include "host/lib/runtime.hpp"
#include "host/lib/worker_thread.hpp"
#include "host/server/host_workers.hpp"
#include "host/sessions/sessions.hpp"
#include "host/server/server_log.hpp"

namespace qv::host {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;
using common::Error;

// Interface names of the IPv4 default routes, from the kernel's route table.
std::optional<std::set<std::string>> default_route_interfaces() {
    // An unreadable table gives nullopt and a table without a default route gives an empty set;
    // local_network_address falls back to loopback for both.
    std::ifstream in("/proc/net/route");
    if (!in) return std::nullopt;
    std::set<std::string> out;
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string iface, destination;
        if (fields >> iface >> destination && destination == "00000000") out.insert(iface);
    }
    return out;
}

using StopChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// How long the sessions get to say goodbye before their connections are shut, and how long after that
// the host waits for their tasks to end.
constexpr auto kSessionGoodbyeWait = std::chrono::seconds(2);
// Applied twice in end_host, to the connections and then to the background tasks, so the timed
// waits add up to about 2 + 10 + 10 = 22 seconds at worst.
constexpr auto kConnectionEndWait = std::chrono::seconds(10);

// The entry is a local of this coroutine, so it spans the whole of serve_native_connection,
// including its closing log line.
asio::awaitable<void> serve_tracked(tcp::socket socket, tcp::endpoint peer, SessionLimit::Permit permit,
                                    std::shared_ptr<const HostContext> host, HandshakeGate::Place handshake) {
    // The handle has to be read before the next line moves the socket away, since a moved-from
    // socket no longer has it.
    const OpenConnections::Entry tracked(host->connections, socket.native_handle());
    co_await serve_native_connection(std::move(socket), peer, std::move(permit), std::move(host), std::move(handshake));
}

// The run's background tasks (the relay link, the web server), each on a strand of its own: cancelled at
// the host's end and awaited there.
class BackgroundTasks {
public:
    void spawn(const asio::any_io_executor& executor, asio::awaitable<void> task) {
        // A cancellation signal may not be emitted while its task runs on another thread. Giving
        // each task a strand lets cancel() post the emit to where the task itself runs.
        auto strand = asio::make_strand(executor);
        auto signal = std::make_shared<asio::cancellation_signal>();
        // Counted before the launch, so running() cannot read 0 for a task that is already under
        // way.
        running_->fetch_add(1);
        // The handler runs however the task ends; an exception is dropped and just lowers the
        // count. It also holds the signal, which must outlive the slot bound to the task.
        asio::co_spawn(strand, std::move(task),
                       asio::bind_cancellation_slot(signal->slot(), [running = running_, signal](std::exception_ptr) {
                           running->fetch_sub(1);
                       }));
        tasks_.push_back(Task{strand, std::move(signal)});
    }

    // Only asks: the emits are posted, so tasks may still be running when this returns, and
    // running() shows when they are done.
    void cancel() {
        for (const Task& task : tasks_) {
            // Terminal is the one kind of cancellation that a coroutine started with co_spawn
            // accepts by default; a weaker kind would be filtered out.
            asio::post(task.strand, [signal = task.signal] { signal->emit(asio::cancellation_type::terminal); });
        }
    }

    std::size_t running() const { return running_->load(); }

private:
    struct Task {
        asio::strand<asio::any_io_executor> strand;
        std::shared_ptr<asio::cancellation_signal> signal;
    };
    std::vector<Task> tasks_;
    // Shared with the completion handlers, because a task that outlasts the wait in end_host still
    // lowers the count after this object is gone.
    std::shared_ptr<std::atomic<std::size_t>> running_ = std::make_shared<std::atomic<std::size_t>>(0);
};

// Waits until `count` gives 0 or the time is up; true when it gave 0.
asio::awaitable<bool> wait_until_none(const std::function<std::size_t()>& count,
                                      std::chrono::steady_clock::duration limit) {
    // The count is polled every 20 ms, so a limit of 2 seconds means roughly 100 looks. Each round
    // checks the count before the clock, so a count that reaches 0 during the last pause still
    // gives true.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (count() != 0) {
        if (std::chrono::steady_clock::now() >= deadline) co_return false;
        timer.expires_after(std::chrono::milliseconds(20));
        // as_tuple hands a timer error back as a value instead of throwing; the loop looks at the
        // count and the clock again either way.
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    co_return true;
}

// What the host's end stops and waits for.
struct HostRun {
    // These are references into run_host's frame, which stays suspended, and so alive, while it
    // awaits end_host.
    const HostContext& context;
    OpenConnections& open;
    BackgroundTasks& background;
    WorkerThread& beacon;
};

// The host's end in order: the announcing stops, open questions get their defaults, the background tasks
// are cancelled, sessions are told and given a moment, then every connection (native and browser) is shut
// and its task awaited; then the background tasks are awaited, the blocking pool is joined and last the worker
// threads that the sessions started are stopped.
asio::awaitable<common::Expected<void>> end_host(common::Expected<void> outcome, HostRun run) {
    // Blocks until the beacon thread has ended. With the local network off, or when the thread
    // failed to start, this is a default-made WorkerThread.
    run.beacon.stop_and_join();
    run.context.questions->close();
    // Requested this early but awaited further down, so the background tasks wind down during the
    // time the sessions are given anyway.
    run.background.cancel();
    OpenConnections& open = run.open;
    const auto connections = [&open] { return open.count(); };
    if (open.count() != 0) {
        // Each session is only notified here and its entry goes when its handle ends, so the wait
        // below watches the connections. They are shut by force only if some are left after the
        // goodbye time.
        close_all_sessions();
        if (!co_await wait_until_none(connections, kSessionGoodbyeWait)) {
            open.shut_all();
            if (!co_await wait_until_none(connections, kConnectionEndWait)) {
                // A late task does not hold up the end: it is logged and the shutdown goes on.
                server_log()->warn("{} connection(s) did not end in time", open.count());
            }
        }
    }
    BackgroundTasks& background = run.background;
    if (!co_await wait_until_none([&background] { return background.running(); }, kConnectionEndWait)) {
        server_log()->warn("{} background task(s) did not end in time", background.running());
    }
    // Joined after the waits for connections and background tasks, since those hold the context
    // and can hand work to this pool until they finish.
    run.context.blocking->join();
    stop_host_workers();
    co_return outcome;
}

}  // namespace

std::string read_computer_name() {
    char buf[256] = {};
    // POSIX leaves open whether a name that was cut short ends in a zero byte. The zeroed buffer
    // with its last byte held back guarantees one, so the string_view below stops inside it.
    if (gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "computer";
    std::string_view name(buf);
    // The kernel stores a host name as plain bytes with no promise of UTF-8, while the name goes
    // on into the status, the banner and the beacon.
    return common::utf8_lossy(std::span(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()));
}

std::string local_network_address() {
    auto routes = default_route_interfaces();
    if (!routes || routes->empty()) return "127.0.0.1";
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return "127.0.0.1";
    std::string found;
    for (ifaddrs* a = list; a; a = a->ifa_next) {
        // An interface without an address is listed with a null ifa_addr, so that test must come
        // before the family is read.
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !routes->contains(a->ifa_name)) continue;
        char text[INET_ADDRSTRLEN] = {};
        const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
        if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) {
            found = text;
            // Leaves the loop instead of returning, so the list is freed below on this path too.
            break;
        }
    }
    freeifaddrs(list);
    return found.empty() ? "127.0.0.1" : found;
}

std::string bind_host_from_env(const char* name, std::string_view fallback) {
    if (auto v = env_text(name)) return *v;
    return std::string(fallback);
}

std::uint64_t native_session_limit() {
    const auto value = common::env_unsigned("QV_MAX_NATIVE_SESSIONS", kMaxSessionLimit);
    // A limit of 0 would turn every connection away, so it gives the default of 8 just as a
    // missing value does.
    return value && *value != 0 ? *value : kDefaultNativeSessionLimit;
}

bool auto_accept_flag() { return auto_accept_enabled(); }

// The constructor is private, so make_shared cannot call it. The object must be owned by a
// shared_ptr because try_acquire uses shared_from_this.
std::shared_ptr<SessionLimit> SessionLimit::make(std::uint64_t permits) {
    return std::shared_ptr<SessionLimit>(new SessionLimit(permits));
}

// Never waits: with no permit left it returns nullopt, and the caller turns the connection away.
// Each permit shares ownership of the limit, so one held by a late session can still be given back
// after run_host has returned.
std::optional<SessionLimit::Permit> SessionLimit::try_acquire() {
    std::uint64_t n = available_.load(std::memory_order_acquire);
    while (n > 0) {
        // A plain decrement could take the count below 0 and wrap it to a huge number. With one
        // permit left, two callers may both read 1; one swaps it to 0, the other's exchange fails
        // and reloads n as 0, and its loop ends without a permit.
        if (available_.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel)) {
            return Permit(shared_from_this());
        }
    }
    return std::nullopt;
}

std::string peer_address_text(const tcp::endpoint& peer) {
    const auto addr = peer.address();
    // An IPv6 address contains colons itself, so the brackets mark where the port begins: ::1 with
    // port 5000 becomes [::1]:5000.
    if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(peer.port());
    return addr.to_string() + ":" + std::to_string(peer.port());
}

asio::awaitable<void> serve_native_connection(tcp::socket socket, tcp::endpoint peer, SessionLimit::Permit permit,
                                              std::shared_ptr<const HostContext> host,
                                              std::optional<HandshakeGate::Place> handshake) {
    common::tune_tcp(socket);
    const std::string peer_text = peer_address_text(peer);
    server_log()->info("native client: {}", peer_text);
    // Wrong passwords count per IP address: each connection comes from a new port.
    const std::string lockout_source = peer.address().to_string();
    // The callback and this function both need the one place. Keeping it behind a shared_ptr lets
    // login_over be copied without copying the place.
    auto shared_place = std::make_shared<std::optional<HandshakeGate::Place>>(std::move(handshake));
    auto login_over = [shared_place] {
        // Does nothing when the connection came without a place, or when the callback is used
        // after the reset below.
        if (*shared_place) (*shared_place)->release();
    };
    auto result =
        co_await run_native_session_direct(std::move(socket), peer_text, lockout_source, std::move(host), login_over);
    // Covers a session that ended before its login was over: the place is destroyed here even if a
    // copy of login_over is still held somewhere.
    shared_place->reset();
    // The place is free before the end is logged: a viewer that reads the line may take it at once.
    { const SessionLimit::Permit given_back = std::move(permit); }
    if (!result) {
        server_log()->warn("native client {} closed: {}", peer_text, result.error().full_text());
    }
}

void HostStop::request() {
    std::function<void()> wake;
    {
        std::lock_guard lock(mutex_);
        // Later requests do nothing, so the wake-up is not run a second time.
        if (requested_) return;
        requested_ = true;
        wake = wake_;
    }
    // Called after the lock is released, so a wake-up that calls back into this object does not
    // deadlock on the mutex.
    if (wake) wake();
}

bool HostStop::requested() const {
    std::lock_guard lock(mutex_);
    return requested_;
}

// The wake-up is stored and the flag read under one lock, so a request is not lost between them:
// an earlier request makes attach call the wake-up, a later one finds it in wake_. It must not be
// empty, since calling an empty std::function throws.
void HostStop::attach(std::function<void()> wake) {
    bool already = false;
    {
        std::lock_guard lock(mutex_);
        wake_ = wake;
        already = requested_;
    }
    if (already) wake();
}

// A request that has already copied the wake-up may still run it after this returns, so the
// callback must cope with a host that has ended; run_host's holds only a weak_ptr.
void HostStop::detach() {
    std::lock_guard lock(mutex_);
    wake_ = nullptr;
}

asio::awaitable<common::Expected<void>> run_host(HostOptions options) {
    auto executor = co_await asio::this_coro::executor;
    std::shared_ptr<Operator> questions = options.questions ? options.questions : make_console_operator();
    const std::shared_ptr<HostState> state = options.state ? options.state : std::make_shared<HostState>();
    state->start();
    // Stops the state on every way out of the coroutine. As a local it is destroyed after end_host
    // has been awaited, so the state stays started while the sessions end.
    struct StopState {
        HostState& state;
        ~StopState() { state.stop(); }
    } stop_state{*state};

    // Nothing to set up before the name: X11 has no per-process DPI mode and OpenSSL needs no provider installed.
    const std::string name = read_computer_name();
    record_computer_name(name);
    const InitPasswordResult password = init_password(options.new_password);
    const bool lan = lan_enabled();
    // With the local network off, both listeners stay on loopback unless QV_NATIVE_BIND or
    // QV_WEB_BIND says otherwise.
    const std::string default_bind = lan ? "0.0.0.0" : "127.0.0.1";
    const std::string native_bind = bind_host_from_env("QV_NATIVE_BIND", default_bind);
    const std::uint16_t native_port = env_u16("QV_NATIVE_PORT", common::kDefaultNativePort);
    const std::string listen_address = native_bind + ":" + std::to_string(native_port);

    auto bound = co_await bind_listener(listen_address);
    if (!bound) {
        co_return Error("cannot listen on " + listen_address +
                            " (is Quorvane already running? set QV_NATIVE_PORT to use another port)",
                        std::move(bound).error());
    }
    tcp::acceptor listener = std::move(*bound);

    // From here on this run holds the port. A second host on the same address and port has already
    // returned, so it does not sweep partial files that the first may still be writing.
    const std::string computer_id = common::load_or_create_host_id();
    const std::string host_secret = common::load_or_create_host_secret();
    // Uploads cut short by an earlier run's abrupt end left their hidden partial files behind.
    sweep_partial_files(received_files_dir());
    const std::uint16_t web_port = env_u16("QV_HTTP_PORT", common::kDefaultWebPort);
    const std::string local_address = local_network_address();
    const std::string web_bind = bind_host_from_env("QV_WEB_BIND", default_bind);
    const std::optional<RelaySettings> relay = relay_settings();
    const bool auto_accept = auto_accept_flag();

    std::optional<std::string> public_url;
    if (relay) public_url = public_web_url(relay->server);
    const std::string local_url = lan ? "http://" + local_address + ":" + std::to_string(web_port) : std::string();
    update_host_status([&](HostStatus& s) {
        s.name = name;
        s.id = computer_id;
        s.password = password.text;
        s.password_from_env = password.from_env;
        s.relay_server = relay ? std::optional<std::string>(relay->server) : std::nullopt;
        s.web_url = public_url;
        s.local_url = local_url;
        s.auto_accept = auto_accept;
    });

    if (options.show_banner) {
        print_banner(BannerInfo{name, computer_id, password.text, password.from_env, relay, local_address, web_port,
                                auto_accept, native_bind, password.life});
    }

    // What this run owns and hands to its sessions and their tasks.
    auto open = std::make_shared<OpenConnections>();
    const auto context = std::make_shared<const HostContext>(
        HostContext{.questions = questions,
                    .tasks = executor,
                    .blocking = make_named_pool("qv-blocking", kBlockingThreads),
                    .connections = open});

    // Once the first task is spawned, returning without end_host would leave it running on the
    // caller's executor.
    BackgroundTasks background;
    background.spawn(executor, run_relay_link(computer_id, host_secret, name, context));
    background.spawn(executor, run_web_server(web_bind, name, web_port, context));
    WorkerThread beacon;
    if (lan) {
        // Name and port are captured by value because the thread runs alongside this coroutine.
        auto started = WorkerThread::start("qv-beacon", [name, native_port](std::stop_token stop) {
            common::run_lan_beacon(name, native_port, {}, stop);
        });
        if (!started) {
            co_return co_await end_host(
                Error("failed to start the local network announcer", std::move(started).error()),
                HostRun{*context, *open, background, beacon});
        }
        beacon = std::move(*started);
    }

    // The stop request wakes the accept loop through a channel that may be filled from any thread.
    auto stop_channel = std::make_shared<StopChannel>(executor, 1);
    if (options.stop) {
        // The HostStop belongs to the embedding program and may outlive this run, so it must not
        // keep the channel alive.
        options.stop->attach([weak = std::weak_ptr<StopChannel>(stop_channel)] {
            if (auto channel = weak.lock()) channel->try_send(boost::system::error_code{});
        });
    }
    auto limit = SessionLimit::make(native_session_limit());
    auto handshakes = HandshakeGate::make();
    common::Expected<void> outcome;
    // Remembers a run of failures, so that a long one logs a single warning and a single line when
    // accepting works again.
    bool accept_failing = false;
    for (;;) {
        // Each connection's tasks share one strand, so its pumps and session never run at once.
        auto strand = asio::make_strand(executor);
        // The side that finishes first wins and the other is cancelled. The || operator takes an
        // exception as a failed side and goes on waiting for the other, so as_tuple is needed for
        // an accept error to end the wait at once.
        auto next = co_await (listener.async_accept(strand, asio::as_tuple(asio::use_awaitable)) ||
                              stop_channel->async_receive(asio::as_tuple(asio::use_awaitable)));
        if (next.index() == 1) break;  // asked to stop
        auto [ec, socket] = std::move(std::get<0>(next));
        if (ec && accept_error_is_temporary(ec)) {
            // Out of descriptors, say, while downloads and sessions hold them: they end, and then the
            // waiting connections are taken.
            if (!accept_failing) server_log()->warn("accepting a connection failed: {}; trying again", ec.message());
            accept_failing = true;
            // Without a pause, an accept that fails immediately would spin. The pause also races
            // the stop channel, so a stop request need not wait for it to run out.
            asio::steady_timer pause(executor, kAcceptRetryPause);
            auto waited = co_await (pause.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                                    stop_channel->async_receive(asio::as_tuple(asio::use_awaitable)));
            if (waited.index() == 1) break;  // asked to stop
            continue;
        }
        if (ec) {
            // A lasting error becomes the run's result, but the loop is left by break so that the
            // orderly end still happens.
            outcome = Error(ec.message());
            break;
        }
        if (accept_failing) server_log()->info("accepting connections again");
        accept_failing = false;
        boost::system::error_code peer_ec;
        const tcp::endpoint peer = socket.remote_endpoint(peer_ec);
        if (peer_ec) continue;  // gone before we looked at it
        // Keyed by the address without its port, so connections from one address count together.
        // It comes before the session limit, so an address over its handshake share takes no
        // permit.
        auto handshake = handshakes->try_enter(peer.address().to_string());
        if (!handshake) {
            server_log()->warn("too many connections in their handshake from {}; rejected {}",
                               peer.address().to_string(), peer_address_text(peer));
            socket.close(peer_ec);
            continue;
        }
        auto permit = limit->try_acquire();
        if (!permit) {
            server_log()->warn("native session limit reached; rejected {}", peer_address_text(peer));
            socket.close(peer_ec);
            continue;
        }
        // Runs on the strand the socket was accepted with. Nothing awaits the detached task
        // directly; end_host follows it through the open connections.
        asio::co_spawn(strand,
                       serve_tracked(std::move(socket), peer, std::move(*permit), context, std::move(*handshake)),
                       asio::detached);
    }
    if (options.stop) options.stop->detach();
    boost::system::error_code ignored;
    // Closed before the sessions are told, so no new connection joins while end_host waits for the
    // count to reach 0.
    listener.close(ignored);
    co_return co_await end_host(std::move(outcome), HostRun{*context, *open, background, beacon});
}

}  // namespace qv::host
