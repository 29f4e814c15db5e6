// The WebRTC engine on GStreamer's webrtcbin. webrtcbin and libnice run on their own threads and call us
// from there; everything they tell us lands in one locked event queue that the direct path's task polls.
// A GLib main loop on the thread "qv-webrtc" tears engines down, so that dropping one never blocks.
//
// webrtcbin does not compare the peer's DTLS certificate with the fingerprint its description announced,
// so this engine does: the data channel counts as open only once the certificate the peer presented
// hashes to the "a=fingerprint" of the peer's description.
#include "platform/webrtc_engine.hpp"

#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <agent.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>

namespace qv::platform {
namespace {

using common::Error;
using common::Expected;

constexpr auto kGatheringLimit = std::chrono::seconds(10);
// Between closing the data channel and stopping the stack.
constexpr auto kCloseGrace = std::chrono::milliseconds(200);
// How long stopping the loop waits for closed engines' stacks to come down.
constexpr auto kStopLimit = std::chrono::seconds(10);
// Incoming messages wait in the stack's own buffers while this many bytes are queued for the loop.
constexpr std::size_t kEventBytesLimit = 4 * 1024 * 1024;

struct Needed {
    const char* element;
    const char* package;
};
// Looked up one by one when GStreamer starts, so that a missing plugin gives an error naming the
// package to install. The first one missing ends the check.
constexpr Needed kNeededElements[] = {
    {"webrtcbin", "gstreamer1.0-plugins-bad"},
    {"dtlsdec", "gstreamer1.0-plugins-bad"},
    {"dtlsenc", "gstreamer1.0-plugins-bad"},
    {"sctpdec", "gstreamer1.0-plugins-bad"},
    {"sctpenc", "gstreamer1.0-plugins-bad"},
    {"srtpdec", "gstreamer1.0-plugins-bad"},
    {"nicesrc", "gstreamer1.0-nice"},
    {"nicesink", "gstreamer1.0-nice"},
    {"rtpbin", "gstreamer1.0-plugins-good"},
    {"rtpfunnel", "gstreamer1.0-plugins-good"},
    {"appsrc", "gstreamer1.0-plugins-base"},
    {"appsink", "gstreamer1.0-plugins-base"},
    {"queue", "libgstreamer1.0-0"},
    {"funnel", "libgstreamer1.0-0"},
};

// ---- The process's GStreamer and its GLib loop.

struct GstProcess {
    // Set once for the life of the process: an element installed later, or a loop thread that
    // starts on a later try, does not turn an error here into success.
    Expected<void> ready;
    GMainContext* context = nullptr;
};

// The thread "qv-webrtc" that runs the context's loop: started with the process's GStreamer and again by
// the next use after a stop.
// A program that never stops the loop leaves it running to its end, as it did before the stop existed.
struct LoopThread {
    std::thread thread;
    ~LoopThread() {
        // Destroying a std::thread that is still joinable ends the program with std::terminate, so
        // a loop that was never stopped is let go here.
        if (thread.joinable()) thread.detach();
    }
};
std::mutex loop_mutex;
GMainLoop* running_loop = nullptr;  // guarded by loop_mutex
// Closed engines whose stacks are not yet taken down; the loop is not stopped before they are.
std::atomic<int> teardowns_pending{0};
LoopThread loop_thread;  // guarded by loop_mutex

// The caller holds loop_mutex. A null running_loop also means that loop_thread holds no thread, as
// the stop moves it out; the assignment below relies on that, because assigning over a joinable
// std::thread terminates the program.
Expected<void> start_loop_locked(GMainContext* context) {
    if (running_loop) return {};
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    try {
        loop_thread.thread = std::thread([loop] {
            pthread_setname_np(pthread_self(), "qv-webrtc");
            g_main_loop_run(loop);
        });
    } catch (const std::system_error& e) {
        g_main_loop_unref(loop);
        return Error("cannot start thread qv-webrtc", Error(e.code().message()));
    }
    running_loop = loop;
    return {};
}

// The first call starts GStreamer, checks the elements and starts the loop; callers on other
// threads wait for it, as the language demands for a function's static. That first call takes
// loop_mutex, so nobody may hold this mutex when making it.
const GstProcess& gst_process() {
    static const GstProcess process = [] {
        GstProcess p;
        GError* error = nullptr;
        if (!gst_init_check(nullptr, nullptr, &error)) {
            p.ready = Error("GStreamer does not start", Error(error ? error->message : "unknown error"));
            if (error) g_error_free(error);
            return p;
        }
        for (const Needed& need : kNeededElements) {
            GstElementFactory* factory = gst_element_factory_find(need.element);
            if (!factory) {
                p.ready = Error(std::string("GStreamer element \"") + need.element + "\" is missing (install " +
                                need.package + ")");
                return p;
            }
            gst_object_unref(factory);
        }
        p.context = g_main_context_new();
        std::lock_guard lock(loop_mutex);
        if (auto started = start_loop_locked(p.context); !started) p.ready = std::move(started).error();
        return p;
    }();
    return process;
}

// The process's GStreamer with its loop running.
const GstProcess& gst_running() {
    // Called before the lock, since its first run takes loop_mutex itself and one thread cannot
    // lock the mutex twice.
    const GstProcess& process = gst_process();
    if (process.context) {
        std::lock_guard lock(loop_mutex);
        (void)start_loop_locked(process.context);
    }
    return process;
}

// Hands fn to the loop's thread and returns without waiting for it; when the caller already is
// that thread, GLib runs fn at once. The box on the heap carries the function through GLib's plain
// C pointer, and the last argument frees it after the run.
void run_on_loop(std::function<void()> fn) {
    auto* boxed = new std::function<void()>(std::move(fn));
    g_main_context_invoke_full(
        gst_running().context, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// ---- Description helpers.

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// The first "a=fingerprint:" of a description: algorithm (lower case) and hash (hex digits, lower case).
std::optional<std::pair<std::string, std::string>> sdp_fingerprint(const std::string& sdp) {
    // For the line "a=fingerprint:sha-256 AB:0C:9F" the result is {"sha-256", "ab0c9f"}: the
    // colons fall away and case no longer matters, so that it can be compared directly with
    // certificate_hash.
    std::istringstream lines(sdp);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        constexpr std::string_view kPrefix = "a=fingerprint:";
        if (!line.starts_with(kPrefix)) continue;
        const std::string rest = line.substr(kPrefix.size());
        const auto space = rest.find(' ');
        // A fingerprint line without a hash ends the search; later lines are not tried, and the
        // caller refuses the description.
        if (space == std::string::npos) return std::nullopt;
        std::string hash;
        for (char c : rest.substr(space + 1)) {
            if (std::isxdigit(static_cast<unsigned char>(c))) hash.push_back(static_cast<char>(std::tolower(c)));
        }
        return std::pair{lower(rest.substr(0, space)), hash};
    }
    return std::nullopt;
}

// The certificate's hash with the named algorithm ("sha-256"), lower-case hex; empty when it cannot be made.
std::string certificate_hash(const std::string& pem, const std::string& algorithm) {
    // OpenSSL looks the digest up without the dash: "sha-256" becomes "sha256". A name it does not
    // know gives an empty hash, which on_peer_pem counts as a mismatch.
    std::string name;
    for (char c : algorithm) {
        if (c != '-') name.push_back(c);
    }
    const EVP_MD* md = EVP_get_digestbyname(name.c_str());
    if (!md) return {};
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (!bio) return {};
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!cert) return {};
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    const bool made = X509_digest(cert, md, digest, &length) == 1;
    X509_free(cert);
    if (!made) return {};
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        out.push_back(kHex[digest[i] >> 4]);
        out.push_back(kHex[digest[i] & 15]);
    }
    return out;
}

// Puts the gathered candidates (and our public address) into the description's media sections, so that
// the peer needs nothing sent later.
std::string with_candidates(const std::string& sdp, const std::vector<std::pair<unsigned, std::string>>& candidates,
                            const WebRtcEndpoint& endpoint) {
    std::vector<std::string> lines;
    {
        std::istringstream in(sdp);
        std::string line;
        while (std::getline(in, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (!line.empty()) lines.push_back(line);
        }
    }
    // Lines to add, indexed by media section: a candidate for section 2 makes this three entries
    // long, with 0 and 1 possibly empty. Entries beyond the last "m=" line of the description are
    // not written.
    std::vector<std::vector<std::string>> extra;
    for (const auto& [mline, candidate] : candidates) {
        std::string text = candidate.starts_with("candidate:") ? candidate : "candidate:" + candidate;
        if (extra.size() <= mline) extra.resize(mline + 1);
        const std::string line = "a=" + text;
        // The description may already hold candidates that were gathered before it was read; these
        // are not written twice. The comparison is by whole line.
        if (std::find(lines.begin(), lines.end(), line) == lines.end()) extra[mline].push_back(line);
    }
    if (endpoint.reflexive) {
        if (extra.empty()) extra.resize(1);
        // ICE's priority formula: type preference 100, local preference 65535 and 256 minus the
        // component number 1, together 1694498815. Host candidates with the usual type preference
        // of 126 rank above it.
        constexpr std::uint32_t kPriority = (100u << 24) | (65535u << 8) | 255u;
        extra[0].push_back("a=candidate:qvsrflx 1 UDP " + std::to_string(kPriority) + " " + endpoint.reflexive->first +
                           " " + std::to_string(endpoint.reflexive->second) + " typ srflx raddr " + endpoint.address +
                           " rport " + std::to_string(endpoint.port));
    }
    std::string out;
    int mline = -1;
    // Writes the added lines at the end of the section just finished. With two sections, the first
    // "m=" writes nothing as mline is still -1, the second writes extra[0], and the call after the
    // loop writes extra[1].
    auto close_section = [&] {
        if (mline >= 0 && static_cast<std::size_t>(mline) < extra.size()) {
            for (const auto& line : extra[static_cast<std::size_t>(mline)]) out += line + "\r\n";
        }
    };
    for (const auto& line : lines) {
        if (line.starts_with("m=")) {
            close_section();
            ++mline;
        }
        // The added candidates come at the section's end and would stand after this marker, which
        // says that none follow.
        if (line == "a=end-of-candidates") continue;
        out += line + "\r\n";
    }
    close_section();
    return out;
}

// ---- The engine.

// Everything the stack's threads touch; lives until the stack is torn down.
struct Shared final : common::LockedReadySource<Shared> {
    // Guards the state below. It is not recursive, so no handler may call another one, or queue or
    // fail, while holding it.
    mutable std::mutex mutex;
    // Wakes two kinds of waiters: describe_local waiting for gathered, and on_message_data waiting
    // for room in the queue. Both also end on closing, so notifications go to all and each waiter
    // checks its own condition.
    std::condition_variable changed;
    common::WaitList waiters;
    std::deque<WebRtcEvent> events;
    std::size_t event_bytes = 0;
    // Set once, by the engine's destructor. From then on nothing more is queued, and waits on
    // changed end.
    bool closing = false;

    bool gathered = false;
    std::vector<std::pair<unsigned, std::string>> candidates;

    GstWebRTCDataChannel* channel = nullptr;  // the first one, with our reference
    bool channel_opened = false;              // the stack said open
    bool open_told = false;                   // Open was queued
    std::optional<std::pair<std::string, std::string>> peer_fingerprint;
    std::optional<bool> certificate_matches;  // none: not seen yet
    bool failed = false;

    bool ready_locked() const { return !events.empty(); }
    std::mutex& ready_mutex() const { return mutex; }
    common::WaitList& ready_waiters() { return waiters; }

    // With the lock held; the wakers are woken by the caller after unlocking.
    void queue_locked(WebRtcEvent event, std::vector<common::WakerPtr>& woken) {
        event_bytes += event.data.size();
        events.push_back(std::move(event));
        woken = waiters.take();
    }

    void queue(WebRtcEvent event) {
        std::vector<common::WakerPtr> woken;
        {
            std::lock_guard lock(mutex);
            if (closing) return;
            queue_locked(std::move(event), woken);
        }
        common::wake_all(woken);
    }

    void fail(std::string text) {
        std::vector<common::WakerPtr> woken;
        {
            std::lock_guard lock(mutex);
            // Only the first failure is told, so an ICE failure followed by a channel error gives
            // one Error event; failed also keeps a later Open from being queued.
            if (closing || failed) return;
            failed = true;
            queue_locked(WebRtcEvent{WebRtcEvent::Kind::Error, {}, std::move(text)}, woken);
        }
        common::wake_all(woken);
    }

    // Open is told once the stack has opened the channel and the peer's certificate matched.
    void maybe_open_locked(std::vector<common::WakerPtr>& woken) {
        // Reached from both sides, the channel's opening and the certificate check, since either
        // may come last; open_told keeps Open to one event. An empty certificate_matches is
        // unequal to true, so a certificate not yet seen holds Open back.
        if (open_told || failed || closing || !channel_opened || certificate_matches != true) return;
        open_told = true;
        queue_locked(WebRtcEvent{WebRtcEvent::Kind::Open, {}, {}}, woken);
    }
};

void on_message_data(GstWebRTCDataChannel*, GBytes* bytes, gpointer user) {
    auto* shared = static_cast<Shared*>(user);
    if (!bytes) return;
    gsize size = 0;
    const auto* data = static_cast<const std::uint8_t*>(g_bytes_get_data(bytes, &size));
    std::vector<common::WakerPtr> woken;
    {
        std::unique_lock lock(shared->mutex);
        // Until Open is told, messages are dropped: the peer's certificate may not have been
        // compared yet.
        if (!shared->open_told) return;
        // Holds back the stack's own thread until poll_event has made room. The check comes before
        // adding, so the queue may pass the limit by one message: with 4194303 bytes queued, 65536
        // more still go in, making 4259839. A message larger than the limit therefore gets through
        // too, once the queue has drained.
        shared->changed.wait(lock, [&] { return shared->closing || shared->event_bytes < kEventBytesLimit; });
        if (shared->closing) return;
        shared->queue_locked(WebRtcEvent{WebRtcEvent::Kind::Message, std::vector<std::uint8_t>(data, data + size), {}},
                             woken);
    }
    common::wake_all(woken);
}

void on_channel_open(GstWebRTCDataChannel*, gpointer user) {
    auto* shared = static_cast<Shared*>(user);
    std::vector<common::WakerPtr> woken;
    {
        std::lock_guard lock(shared->mutex);
        shared->channel_opened = true;
        shared->maybe_open_locked(woken);
    }
    common::wake_all(woken);
}

void on_channel_close(GstWebRTCDataChannel*, gpointer user) {
    static_cast<Shared*>(user)->queue(WebRtcEvent{WebRtcEvent::Kind::Closed, {}, {}});
}

void on_channel_error(GstWebRTCDataChannel*, GError* error, gpointer user) {
    static_cast<Shared*>(user)->fail(std::string("data channel error: ") + (error ? error->message : "unknown"));
}

void on_buffered_low(GstWebRTCDataChannel*, gpointer user) {
    // The counterpart to NotAccepted from write: the buffered amount has fallen to the threshold
    // set in adopt_channel, and sending can go on.
    static_cast<Shared*>(user)->queue(WebRtcEvent{WebRtcEvent::Kind::Writable, {}, {}});
}

// Keeps the first channel; later ones are left alone.
void adopt_channel(Shared* shared, GstWebRTCDataChannel* channel) {
    {
        std::lock_guard lock(shared->mutex);
        if (shared->channel || shared->closing) return;
        // Our own reference, given back by the teardown in ~GstEngine. The lock ends before the
        // handlers are connected, because on_channel_open below takes it again.
        shared->channel = GST_WEBRTC_DATA_CHANNEL(gst_object_ref(channel));
    }
    g_object_set(channel, "buffered-amount-low-threshold", static_cast<guint64>(kWebRtcSendLowWater), nullptr);
    g_signal_connect(channel, "on-open", G_CALLBACK(on_channel_open), shared);
    g_signal_connect(channel, "on-close", G_CALLBACK(on_channel_close), shared);
    g_signal_connect(channel, "on-error", G_CALLBACK(on_channel_error), shared);
    g_signal_connect(channel, "on-message-data", G_CALLBACK(on_message_data), shared);
    g_signal_connect(channel, "on-buffered-amount-low", G_CALLBACK(on_buffered_low), shared);
    // The channel may have opened before its handler was connected, and that signal is not sent
    // again; so the state is asked for afterwards. If both report it, open_told keeps Open to one
    // event.
    GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
    g_object_get(channel, "ready-state", &state, nullptr);
    if (state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) on_channel_open(channel, shared);
}

void on_data_channel(GstElement*, GstWebRTCDataChannel* channel, gpointer user) {
    adopt_channel(static_cast<Shared*>(user), channel);
}

void on_ice_candidate(GstElement*, guint mline, gchar* candidate, gpointer user) {
    auto* shared = static_cast<Shared*>(user);
    if (!candidate || !*candidate) return;
    std::lock_guard lock(shared->mutex);
    shared->candidates.emplace_back(mline, candidate);
}

void on_gathering_state(GstElement* webrtc, GParamSpec*, gpointer user) {
    auto* shared = static_cast<Shared*>(user);
    GstWebRTCICEGatheringState state = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
    g_object_get(webrtc, "ice-gathering-state", &state, nullptr);
    if (state != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) return;
    {
        std::lock_guard lock(shared->mutex);
        shared->gathered = true;
    }
    shared->changed.notify_all();
}

void on_connection_state(GstElement* webrtc, GParamSpec*, gpointer user) {
    auto* shared = static_cast<Shared*>(user);
    GstWebRTCICEConnectionState state = GST_WEBRTC_ICE_CONNECTION_STATE_NEW;
    g_object_get(webrtc, "ice-connection-state", &state, nullptr);
    // A disconnected ICE link can come back, so this is an event of its own and does not set
    // failed; the failed state is final for this engine.
    if (state == GST_WEBRTC_ICE_CONNECTION_STATE_DISCONNECTED) {
        shared->queue(WebRtcEvent{WebRtcEvent::Kind::IceDisconnected, {}, {}});
    } else if (state == GST_WEBRTC_ICE_CONNECTION_STATE_FAILED) {
        shared->fail("ICE connection failed");
    }
}

void on_peer_pem(GObject* decoder, GParamSpec*, gpointer user) {
    auto* shared = static_cast<Shared*>(user);
    gchar* pem = nullptr;
    g_object_get(decoder, "peer-pem", &pem, nullptr);
    if (!pem) return;
    const std::string text(pem);
    g_free(pem);
    std::vector<common::WakerPtr> woken;
    bool matches = false;
    {
        std::lock_guard lock(shared->mutex);
        if (shared->peer_fingerprint) {
            const std::string hash = certificate_hash(text, shared->peer_fingerprint->first);
            // Two empty strings would be equal: a fingerprint line without hex digits gives an
            // empty hash, and so does an unknown algorithm. An empty hash therefore counts as a
            // mismatch.
            matches = !hash.empty() && hash == shared->peer_fingerprint->second;
        }
        // A mismatch is final: a matching certificate from another decoder does not lift it.
        if (shared->certificate_matches == false) return;
        shared->certificate_matches = matches;
        shared->maybe_open_locked(woken);
    }
    common::wake_all(woken);
    if (!matches) shared->fail("the peer's certificate does not match its description's fingerprint");
}

// webrtcbin builds its DTLS decoders inside bins of its own while it runs, so they are caught
// through the pipeline's deep signal and not looked up once.
void on_element_added(GstBin*, GstBin*, GstElement* element, gpointer user) {
    GstElementFactory* factory = gst_element_get_factory(element);
    if (!factory) return;
    // The factory's name is the same for each element of a kind, while the element's own name by
    // default gets a number, such as "dtlsdec0".
    const std::string name = GST_OBJECT_NAME(factory);
    if (name == "dtlsdec") g_signal_connect(element, "notify::peer-pem", G_CALLBACK(on_peer_pem), user);
}

// Waits for a promise of webrtcbin; its reply (owned by the promise) or an error text.
struct PromiseReply {
    // Owned; reply points into it and is valid only as long as this object lives.
    GstPromise* promise = nullptr;
    const GstStructure* reply = nullptr;
    std::string error;

    PromiseReply() = default;
    PromiseReply(const PromiseReply&) = delete;
    PromiseReply& operator=(const PromiseReply&) = delete;
    ~PromiseReply() {
        if (promise) gst_promise_unref(promise);
    }
};

// Blocks the calling thread until webrtcbin's own thread has replied, so it must not run on that
// thread, for instance in a signal handler called there: the reply could then not be made.
void await_promise(GstPromise* promise, PromiseReply& out) {
    out.promise = promise;
    // gst_promise_wait has no time limit of its own; webrtcbin always answers its promises.
    if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) {
        out.error = "no reply from the WebRTC stack";
        return;
    }
    out.reply = gst_promise_get_reply(promise);
    // A reply without content counts as success, which suits setting a description. Callers that
    // need a result look for it themselves.
    if (!out.reply) return;
    if (gst_structure_has_field(out.reply, "error")) {
        GError* error = nullptr;
        gst_structure_get(out.reply, "error", G_TYPE_ERROR, &error, nullptr);
        out.error = error ? error->message : "refused";
        if (error) g_error_free(error);
    }
}

class GstEngine final : public WebRtcEngine {
public:
    GstEngine(GstElement* pipeline, GstElement* webrtc, std::shared_ptr<Shared> shared, WebRtcEndpoint endpoint)
        : pipeline_(pipeline), webrtc_(webrtc), shared_(std::move(shared)), endpoint_(std::move(endpoint)) {}

