/*
 * Moves framed messages over a byte stream as coroutines. Writers check the size, put a 4-byte
 * big-endian length in front and hand the pieces to write_all; readers take the length, compare it
 * with a limit and only then read the body. Secure messages add sealing or opening between the
 * codec and the blob frame, which ties them to the cipher's counter. After an error a frame may be
 * half read or half written, so the stream is no longer at a known frame boundary.
 */
#include "common/frames.hpp"

#include <boost/asio/error.hpp>

#include <algorithm>
#include <array>
#include <string>

namespace qv::common {
namespace {

Error too_large(const char* what, std::size_t n) {
    return Error(std::string(what) + " too large: " + std::to_string(n));
}

// Reads exactly buf.size() bytes; the stream ending first gives eof_text.
asio::awaitable<Expected<void>> read_exact(ByteStream& stream, std::span<std::uint8_t> buf, const char* eof_text) {
    std::size_t got = 0;
    while (got < buf.size()) {
        IoResult r = co_await stream.read_some(buf.subspan(got));
        // A read of zero bytes without an error also counts as the end; otherwise the loop could
        // spin forever. An empty buffer never gets here, so a frame of length 0 needs no read for
        // its body.
        if (r.ec == asio::error::eof || (!r.ec && r.bytes == 0)) co_return Error(eof_text);
        if (r.ec) co_return Error(r.ec.message());
        got += r.bytes;
    }
    co_return Expected<void>{};
}

// Writes every byte of the given pieces in order, continuing partial writes.
asio::awaitable<Expected<void>> write_all(ByteStream& stream, std::array<asio::const_buffer, 3> pieces) {
    // The array is this coroutine's own copy, but its buffers only point at the bytes, which the
    // caller must keep alive until the write completes.
    std::size_t first = 0;
    for (;;) {
        while (first < pieces.size() && pieces[first].size() == 0) ++first;
        // Empty pieces are skipped, so callers with two pieces can fill the third slot with an
        // empty buffer.
        if (first == pieces.size()) co_return Expected<void>{};
        IoResult r = co_await stream.write_some(
            std::span<const asio::const_buffer>(pieces.data() + first, pieces.size() - first));
        if (r.ec) co_return Error(r.ec.message());
        if (r.bytes == 0) co_return Error("write zero");
        // Drops what was written from the front. With pieces of 4 and 10 bytes and 7 written, the
        // first is used up and the second moves on by 3, leaving 7 to send.
        for (std::size_t left = r.bytes; left > 0 && first < pieces.size(); ++first) {
            if (left < pieces[first].size()) {
                pieces[first] += left;
                break;
            }
            left -= pieces[first].size();
            pieces[first] = asio::const_buffer();
        }
    }
}

// Keeps the low 32 bits only; the callers check their size limit first, so nothing is cut off. 258
// becomes 0, 0, 1, 2.
std::array<std::uint8_t, 4> be32(std::size_t n) {
    return {std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8), std::uint8_t(n)};
}

std::size_t from_be32(const std::uint8_t* p) {
    return std::size_t(p[0]) << 24 | std::size_t(p[1]) << 16 | std::size_t(p[2]) << 8 | std::size_t(p[3]);
}

asio::awaitable<Expected<std::size_t>> read_length(ByteStream& stream) {
    std::array<std::uint8_t, 4> len{};
    auto r = co_await read_exact(stream, len, "unexpected end of file");
    if (!r) co_return std::move(r).error();
    co_return from_be32(len.data());
}

// Allocates all `n` bytes up front, so `n` must already have been checked against a limit.
asio::awaitable<Expected<Bytes>> read_body(ByteStream& stream, std::size_t n) {
    Bytes body(n);
    auto r = co_await read_exact(stream, body, "early eof");
    if (!r) co_return std::move(r).error();
    co_return body;
}

asio::awaitable<Expected<void>> write_frame(ByteStream& stream, std::span<const std::uint8_t> body) {
    auto len = be32(body.size());
    // Awaiting here, instead of handing the awaitable back, keeps `len` alive while write_all
    // points at it.
    co_return co_await write_all(stream,
                                 {asio::buffer(len), asio::buffer(body.data(), body.size()), asio::const_buffer()});
}

}  // namespace

