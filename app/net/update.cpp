/*
 * Fetches a manifest and its signature over TLS, decides whether the offered version is newer than
 * the running one, and publishes the outcome for the window. update_check_thread runs
 * update_check_loop on its own io_context; each enabled round calls fetch_update_manifest, which
 * downloads through https_get, gives the raw bytes to manifest_signed and takes the version and
 * the installer record from the parsed JSON. A failed signature check drops the installer from the
 * result but keeps the announcement. The result is shared through UpdateState and replaced under
 * its mutex. https_get holds no state between calls, and the installer download uses it too.
 */
#include "app/net/update.hpp"

#include <filesystem>

#include "platform/restart.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <variant>
#include <vector>

#include "common/base64.hpp"
#include "common/config.hpp"
#include "common/logging.hpp"
#include "common/openssl_ptr.hpp"
#include "common/text.hpp"
#include "common/tls.hpp"

#ifndef QV_UPDATE_HOST
// The build may define this and the key below; app_update_endpoint copies both into the endpoint,
// whose configured() decides whether anything is fetched.
#define QV_UPDATE_HOST ""
#endif
#ifndef QV_UPDATE_KEY
#define QV_UPDATE_KEY ""
#endif

namespace qv::app {

namespace asio = boost::asio;
using common::Bytes;
using common::Error;
using common::Expected;
using common::Json;

namespace {

std::shared_ptr<spdlog::logger> update_log() { return common::component_logger("quorvane::update"); }

// A decimal number for the major or minor part: digits with an optional leading "+", within 32 bits.
std::optional<std::uint32_t> version_part(std::string_view part) {
    // One plus sign is dropped, so "+7" gives 7, while "++7" and "-7" fail the digit test below.
    if (!part.empty() && part.front() == '+') part.remove_prefix(1);
    if (part.empty() || !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    // from_chars reports overflow through ec: "4294967296" is one past the 32-bit maximum and
    // gives no value instead of wrapping to 0.
    if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
    return value;
}

// Takes lower-case letters alone, so copy_update_bytes lower-cases the digest before testing it.
bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Asking with HTTP/1.0 and no keep-alive lets the server's close mark the end of the body, which
// is what https_get's read loop relies on; it reads no Content-Length and decodes no chunks.
std::string update_request(std::string_view path, std::string_view host) {
    std::string request = "GET ";
    request.append(path).append(" HTTP/1.0\r\nHost: ").append(host);
    request.append("\r\nUser-Agent: Quorvane/").append(kRunningVersion).append("\r\n\r\n");
    return request;
}

// Waits out the stall limit, then closes the stream so that the read it races ends at once.
asio::awaitable<void> close_when_stalled(common::TlsStream& stream, std::chrono::steady_clock::duration limit) {
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // When the read wins the race the timer is cancelled and ec is set, so the stream stays open
    // for the next read. Receiving the error as a value keeps that ordinary cancellation from
    // throwing.
    if (!ec) stream.close();
}

asio::awaitable<void> pause(std::chrono::steady_clock::duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    // The wait's error is dropped, so a cancelled timer ends the pause early without throwing.
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

UpdateEndpoint app_update_endpoint() {
    UpdateEndpoint endpoint;
    endpoint.host = QV_UPDATE_HOST;
    endpoint.public_key_base64 = QV_UPDATE_KEY;
    // The launcher is installed beside the app.
    if (auto exe = platform::own_executable()) {
        // If the executable's path cannot be found the launcher stays empty, and install_steps
        // then stops with an error before launching anything.
        endpoint.launcher = (std::filesystem::path(*exe).parent_path() / "quorvane-update-launcher").string();
    }
    return endpoint;
}

// Needs at least a major and a minor part: "v1.2.3" gives 1.2.3, "1.2" gives 1.2.0, and "1" gives
// nothing. Parts after the third are ignored.
std::optional<VersionNumber> parse_version(std::string_view text) {
    std::string_view t = common::trim_ascii_space(text);
    while (!t.empty() && t.front() == 'v') t.remove_prefix(1);
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = t.find('.', start);
        // An empty piece is kept as a part, so "1..3" has an empty minor part and is refused by
        // version_part instead of being read as 1.3.
        parts.push_back(t.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (parts.size() < 2) return std::nullopt;
    const auto major = version_part(parts[0]);
    const auto minor = version_part(parts[1]);
    if (!major || !minor) return std::nullopt;
    VersionNumber version{*major, *minor, 0};
    if (parts.size() > 2) {
        // Unlike the first two parts, a patch that is not a plain number does not reject the text:
        // "1.2.3-beta" is read as 1.2.0.
        if (const auto patch = version_part(parts[2])) version.patch = *patch;
    }
    return version;
}

bool is_safe_version_text(std::string_view text) {
    if (text.empty() || text.size() > 64 || text == "." || text == "..") return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        // The cast matters because isalnum is undefined for negative values, which a plain char
        // can hold for bytes above 127. Slashes and backslashes fail the test, so the text cannot
        // add a path level.
        return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '+' || c == '_' || c == '-';
    });
}

bool installed_per_user(std::string_view program_path) {
    std::string path = common::utf8_lossy(
        std::span(reinterpret_cast<const std::uint8_t*>(program_path.data()), program_path.size()));
    for (char& c : path) {
        c = c == '\\' ? '/' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    // The leading slash makes the folder name match whole: "D:\Programs\Quorvane\Quorvane.exe"
    // passes once lower-cased and turned to forward slashes, but a folder called "myprograms" does
    // not.
    return path.ends_with("/programs/quorvane/quorvane.exe");
}

bool update_check_enabled() { return !common::load_host_settings().no_update_check; }

// Skips entries that are not objects or carry another name. Once the installer's entry is found, a
// bad digest or size ends the search with no result; a later entry of the same name is not tried.
std::optional<UpdateInstaller> copy_update_bytes(const Json& manifest) {
    const auto files = manifest.find("files");
    if (files == manifest.end() || !files->is_array()) return std::nullopt;
    for (const Json& entry : *files) {
        if (!entry.is_object()) continue;
        const auto file = entry.find("file");
        if (file == entry.end() || !file->is_string() || file->get_ref<const std::string&>() != kInstallerFileName) {
            continue;
        }
        const auto digest = entry.find("sha256");
        if (digest == entry.end() || !digest->is_string()) return std::nullopt;
        std::string sha = digest->get<std::string>();
        // install_steps compares this digest as text with the one it computes, so the letter case
        // has to be settled here.
        std::transform(sha.begin(), sha.end(), sha.begin(),
                       [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
        if (sha.size() != 64 || !std::all_of(sha.begin(), sha.end(), is_hex_digit)) return std::nullopt;
        const auto size = entry.find("size");
        if (size == entry.end() || !size->is_number_integer()) return std::nullopt;
        // Zero stands for any size that is not positive: a negative integer skips both branches
        // and is then refused by the range check. Testing the sign before the cast keeps -1 from
        // becoming a huge unsigned number.
        std::uint64_t bytes = 0;
        if (size->is_number_unsigned()) {
            bytes = size->get<std::uint64_t>();
        } else if (size->get<std::int64_t>() > 0) {
            bytes = static_cast<std::uint64_t>(size->get<std::int64_t>());
        }
        if (bytes < 1 || bytes > kMaxInstallerBytes) return std::nullopt;
        return UpdateInstaller{std::string(kInstallerFileName), std::move(sha), bytes};
    }
    return std::nullopt;
}

bool manifest_signed(std::string_view public_key_base64, std::span<const std::uint8_t> manifest,
                     std::span<const std::uint8_t> signature_body) {
    const auto key = common::decode_base64_strict(public_key_base64);
    // Both lengths are checked before OpenSSL sees the buffers: an Ed25519 public key is 32 bytes
    // and a signature 64.
    if (!key || key->size() != 32) return false;
    const std::string text = common::trim_unicode(common::utf8_lossy(signature_body));
    const auto signature = common::decode_base64_strict(text);
    if (!signature || signature->size() != 64) return false;
    common::EvpPkeyPtr pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key->data(), key->size()));
    common::EvpMdCtxPtr ctx(EVP_MD_CTX_new());
    // Ed25519 does its own hashing, so the digest argument must be null and the message is
    // verified in one call, not fed in pieces.
    if (!pkey || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
    // Comparing with 1 matters: OpenSSL returns 0 for a mismatch and may return a negative value
    // for other errors, which would count as true in a plain test.
    return EVP_DigestVerify(ctx.get(), signature->data(), signature->size(), manifest.data(), manifest.size()) == 1;
}

asio::awaitable<Expected<Bytes>> https_get(const UpdateEndpoint& endpoint, std::string path, std::size_t limit,
                                           DownloadProgress progress, std::uint64_t expected_total) {
    using namespace asio::experimental::awaitable_operators;
    common::TlsLimits limits;
    limits.roots_pem = endpoint.ca_bundle_pem;
    auto connected = co_await common::tls_connect(std::nullopt, endpoint.host + ":" + std::to_string(endpoint.port),
                                                  endpoint.host, limits);
    if (!connected) co_return std::move(connected).error();
    common::TlsStream stream = std::move(*connected);

    const std::string request = update_request(path, endpoint.host);
    std::size_t sent = 0;
    // write_some may take part of the request, so the loop resends from the first unsent byte
    // until the whole text is out.
    while (sent < request.size()) {
        const std::array<asio::const_buffer, 1> pieces{asio::buffer(request.data() + sent, request.size() - sent)};
        const common::IoResult wrote = co_await stream.write_some(pieces);
        if (wrote.ec) co_return Error(wrote.ec.message());
        sent += wrote.bytes;
    }

    std::vector<std::uint8_t> piece(65'536);
    Bytes header;
    Bytes body;
    bool header_done = false;
    while (true) {
        // Each read gets a fresh stall timer, so the limit bounds the silence between pieces and
        // not the whole download: with 30 seconds, a ten-minute transfer goes on as long as data
        // keeps arriving.
        auto outcome = co_await (stream.read_some(piece) || close_when_stalled(stream, endpoint.stall_limit));
        if (outcome.index() == 1) co_return Error("download stalled");
        const common::IoResult got = std::get<0>(outcome);
        // Either kind of close ends the body, so a cut connection can yield a short one. Callers
        // must check completeness themselves, as install_steps does with the size and digest.
        if (got.ec == asio::error::eof || got.ec == asio::ssl::error::stream_truncated) break;
        if (got.ec) co_return Error(got.ec.message());
        const auto received = std::span(piece).first(got.bytes);
        if (!header_done) {
            // The four-byte blank line may be split between reads, so the search backs up three
            // bytes. With 100 bytes held that end in CR LF CR, and LF arriving next, it restarts
            // at 97 and finds the mark there.
            const std::size_t searched_from = header.size() < 3 ? 0 : header.size() - 3;
            header.insert(header.end(), received.begin(), received.end());
            static constexpr std::string_view kBlank = "\r\n\r\n";
            const auto found = std::search(header.begin() + static_cast<std::ptrdiff_t>(searched_from), header.end(),
                                           kBlank.begin(), kBlank.end());
            if (found == header.end()) {
                if (header.size() >= kMaxHttpHeaderBytes) co_return Error("malformed HTTP answer");
                continue;
            }
            const auto header_end = static_cast<std::size_t>(found - header.begin()) + kBlank.size();
            // The test above covers a header that has not ended yet; this one covers a header that
            // ends past the limit within one read, since a piece can hold 65,536 bytes and the
            // limit is 16,384.
            if (header_end > kMaxHttpHeaderBytes) co_return Error("malformed HTTP answer");
            // Bytes after the blank line already belong to the body and must be copied out before
            // the header is cut.
            body.assign(header.begin() + static_cast<std::ptrdiff_t>(header_end), header.end());
            header.resize(header_end);
            header_done = true;
            const std::string head = common::utf8_lossy(header);
            std::vector<std::string> words;
            std::size_t at = 0;
            while (words.size() < 2) {
                at = head.find_first_not_of(" \t\r\n\f\v", at);
                if (at == std::string::npos) break;
                const std::size_t end = head.find_first_of(" \t\r\n\f\v", at);
                words.push_back(head.substr(at, end - at));
                at = end;
            }
            // The second word of "HTTP/1.0 200 OK" is the status. Anything but 200 is an error,
            // redirects included, as they are not followed.
            const std::string status = words.size() < 2 ? std::string() : words[1];
            if (status != "200") co_return Error("HTTP " + status);
        } else {
            body.insert(body.end(), received.begin(), received.end());
        }
        // Checked after each piece and before progress is reported, so memory use exceeds the
        // limit by at most about one piece and the callback sees no count above it.
        if (body.size() > limit) co_return Error("file larger than expected");
        if (progress) progress(body.size(), expected_total);
    }
    if (!header_done) co_return Error("malformed HTTP answer");
    co_return body;
}

asio::awaitable<Expected<std::optional<UpdateInfo>>> fetch_update_manifest(const UpdateEndpoint& endpoint) {
    if (!endpoint.configured()) co_return Error("no update server configured");
    const std::string prefix(kUpdatePathPrefix);
    auto manifest_body = co_await https_get(endpoint, prefix + "manifest.json", kMaxManifestBytes, nullptr, 0);
    if (!manifest_body) co_return std::move(manifest_body).error();
    const std::string manifest_text(manifest_body->begin(), manifest_body->end());
    auto manifest = common::parse_peer_json(manifest_text, kMaxManifestDepth);
    if (!manifest) co_return std::move(manifest).error();

    auto signature = co_await https_get(endpoint, prefix + "manifest.sig", kMaxSignatureBytes, nullptr, 0);
    // A signature that could not be fetched counts as a missing one, not as a failed check. The
    // bytes verified are those received, not the parsed JSON written out again.
    const bool is_signed =
        signature && manifest_signed(endpoint.public_key_base64, *manifest_body, *signature);
    const bool installable = is_signed && installed_per_user(endpoint.program_path);
    if (!is_signed) update_log()->debug("update manifest is not signed with the release key: download only");

    if (!manifest->is_object()) co_return std::optional<UpdateInfo>();
    const auto version = manifest->find("version");
    if (version == manifest->end() || !version->is_string()) co_return std::optional<UpdateInfo>();
    const std::string version_text = version->get<std::string>();
    const auto offered = parse_version(version_text);
    const auto running = parse_version(kRunningVersion);
    // The parts compare as numbers, major first: against a running 0.15.1, 0.15.10 is newer and
    // 0.9.9 is not.
    if (!offered || !running || !(*offered > *running)) co_return std::optional<UpdateInfo>();
    if (!is_safe_version_text(version_text)) co_return Error("invalid version text");

    UpdateInfo info;
    info.version = version_text;
    const auto since = manifest->find("security_since");
    if (since != manifest->end() && since->is_string()) {
        const auto since_version = parse_version(since->get_ref<const std::string&>());
        // True when the running version predates the named one: for 0.15.1, a value of "0.15.2"
        // sets it and "0.15.1" does not.
        info.security = since_version && *since_version > *running;
    }
    if (installable) info.installer = copy_update_bytes(*manifest);
    co_return std::optional<UpdateInfo>(std::move(info));
}

asio::awaitable<void> update_check_loop(std::shared_ptr<UpdateState> state, UpdateEndpoint endpoint,
                                        UpdateTimes times, std::function<void()> repaint,
                                        std::function<bool()> enabled) {
    if (!endpoint.configured()) co_return;
    co_await pause(times.first_check);
    while (true) {
        // The setting is asked again each round, so switching checks off skips rounds without
        // ending the loop, and switching them on takes effect at the next one.
        if (enabled()) {
            auto result = co_await fetch_update_manifest(endpoint);
            if (result) {
                if (*result) {
                    const UpdateInfo& info = **result;
                    update_log()->info("update available: {} (security: {}, installable: {})", info.version,
                                       info.security, info.installer.has_value());
                }
                {
                    std::lock_guard lock(state->mutex);
                    // A successful check with no newer version clears an earlier offer, while a
                    // failed check leaves it in place. The log lines above must come first,
                    // because the move empties the result.
                    state->available = std::move(*result);
                }
                // Called after the lock is released, so a repaint that reads the state can take
                // the mutex.
                if (repaint) repaint();
            } else {
                update_log()->debug("update check failed: {}", result.error().full_text());
            }
        }
        co_await pause(times.interval);
    }
}

void update_check_thread(std::shared_ptr<UpdateState> state, UpdateEndpoint endpoint, std::function<void()> repaint) {
    asio::io_context io(1);
    asio::co_spawn(io,
                   update_check_loop(std::move(state), std::move(endpoint), UpdateTimes{}, std::move(repaint),
                                     update_check_enabled),
                   asio::detached);
    // Blocks the calling thread while the loop lives; with an unconfigured endpoint the coroutine
    // ends at once and so does this call.
    io.run();
}

}  // namespace qv::app