    ~GstEngine() override {
        {
            std::lock_guard lock(shared_->mutex);
            // Set before the teardown is posted: stopping the pipeline has to wait for its
            // streaming threads, and one of them may be held in on_message_data until it sees
            // closing.
            shared_->closing = true;
        }
        shared_->changed.notify_all();
        // The channel is closed first, so that the peer hears of the end at once; the stack goes a moment
        // later, once that has left.
        ++teardowns_pending;
        // Counted before it is posted, so that stop_webrtc_loop cannot see zero while this
        // teardown is still on its way. The captured shared keeps the state alive for the
        // handlers, which hold only a raw pointer to it.
        run_on_loop([pipeline = pipeline_, shared = shared_] {
            GstWebRTCDataChannel* channel = nullptr;
            {
                std::lock_guard lock(shared->mutex);
                channel = std::exchange(shared->channel, nullptr);
            }
            if (channel) {
                // The channel's handlers carry a raw pointer to the shared state; they go first,
                // so that closing the channel does not call back into it.
                g_signal_handlers_disconnect_by_data(channel, shared.get());
                gst_webrtc_data_channel_close(channel);
            }
            // Runs on the loop after the grace period. Its copies of pipeline, shared and channel
            // live until the timer's source is removed, past the release of the pipeline.
            auto* later = new std::function<void()>([pipeline, shared, channel] {
                gst_element_set_state(pipeline, GST_STATE_NULL);
                if (channel) gst_object_unref(channel);
                gst_object_unref(pipeline);
                // Last, since stop_webrtc_loop may end the loop as soon as this reaches zero.
                --teardowns_pending;
            });
            GSource* timer = g_timeout_source_new(kCloseGrace.count());
            g_source_set_callback(
                timer,
                [](gpointer data) -> gboolean {
                    (*static_cast<std::function<void()>*>(data))();
                    return G_SOURCE_REMOVE;
                },
                later, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
            g_source_attach(timer, gst_process().context);
            g_source_unref(timer);
        });
    }

    // Parses the peer's description, keeps its DTLS fingerprint for the certificate check and hands it to
    // webrtcbin; an outcome only when it was refused.
    std::optional<SdpOutcome> set_remote_description(const std::string& text, GstWebRTCSDPType type, const char* what) {
        GstSDPMessage* sdp = nullptr;
        if (text.empty() || gst_sdp_message_new_from_text(text.c_str(), &sdp) != GST_SDP_OK || !sdp) {
            return SdpOutcome{SdpOutcome::Status::Unparsable, {}, "not an SDP description"};
        }
        auto fingerprint = sdp_fingerprint(text);
        if (!fingerprint) {
            gst_sdp_message_free(sdp);
            return SdpOutcome{SdpOutcome::Status::Refused, {}, std::string("the ") + what + " has no DTLS fingerprint"};
        }
        {
            std::lock_guard lock(shared_->mutex);
            // Stored before "set-remote-description" is sent, because the handshake may follow
            // from it on another thread and on_peer_pem counts a missing fingerprint as a final
            // mismatch.
            shared_->peer_fingerprint = std::move(fingerprint);
        }
        GstWebRTCSessionDescription* remote = gst_webrtc_session_description_new(type, sdp);
        PromiseReply set_remote;
        GstPromise* promise = gst_promise_new();
        g_signal_emit_by_name(webrtc_, "set-remote-description", remote, promise);
        gst_webrtc_session_description_free(remote);
        await_promise(promise, set_remote);
        if (!set_remote.error.empty()) return SdpOutcome{SdpOutcome::Status::Refused, {}, set_remote.error};
        return std::nullopt;
    }

    SdpOutcome answer_offer(const std::string& offer) override {
        // The offer has to be set first, as the answer is made from it. The data channel is the
        // peer's and arrives later through on_data_channel.
        if (auto refused = set_remote_description(offer, GST_WEBRTC_SDP_TYPE_OFFER, "offer")) return *refused;
        PromiseReply create;
        GstPromise* promise = gst_promise_new();
        g_signal_emit_by_name(webrtc_, "create-answer", nullptr, promise);
        await_promise(promise, create);
        GstWebRTCSessionDescription* answer = nullptr;
        if (create.reply)
            gst_structure_get(create.reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr);
        // A reply can lack both an error and an answer; that too is refused, with a text of our
        // own. Otherwise describe_local takes over the answer and frees it.
        if (!create.error.empty() || !answer) {
            return {SdpOutcome::Status::Refused, {}, create.error.empty() ? "no answer made" : create.error};
        }
        return describe_local(answer);
    }

    SdpOutcome make_offer() override {
        GstStructure* options = gst_structure_new("options", "ordered", G_TYPE_BOOLEAN, TRUE, nullptr);
        GstWebRTCDataChannel* channel = nullptr;
        // Created before the offer, since the offer has a data section only when a channel exists.
        g_signal_emit_by_name(webrtc_, "create-data-channel", "qv", options, &channel);
        gst_structure_free(options);
        if (!channel) return {SdpOutcome::Status::Refused, {}, "cannot create a data channel"};
        adopt_channel(shared_.get(), channel);
        gst_object_unref(channel);

        PromiseReply create;
        GstPromise* promise = gst_promise_new();
        g_signal_emit_by_name(webrtc_, "create-offer", nullptr, promise);
        await_promise(promise, create);
        GstWebRTCSessionDescription* offer = nullptr;
        if (create.reply)
            gst_structure_get(create.reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
        if (!create.error.empty() || !offer) {
            return {SdpOutcome::Status::Refused, {}, create.error.empty() ? "no offer made" : create.error};
        }
        return describe_local(offer);
    }

    SdpOutcome accept_answer(const std::string& answer) override {
        // Comes after make_offer, whose offer this answer belongs to. Done means only that the
        // description was taken; whether the connection succeeds shows up as events.
        if (auto refused = set_remote_description(answer, GST_WEBRTC_SDP_TYPE_ANSWER, "answer")) return *refused;
        return {SdpOutcome::Status::Done, {}, {}};
    }

    std::optional<WebRtcEvent> poll_event() override {
        std::optional<WebRtcEvent> out;
        {
            std::lock_guard lock(shared_->mutex);
            if (shared_->events.empty()) return std::nullopt;
            out.emplace(std::move(shared_->events.front()));
            shared_->events.pop_front();
            // The sum goes down by what queue_locked added; the size is read from out, as the data
            // has moved there. The notification below lets a waiting on_message_data go on.
            shared_->event_bytes -= out->data.size();
        }
        shared_->changed.notify_all();
        return out;
    }

    common::ReadySource& events() override { return *shared_; }

    bool channel_open() const override {
        GstWebRTCDataChannel* channel = nullptr;
        {
            std::lock_guard lock(shared_->mutex);
            // open_told implies an adopted channel, so the pointer is set. It stays valid after
            // the lock ends because only the teardown posted by the destructor releases it.
            if (!shared_->open_told || shared_->failed) return false;
            channel = shared_->channel;
        }
        GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
        // Asked afresh, since the channel may have closed while its Closed event still waits in
        // the queue.
        g_object_get(channel, "ready-state", &state, nullptr);
        return state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN;
    }

    WebRtcWrite write(std::span<const std::uint8_t> message) override {
        GstWebRTCDataChannel* channel = nullptr;
        {
            std::lock_guard lock(shared_->mutex);
            if (!shared_->open_told) return WebRtcWrite::Error;
            channel = shared_->channel;
        }
        // The mark is compared with what is already buffered, so one message may carry the amount
        // past it; the next gets NotAccepted and the caller can try again at Writable.
        // buffered_amount takes the lock itself, hence the call after the block.
        if (buffered_amount() >= kWebRtcSendHighWater) return WebRtcWrite::NotAccepted;
        GBytes* bytes = g_bytes_new(message.data(), message.size());
        GError* error = nullptr;
        const gboolean sent = gst_webrtc_data_channel_send_data_full(channel, bytes, &error);
        g_bytes_unref(bytes);
        if (error) g_error_free(error);
        return sent ? WebRtcWrite::Accepted : WebRtcWrite::Error;
    }

    std::size_t buffered_amount() const override {
        GstWebRTCDataChannel* channel = nullptr;
        {
            std::lock_guard lock(shared_->mutex);
            channel = shared_->channel;
        }
        if (!channel) return 0;
        guint64 amount = 0;
        g_object_get(channel, "buffered-amount", &amount, nullptr);
        return static_cast<std::size_t>(amount);
    }

private:
    // Sets our description, waits for the candidates and gives the text with all of them.
    SdpOutcome describe_local(GstWebRTCSessionDescription* description) {
        PromiseReply set_local;
        GstPromise* promise = gst_promise_new();
        // Setting the local description is also what starts the gathering of candidates.
        g_signal_emit_by_name(webrtc_, "set-local-description", description, promise);
        gst_webrtc_session_description_free(description);
        await_promise(promise, set_local);
        if (!set_local.error.empty()) return {SdpOutcome::Status::Refused, {}, set_local.error};

        std::vector<std::pair<unsigned, std::string>> candidates;
        {
            std::unique_lock lock(shared_->mutex);
            // wait_for gives the condition's value at the end, so false means the limit ran out. A
            // true that came from closing alone is sorted out by the second test on gathered.
            if (!shared_->changed.wait_for(lock, kGatheringLimit,
                                           [&] { return shared_->gathered || shared_->closing; }) ||
                !shared_->gathered) {
                return {SdpOutcome::Status::Refused, {}, "gathering candidates did not finish"};
            }
            candidates = shared_->candidates;
        }
        GstWebRTCSessionDescription* local = nullptr;
        g_object_get(webrtc_, "local-description", &local, nullptr);
        if (!local) return {SdpOutcome::Status::Refused, {}, "no local description"};
        gchar* text = gst_sdp_message_as_text(local->sdp);
        gst_webrtc_session_description_free(local);
        std::string sdp = text ? text : "";
        g_free(text);
        return {SdpOutcome::Status::Done, with_candidates(sdp, candidates, endpoint_), {}};
    }

    GstElement* pipeline_;
    GstElement* webrtc_;
    std::shared_ptr<Shared> shared_;
    WebRtcEndpoint endpoint_;
};

}  // namespace

Expected<void> webrtc_available() { return gst_process().ready; }

// Ends the loop's thread and waits for it; without a running loop it does nothing. The quit comes
// from a timer on the loop itself, so it cannot be lost when the thread has not yet entered
// g_main_loop_run. Must not be called on the loop's own thread, which cannot join itself.
void stop_webrtc_loop() {
    std::unique_lock lock(loop_mutex);
    if (!running_loop) return;
    GMainLoop* loop = std::exchange(running_loop, nullptr);
    std::thread thread = std::move(loop_thread.thread);
    // Engines closed just before still have their stacks to take down: on a busy machine their close may not
    // even have reached the loop yet, so the loop ends once none is pending, not after a fixed moment. A
    // stack that never comes down does not hold the exit for more than the limit.
    struct Stopping {
        GMainLoop* loop;
        std::chrono::steady_clock::time_point give_up;
    };
    auto* stopping = new Stopping{loop, std::chrono::steady_clock::now() + kStopLimit};
    GSource* timer = g_timeout_source_new(50);
    g_source_set_callback(
        timer,
        [](gpointer data) -> gboolean {
            auto* s = static_cast<Stopping*>(data);
            // Checked about every 50 ms: an engine closed just before still has its 200 ms grace
            // to run, so about five checks pass before the loop ends.
            if (teardowns_pending.load() > 0 && std::chrono::steady_clock::now() < s->give_up) {
                return G_SOURCE_CONTINUE;
            }
            g_main_loop_quit(s->loop);
            return G_SOURCE_REMOVE;
        },
        stopping, [](gpointer data) { delete static_cast<Stopping*>(data); });
    g_source_attach(timer, g_main_loop_get_context(loop));
    g_source_unref(timer);
    // Released before the join: an engine being destroyed may have raised teardowns_pending and be
    // waiting for this mutex in gst_running to post its teardown. Held on, the lock would keep it
    // out until the loop gave up after 10 seconds.
    lock.unlock();
    thread.join();
    g_main_loop_unref(loop);
}

Expected<std::unique_ptr<WebRtcEngine>> make_webrtc_engine(const WebRtcEndpoint& endpoint) {
    if (auto ready = webrtc_available(); !ready) return std::move(ready).error();

    GstElement* pipeline = gst_pipeline_new(nullptr);
    GstElement* webrtc = gst_element_factory_make("webrtcbin", nullptr);
    if (!pipeline || !webrtc) {
        if (pipeline) gst_object_unref(pipeline);
        if (webrtc) gst_object_unref(webrtc);
        return Error("cannot make a WebRTC connection");
    }
    gst_bin_add(GST_BIN(pipeline), webrtc);
    // All sections share one transport, which fits the single port below and means one DTLS
    // handshake.
    g_object_set(webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);

    // ICE over UDP only, on the one address and port.
    GstWebRTCICE* ice = nullptr;
    g_object_get(webrtc, "ice-agent", &ice, nullptr);
    if (!ice) {
        gst_object_unref(pipeline);
        return Error("cannot make a WebRTC connection", Error("no ICE agent"));
    }
    // Equal limits pin the port: 5000 gives the range 5000 to 5000. Zero leaves the range alone,
    // so the port is not fixed from here.
    if (endpoint.port != 0) {
        g_object_set(ice, "min-rtp-port", static_cast<guint>(endpoint.port), "max-rtp-port",
                     static_cast<guint>(endpoint.port), nullptr);
    }
    g_object_set(ice, "ice-tcp", FALSE, "ice-udp", TRUE, nullptr);
    NiceAgent* agent = nullptr;
    g_object_get(ice, "agent", &agent, nullptr);
    gst_object_unref(ice);
    if (!agent) {
        gst_object_unref(pipeline);
        return Error("cannot make a WebRTC connection", Error("no ICE agent"));
    }
    // Keep-alives as connectivity checks, so that a peer that vanished without a word is noticed.
    g_object_set(agent, "upnp", FALSE, "keepalive-conncheck", TRUE, nullptr);
    NiceAddress address;
    nice_address_init(&address);
    // The text must be a numeric address, as no host name is looked up. With an address added by
    // hand, libnice gathers on it alone and not on every interface of the machine.
    const bool address_ok = nice_address_set_from_string(&address, endpoint.address.c_str()) &&
                            nice_agent_add_local_address(agent, &address);
    g_object_unref(agent);
    if (!address_ok) {
        gst_object_unref(pipeline);
        return Error("cannot make a WebRTC connection", Error("the ICE agent refused " + endpoint.address));
    }

    auto shared = std::make_shared<Shared>();
    // The handlers are in place before the pipeline starts, so no element, candidate or change of
    // state goes unseen. They get a raw pointer; the engine made below, and then its teardown,
    // keeps the state alive for them.
    g_signal_connect(pipeline, "deep-element-added", G_CALLBACK(on_element_added), shared.get());
    g_signal_connect(webrtc, "on-ice-candidate", G_CALLBACK(on_ice_candidate), shared.get());
    g_signal_connect(webrtc, "notify::ice-gathering-state", G_CALLBACK(on_gathering_state), shared.get());
    g_signal_connect(webrtc, "notify::ice-connection-state", G_CALLBACK(on_connection_state), shared.get());
    g_signal_connect(webrtc, "on-data-channel", G_CALLBACK(on_data_channel), shared.get());

    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        gst_object_unref(pipeline);
        return Error("cannot make a WebRTC connection", Error("the pipeline does not start"));
    }
    return std::unique_ptr<WebRtcEngine>(std::make_unique<GstEngine>(pipeline, webrtc, std::move(shared), endpoint));
}

}  // namespace qv::platform
