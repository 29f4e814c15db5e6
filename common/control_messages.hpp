// The JSON control messages of a session, both directions, as named types: one JSON object per
// message, its type in "t". Each type has one encoder (compact JSON, keys in ascending byte order)
// and one decoder; nothing else in the tree writes or reads "t".
//
// Viewer to host, fields are read as the host's dispatcher has always read them: a text key that is
// missing or not a string reads as "", an integer key as 0 (only a whole number that fits 64 unsigned
// bits counts), a number key as 0, a bool key as its default. The few fields without which a message
// means nothing (an acknowledged frame, a chosen screen, clipboard text) are required instead, and
// an upload chunk must carry valid Base64 of at most kMaxFileChunkBase64 bytes, and the browser's
// handshake reply canonical Base64 ("missing key", "missing proof").
// Host to viewer, every field is required with its type.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "common/strict_json.hpp"
#include "common/wire.hpp"

namespace qv::common {

inline constexpr std::size_t kMaxFileChunkBase64 = 409'600;

// ---- Viewer to host.

// The opening message. Every text is cleaned of control characters and cut to its limit by the
// decoder, so later code may put it into prompts, log lines and files as it is.
struct AuthMessage {
    static constexpr std::string_view kType = "auth";
    std::string device;         // a device token for this host, at most 64 characters
    std::string resume;         // a resume ticket, at most 64 characters
    std::string name;           // display name, at most 60 characters
    std::string vid;            // install id: 16 to 64 ASCII letters and digits, else empty
    bool switch_sides = false;  // "switch": comes back after the other side accepted switching sides
    friend bool operator==(const AuthMessage&, const AuthMessage&) = default;
};

struct MouseMoveMsg {
    static constexpr std::string_view kType = "mouse";
    double x = 0;
    double y = 0;
    friend bool operator==(const MouseMoveMsg&, const MouseMoveMsg&) = default;
};
struct MouseDownMsg {
    static constexpr std::string_view kType = "down";
    std::string b;  // "right", "middle"; anything else is the left button
    friend bool operator==(const MouseDownMsg&, const MouseDownMsg&) = default;
};
struct MouseUpMsg {
    static constexpr std::string_view kType = "up";
    std::string b;
    friend bool operator==(const MouseUpMsg&, const MouseUpMsg&) = default;
};
struct ScrollMsg {
    static constexpr std::string_view kType = "scroll";
    double dx = 0;
    double dy = 0;
    friend bool operator==(const ScrollMsg&, const ScrollMsg&) = default;
};
struct KeyMsg {
    static constexpr std::string_view kType = "key";
    std::string code;  // one character, or a browser key name
    bool down = true;
    friend bool operator==(const KeyMsg&, const KeyMsg&) = default;
};
struct TextMsg {
    static constexpr std::string_view kType = "text";
    std::string s;
    friend bool operator==(const TextMsg&, const TextMsg&) = default;
};
struct KeyFrameMsg {
    static constexpr std::string_view kType = "kf";
    friend bool operator==(const KeyFrameMsg&, const KeyFrameMsg&) = default;
};
struct AckMsg {
    static constexpr std::string_view kType = "ack";
    std::uint64_t s = 0;  // required
    friend bool operator==(const AckMsg&, const AckMsg&) = default;
};
struct ByeMsg {
    static constexpr std::string_view kType = "bye";
    friend bool operator==(const ByeMsg&, const ByeMsg&) = default;
};
struct PingMsg {
    static constexpr std::string_view kType = "ping";
    Json ts;  // any value; null when absent
    friend bool operator==(const PingMsg&, const PingMsg&) = default;
};
// Both directions: the viewer's copied text, and the computer's.
struct ClipMsg {
    static constexpr std::string_view kType = "clip";
    std::string text;  // required
    friend bool operator==(const ClipMsg&, const ClipMsg&) = default;
};
// Both directions: the viewer's choice ("low"/"fast", "medium"/"balanced", "high"/"sharp"), and the
// host's answer with the preset's name.
struct QualityMsg {
    static constexpr std::string_view kType = "quality";
    std::string p;  // required
    friend bool operator==(const QualityMsg&, const QualityMsg&) = default;
};
struct AudioMsg {
    static constexpr std::string_view kType = "audio";
    bool on = false;
    std::string codec;  // "pcm" asks for 24 kHz PCM instead of Opus
    friend bool operator==(const AudioMsg&, const AudioMsg&) = default;
};
struct MonitorMsg {
    static constexpr std::string_view kType = "monitor";
    std::uint64_t i = 0;  // required
    friend bool operator==(const MonitorMsg&, const MonitorMsg&) = default;
};
struct MonitorsRequestMsg {
    static constexpr std::string_view kType = "monitors";
    friend bool operator==(const MonitorsRequestMsg&, const MonitorsRequestMsg&) = default;
};
struct ShareScreensMsg {
    static constexpr std::string_view kType = "share_screens";
    friend bool operator==(const ShareScreensMsg&, const ShareScreensMsg&) = default;
};
struct SwitchMsg {
    static constexpr std::string_view kType = "switch";
    std::string id;     // the computer ID to connect back to
    std::string token;  // the device token for that connection
    std::string name;
    bool reply = false;  // answers the host's own "switch_req"
    friend bool operator==(const SwitchMsg&, const SwitchMsg&) = default;
};
struct P2pOfferMsg {
    static constexpr std::string_view kType = "p2p_offer";
    std::string sdp;
    friend bool operator==(const P2pOfferMsg&, const P2pOfferMsg&) = default;
};
struct ListFolderMsg {
    static constexpr std::string_view kType = "ls";
    std::string path;
    friend bool operator==(const ListFolderMsg&, const ListFolderMsg&) = default;
};
struct GetMsg {
    static constexpr std::string_view kType = "get";
    std::string path;
    std::uint64_t id = 0;
    friend bool operator==(const GetMsg&, const GetMsg&) = default;
};
struct GetCancelMsg {
    static constexpr std::string_view kType = "get_cancel";
    std::uint64_t id = 0;
    friend bool operator==(const GetCancelMsg&, const GetCancelMsg&) = default;
};
struct PutDirMsg {
    static constexpr std::string_view kType = "put_dir";
    std::uint64_t id = 0;
    std::string dir;
    friend bool operator==(const PutDirMsg&, const PutDirMsg&) = default;
};
// One upload chunk; "data" travels as standard Base64. The name reads as "file" when missing.
struct FileMsg {
    static constexpr std::string_view kType = "file";
    FileChunk chunk;
    friend bool operator==(const FileMsg&, const FileMsg&) = default;
};
struct FileCancelMsg {
    static constexpr std::string_view kType = "file_cancel";
    std::uint64_t id = 0;
    friend bool operator==(const FileCancelMsg&, const FileCancelMsg&) = default;
};
struct FilesHelloMsg {
    static constexpr std::string_view kType = "files_hello";
    friend bool operator==(const FilesHelloMsg&, const FilesHelloMsg&) = default;
};

// The browser's step of the end-to-end handshake, answering "e2e1".
struct E2eReplyMsg {
    static constexpr std::string_view kType = "e2e2";
    Bytes mac;  // the password or device proof
    Bytes pub;  // the browser's public key
    friend bool operator==(const E2eReplyMsg&, const E2eReplyMsg&) = default;
};

using ViewerMessage =
    std::variant<E2eReplyMsg, AuthMessage, MouseMoveMsg, MouseDownMsg, MouseUpMsg, ScrollMsg, KeyMsg, TextMsg,
                 KeyFrameMsg, AckMsg, ByeMsg, PingMsg, ClipMsg, QualityMsg, AudioMsg, MonitorMsg, MonitorsRequestMsg,
                 ShareScreensMsg, SwitchMsg, P2pOfferMsg, ListFolderMsg, GetMsg, GetCancelMsg, PutDirMsg, FileMsg,
                 FileCancelMsg, FilesHelloMsg>;

// ---- Host to viewer.

// What the viewer may do; control is false while remote control is paused.
struct PermsMsg {
    static constexpr std::string_view kType = "perms";
    bool blocked = false;  // remote control is paused
    bool clipboard = false;
    bool control = false;
    bool files = false;
    bool sound = false;
    friend bool operator==(const PermsMsg&, const PermsMsg&) = default;
};

struct MonitorEntry {
    std::uint64_t h = 0;
    std::uint64_t i = 0;
    std::string name;
    bool open = false;  // the viewer may pick it without asking
    bool primary = false;
    std::uint64_t w = 0;
    std::int64_t x = 0;
    std::int64_t y = 0;
    friend bool operator==(const MonitorEntry&, const MonitorEntry&) = default;
};
struct UnsharedMonitor {
    std::uint64_t h = 0;
    std::uint64_t i = 0;
    std::string name;
    std::uint64_t w = 0;
    std::int64_t x = 0;
    std::int64_t y = 0;
    friend bool operator==(const UnsharedMonitor&, const UnsharedMonitor&) = default;
};
struct MonitorsMsg {
    static constexpr std::string_view kType = "monitors";
    std::uint64_t current = 0;
    std::vector<MonitorEntry> list;
    std::vector<UnsharedMonitor> unshared;
    friend bool operator==(const MonitorsMsg&, const MonitorsMsg&) = default;
};

struct WelcomeMsg {
    static constexpr std::string_view kType = "welcome";
    bool ask = false;
    bool audio = true;
    std::string codec;  // "h264" or "jpeg"
    bool cursor = false;
    std::optional<std::string> device;  // a new device token; null when none
    std::uint64_t fps = 0;
    bool jpeg = false;
    MonitorsMsg monitors;
    std::string name;
    std::string os;
    PermsMsg perms;
    std::string preset;
    std::string resume;
    bool safe = false;
    std::uint64_t v = 0;
    friend bool operator==(const WelcomeMsg&, const WelcomeMsg&) = default;
};

struct FilesAccessMsg {
    static constexpr std::string_view kType = "files_access";
    std::string level;  // "off", "wait", "shared", "disk" or "all"
    std::uint64_t max = 0;
    std::string shared;
    friend bool operator==(const FilesAccessMsg&, const FilesAccessMsg&) = default;
};
struct NoteMsg {
    static constexpr std::string_view kType = "note";
    std::string text;
    friend bool operator==(const NoteMsg&, const NoteMsg&) = default;
};
struct PongMsg {
    static constexpr std::string_view kType = "pong";
    Json ts;
    friend bool operator==(const PongMsg&, const PongMsg&) = default;
};
struct HostBusyMsg {
    static constexpr std::string_view kType = "host_busy";
    bool on = false;
    friend bool operator==(const HostBusyMsg&, const HostBusyMsg&) = default;
};
struct SwitchRequestMsg {
    static constexpr std::string_view kType = "switch_req";
    friend bool operator==(const SwitchRequestMsg&, const SwitchRequestMsg&) = default;
};
struct SwitchOkMsg {
    static constexpr std::string_view kType = "switch_ok";
    friend bool operator==(const SwitchOkMsg&, const SwitchOkMsg&) = default;
};
struct SwitchNoMsg {
    static constexpr std::string_view kType = "switch_no";
    friend bool operator==(const SwitchNoMsg&, const SwitchNoMsg&) = default;
};
struct MonitorNoMsg {
    static constexpr std::string_view kType = "monitor_no";
    std::uint64_t i = 0;
    friend bool operator==(const MonitorNoMsg&, const MonitorNoMsg&) = default;
};
struct ShareOkMsg {
    static constexpr std::string_view kType = "share_ok";
    friend bool operator==(const ShareOkMsg&, const ShareOkMsg&) = default;
};
struct ShareNoMsg {
    static constexpr std::string_view kType = "share_no";
    friend bool operator==(const ShareNoMsg&, const ShareNoMsg&) = default;
};
struct P2pOffMsg {
    static constexpr std::string_view kType = "p2p_off";
    friend bool operator==(const P2pOffMsg&, const P2pOffMsg&) = default;
};
struct P2pAnswerMsg {
    static constexpr std::string_view kType = "p2p_answer";
    std::string sdp;
    friend bool operator==(const P2pAnswerMsg&, const P2pAnswerMsg&) = default;
};

struct ListingEntry {
    bool d = false;  // a folder
    std::string n;
    std::uint64_t s = 0;
    friend bool operator==(const ListingEntry&, const ListingEntry&) = default;
};
// "ls" with a listing.
struct ListingMsg {
    static constexpr std::string_view kType = "ls";
    std::vector<ListingEntry> entries;
    std::string level;
    std::optional<std::string> parent;  // null at a top
    std::string path;
    friend bool operator==(const ListingMsg&, const ListingMsg&) = default;
};
// "ls" refused; "wait" is written only when true.
struct ListingRefusedMsg {
    static constexpr std::string_view kType = "ls";
    std::string error;
    bool wait = false;
    friend bool operator==(const ListingRefusedMsg&, const ListingRefusedMsg&) = default;
};

struct GetErrMsg {
    static constexpr std::string_view kType = "get_err";
    std::uint64_t id = 0;
    std::string msg;
    friend bool operator==(const GetErrMsg&, const GetErrMsg&) = default;
};
struct FileErrMsg {
    static constexpr std::string_view kType = "file_err";
    std::uint64_t id = 0;
    std::string msg;
    friend bool operator==(const FileErrMsg&, const FileErrMsg&) = default;
};
struct FileProgressMsg {
    static constexpr std::string_view kType = "file_progress";
    std::uint64_t got = 0;
    std::uint64_t id = 0;
    std::uint64_t total = 0;
    friend bool operator==(const FileProgressMsg&, const FileProgressMsg&) = default;
};
struct FileDoneMsg {
    static constexpr std::string_view kType = "file_done";
    std::uint64_t id = 0;
    std::string name;
    std::string path;
    friend bool operator==(const FileDoneMsg&, const FileDoneMsg&) = default;
};
// The session ends from the host's side.
struct EndedMsg {
    static constexpr std::string_view kType = "ended";
    std::string msg;
    friend bool operator==(const EndedMsg&, const EndedMsg&) = default;
};

// The host's opening offer of the browser handshake; bytes travel as standard Base64.
struct E2eOfferMsg {
    static constexpr std::string_view kType = "e2e1";
    bool dev = true;  // the host takes device logins
    std::uint64_t iter = 0;
    std::string mode;  // "password" or "device"
    bool norm = false;
    Bytes pub;
    Bytes salt;
    std::uint64_t v = 1;
    friend bool operator==(const E2eOfferMsg&, const E2eOfferMsg&) = default;
};
// The host's proof that ends the browser handshake.
struct E2eProofMsg {
    static constexpr std::string_view kType = "e2e3";
    Bytes mac;
    friend bool operator==(const E2eProofMsg&, const E2eProofMsg&) = default;
};
// A browser login or session refused or ended; "code" is written only when set.
struct RejectMsg {
    static constexpr std::string_view kType = "reject";
    std::optional<std::string> code;
    std::string msg;
    friend bool operator==(const RejectMsg&, const RejectMsg&) = default;
};

using HostMessage = std::variant<E2eOfferMsg, E2eProofMsg, RejectMsg, WelcomeMsg, PermsMsg, FilesAccessMsg, MonitorsMsg,
                                 ClipMsg, NoteMsg, PongMsg, QualityMsg, HostBusyMsg, SwitchRequestMsg, SwitchOkMsg,
                                 SwitchNoMsg, MonitorNoMsg, ShareOkMsg, ShareNoMsg, P2pOffMsg, P2pAnswerMsg, ListingMsg,
                                 ListingRefusedMsg, GetErrMsg, FileErrMsg, FileProgressMsg, FileDoneMsg, EndedMsg>;

// ---- Encoding and decoding.

// Invalid UTF-8 inside a text is written as U+FFFD.
std::string encode_viewer_message(const ViewerMessage& message);
std::string encode_host_message(const HostMessage& message);
// The same message as a JSON object, for a message that travels inside another.
Json host_message_json(const HostMessage& message);

// Why a text is not a message.
enum class MessageFault {
    NotJson,      // not JSON at all
    NotAMessage,  // not an object, or "t" missing or not a string
    UnknownType,  // "t" names no message of this direction
    BadField,     // a field the message cannot go without is missing or unusable
};

struct MessageError {
    MessageFault fault = MessageFault::NotJson;
    std::string type;  // the value of "t", when it was read
    Error error;
};

// A decoded message or the reason there is none. Decoders never throw.
template <class M>
class Decoded {
public:
    Decoded(M message) : v_(std::in_place_index<0>, std::move(message)) {}
    Decoded(MessageError error) : v_(std::in_place_index<1>, std::move(error)) {}

    explicit operator bool() const { return v_.index() == 0; }
    M& operator*() & { return std::get<0>(v_); }
    const M& operator*() const& { return std::get<0>(v_); }
    M&& operator*() && { return std::get<0>(std::move(v_)); }
    const M* operator->() const { return &std::get<0>(v_); }
    const MessageError& error() const { return std::get<1>(v_); }

private:
    std::variant<M, MessageError> v_;
};

Decoded<ViewerMessage> decode_viewer_message(std::string_view text);
Decoded<HostMessage> decode_host_message(std::string_view text);
// The same for a text already parsed.
Decoded<ViewerMessage> decode_viewer_value(const Json& value);

// The string at `key` without display controls (is_display_control), cut to `limit` characters; empty
// when `value` is not an object or the key is missing or not a string.
std::string clean_text_field(const Json& value, std::string_view key, std::size_t limit);

}  // namespace qv::common