asio::awaitable<Expected<void>> write_blob(ByteStream& stream, std::span<const std::uint8_t> body) {
    if (body.size() > kMaxBlob) co_return too_large("blob", body.size());
    co_return co_await write_frame(stream, body);
}

asio::awaitable<Expected<Bytes>> read_blob(ByteStream& stream, std::size_t limit) {
    auto n = co_await read_length(stream);
    if (!n) co_return std::move(n).error();
    // The oversized body stays unread, so no further frame can be read from this stream.
    if (*n > limit) co_return too_large("message", *n);
    co_return co_await read_body(stream, *n);
}

asio::awaitable<Expected<void>> write_kmsg(ByteStream& stream, std::uint8_t kind, std::span<const std::uint8_t> body) {
    if (body.size() > kMaxBlob) co_return too_large("kmsg", body.size());
    // One byte of kind, then the length, which is copied in behind it and does not count these
    // five bytes.
    std::array<std::uint8_t, 5> head{kind};
    auto len = be32(body.size());
    std::copy(len.begin(), len.end(), head.begin() + 1);
    co_return co_await write_all(stream,
                                 {asio::buffer(head), asio::buffer(body.data(), body.size()), asio::const_buffer()});
}

asio::awaitable<Expected<KindFrame>> read_kmsg(ByteStream& stream) {
    std::array<std::uint8_t, 1> kind{};
    auto k = co_await read_exact(stream, kind, "unexpected end of file");
    if (!k) co_return std::move(k).error();
    auto n = co_await read_length(stream);
    if (!n) co_return std::move(n).error();
    if (*n > kMaxBlob) co_return too_large("kmsg", *n);
    auto body = co_await read_body(stream, *n);
    if (!body) co_return std::move(body).error();
    co_return KindFrame{kind[0], std::move(*body)};
}

asio::awaitable<Expected<void>> write_secure_message(ByteStream& stream, RecordCipher& send, const WireMsg& msg) {
    Bytes plain = encode_message(msg);
    // Sealing spends a counter value, so records must reach the stream in the order they were
    // sealed.
    auto record = e2e_seal(send, plain);
    if (!record) co_return std::move(record).error();
    co_return co_await write_blob(stream, *record);
}

asio::awaitable<Expected<WireMsg>> read_secure_message(ByteStream& stream, RecordCipher& receive, std::size_t max) {
    // The overhead leaves room for the tag: a `max` of 1000 accepts records of up to 1064 bytes.
    // Capping first also keeps a huge `max` from wrapping in the addition.
    auto record = co_await read_blob(stream, std::min(max, kMaxBlob) + kSealOverhead);
    if (!record) co_return std::move(record).error();
    auto plain = e2e_open(receive, *record);
    if (!plain) co_return std::move(plain).error();
    co_return decode_message(*plain);
}

asio::awaitable<Expected<void>> write_rv_msg(ByteStream& stream, const RvMsg& msg) {
    Bytes encoded = encode_rv_msg(msg);
    if (encoded.size() > kMaxRvPacket) co_return too_large("rv packet", encoded.size());
    co_return co_await write_frame(stream, encoded);
}

asio::awaitable<Expected<RvMsg>> read_rv_msg(ByteStream& stream) {
    auto n = co_await read_length(stream);
    if (!n) co_return std::move(n).error();
    if (*n > kMaxRvPacket) co_return too_large("rv packet", *n);
    auto body = co_await read_body(stream, *n);
    if (!body) co_return std::move(body).error();
    co_return decode_rv_msg(*body);
}

}  // namespace qv::common
