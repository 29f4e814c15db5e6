// One browser viewer, whatever carries it (the local WebSocket, the relay's dial-back, an in-memory pair
// in the tests): the secure handshake or the local page's plain login, the approval, and the running
// session on the host's session core, joined to the carrier by a writer, a reader and the forwarders of
// downloads and direct-path records. A carrier only says how a text or a binary message goes out and
// comes in; everything else is here.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/bounded_queue.hpp"
#include "common/e2e_record.hpp"
#include "common/error.hpp"
#include "common/hex.hpp"
#include "common/oneshot.hpp"
#include "common/strict_json.hpp"
#include "common/wire.hpp"
#include "host/approval/admission.hpp"
#include "host/core/host_context.hpp"
#include "host/core/running_session.hpp"
#include "host/p2p/direct_loop.hpp"
#include "host/sessions/sessions.hpp"

namespace qv::host {

// Every wait of a browser login, in one place so that tests can shorten them.
struct BrowserTimers {
    std::chrono::steady_clock::duration hello = std::chrono::seconds(15);
    std::chrono::steady_clock::duration offer_reply = std::chrono::seconds(90);
    std::chrono::steady_clock::duration device_reply = std::chrono::seconds(60);
    std::chrono::steady_clock::duration auth = std::chrono::seconds(30);
    std::chrono::steady_clock::duration failed_proof_pause = std::chrono::milliseconds(400);
    std::chrono::steady_clock::duration turned_away_pause = std::chrono::milliseconds(300);
    SessionLoopTimers running;
};

// The longest hello or handshake reply a browser may send, in bytes.
inline constexpr std::size_t kMaxHandshakeText = 65'536;

struct BrowserMessage {
    bool text = false;
    common::Bytes data;
};

// The receiving half of a carrier; one task uses it at a time.
class BrowserLinkIn {
public:
    virtual ~BrowserLinkIn() = default;
    // The next message; none once the carrier ended or failed.
    virtual boost::asio::awaitable<std::optional<BrowserMessage>> next() = 0;
    // The next handshake text before the deadline, at most kMaxHandshakeText bytes of UTF-8; none on
    // time-out, end or failure, or a message this carrier does not take during the handshake.
    virtual boost::asio::awaitable<std::optional<std::string>> next_handshake_text(
        std::chrono::steady_clock::time_point deadline) = 0;
};

// The sending half of a carrier; one task uses it at a time.
class BrowserLinkOut {
public:
    virtual ~BrowserLinkOut() = default;
    virtual boost::asio::awaitable<common::Expected<void>> send_text(std::string_view text) = 0;
    virtual boost::asio::awaitable<common::Expected<void>> send_binary(std::span<const std::uint8_t> bytes) = 0;
    // Ends the carrier's sending side in its own way (a close message, a stream shutdown).
    virtual boost::asio::awaitable<void> close() = 0;
};

struct BrowserLink {
    std::unique_ptr<BrowserLinkIn> in;
    std::unique_ptr<BrowserLinkOut> out;
};

inline constexpr std::size_t kBrowserJsonCapacity = 64;
inline constexpr std::size_t kBrowserVideoCapacity = 2;
inline constexpr std::size_t kBrowserSoundCapacity = 16;
inline constexpr std::size_t kBrowserDownloadCapacity = 4;
inline constexpr std::size_t kBrowserDirectCapacity = 2;
inline constexpr std::size_t kBrowserInboundCapacity = 256;

// The session side's ends of the channels to the writer.
struct BrowserChannels {
    common::QueueSender<std::string> json;
    common::QueueSender<common::Bytes> video;  // BrowserFrameHeader and picture
    common::QueueSender<common::Bytes> sound;  // BrowserSoundPacket head and data
    common::QueueSender<std::string> downloads;
    common::QueueSender<DirectPathSender> direct;
};

// The writer's ends.
struct BrowserChannelReceivers {
    common::QueueReceiver<std::string> json;
    common::QueueReceiver<common::Bytes> video;
    common::QueueReceiver<common::Bytes> sound;
    common::QueueReceiver<std::string> downloads;
    common::QueueReceiver<DirectPathSender> direct;
};

std::pair<BrowserChannels, BrowserChannelReceivers> new_browser_channels();

// Sends what the session hands over, preferring the direct-path hand-over, then control texts, sound,
// pictures and downloads. `send` is the session's host-to-page cipher; none for the legacy plain page
// (control as text messages, pictures as bare binary messages, no sound). Closes the carrier and ends
// when the JSON, sound or picture channel closes; ends when a send fails. While it holds a direct path
// it sends there; when the path has ended it asks for a key picture (JPEG refresh when `jpeg`) and goes
// on over the carrier.
boost::asio::awaitable<void> browser_writer(std::shared_ptr<BrowserLinkOut> out, BrowserChannelReceivers channels,
                                            std::optional<common::RecordCipher> send, bool jpeg);

// Passes the page's control messages into `inbound`, waiting for room. Secure (`receive` given): only
// binary messages, each a sealed record; a record that does not open, or a JSON text too large or not
// UTF-8, ends the reading. Legacy: text messages of at most 409,600 bytes. Ends with the carrier.
boost::asio::awaitable<void> browser_reader(std::shared_ptr<BrowserLinkIn> in,
                                            common::QueueSender<common::WireMsg> inbound,
                                            std::optional<common::RecordCipher> receive);

// Opens the records that arrive over the direct path with the page-to-host direct cipher and passes
// their JSON texts on; `running` goes when it ends.
boost::asio::awaitable<void> forward_opened_records(common::RecordCipher receive,
                                                    common::QueueReceiver<common::Bytes> records,
                                                    common::QueueSender<common::WireMsg> inbound,
                                                    common::OneShotSender<bool> running);

// The "fdata" text of one download chunk.
std::string fdata_json(const common::FileChunk& chunk);
// Turns download chunks into "fdata" texts at the writer's pace.
boost::asio::awaitable<void> forward_downloads(common::QueueReceiver<common::FileChunk> chunks,
                                               common::QueueSender<std::string> downloads);

// The first `n` characters of a text member of an object; empty otherwise.
std::string json_str_field(const common::Json& value, std::string_view key, std::size_t n);
bool is_ascii_alnum(std::string_view text);

// After a good handshake: waits for the sealed "auth", admits the viewer and runs its session.
boost::asio::awaitable<void> await_browser_approval(common::SessionKeys keys, std::optional<DeviceLogin> device,
                                                    std::string peer_text, bool jpeg,
                                                    common::QueueReceiver<common::WireMsg> inbound,
                                                    BrowserChannels channels, std::shared_ptr<const HostContext> host,
                                                    const BrowserTimers& timers);

// The running session of an admitted browser: the welcome, the pictures, sound and control texts, the
// silence watchdog and the end. `direct_keys` (the direct-path ciphers) only for a secure session.
struct DirectCiphers {
    common::RecordCipher send;
    common::RecordCipher receive;
};
boost::asio::awaitable<void> run_browser_session(std::optional<DirectCiphers> direct_keys,
                                                 std::optional<TrustGrant> grant, SessionHandle registration,
                                                 BrowserChannels channels,
                                                 common::QueueReceiver<common::WireMsg> inbound, bool jpeg,
                                                 std::shared_ptr<const HostContext> host,
                                                 SessionLoopTimers timers = {});

// Who a browser is before it logs in.
struct BrowserPeer {
    std::string label;           // names the viewer in log lines, the question and the registry
    std::string lockout_source;  // key of the wrong-password lock-out
    bool jpeg = false;
};

// The secure handshake from the first "e2e1", then the approval and the session; returns when the
// connection is over.
boost::asio::awaitable<void> run_secure_browser_session(BrowserLink link, BrowserPeer peer,
                                                        std::shared_ptr<const HostContext> host, BrowserTimers timers);

// A browser on the local network, right after its WebSocket opened: reads the hello and runs the secure
// handshake or, for a page without the means for it, the plain password login. `peer_ip` is the
// address without the port.
boost::asio::awaitable<void> run_local_browser_session(BrowserLink link, std::string peer_ip,
                                                       std::shared_ptr<const HostContext> host = nullptr,
                                                       BrowserTimers timers = {});

}  // namespace qv::host
