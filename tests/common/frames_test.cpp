/*
 * Checks the length-prefixed frames on a connected pair of loopback sockets: plain blobs, frames
 * with a kind byte, and relay messages. Frames are written through one end and read through the
 * other, or raw bytes are sent or drained to fix the wire layout. The size limits are tried at the
 * exact limit and one byte past it, on writing and on reading. Two small fake streams cover writes
 * that make no progress or only a little.
 */
#include "common/frames.hpp"

#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "tests/support/loopback.hpp"

namespace qv::testing {

using namespace qv::common;
namespace {

// Gives each test its own socket pair, with the writer on the left end and the reader on the
// right.
class Frames : public ::testing::Test {
protected:
    // Must stay declared before the two stream references, which are initialised from its sockets.
    LoopbackPair pair;
    StreamRef<tcp::socket> writer{pair.left};
    StreamRef<tcp::socket> reader{pair.right};

    // Everything the writer put on the wire, once it has closed its side.
    Bytes drain_written() {
        // Closing the sending side is what ends the loop below with an end-of-file error; without
        // it the last read would block. The writer cannot be used after this.
        pair.left.shutdown(tcp::socket::shutdown_send);
        Bytes all;
        boost::system::error_code ec;
        Bytes chunk(65536);
        for (;;) {
            std::size_t n = pair.right.read_some(asio::buffer(chunk), ec);
            if (ec) break;
            all.insert(all.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
        }
        return all;
    }

    void send_raw(const Bytes& bytes, bool then_close) {
        asio::write(pair.left, asio::buffer(bytes));
        // Left open, the reader would wait for missing bytes; closed, it sees the stream end.
        if (then_close) pair.left.shutdown(tcp::socket::shutdown_send);
    }
};

TEST_F(Frames, PlainFrameLayout) {
    ASSERT_TRUE(pair.run(write_blob(writer, Bytes{0x68, 0x69})));
    ASSERT_TRUE(pair.run(write_blob(writer, Bytes{})));
    // A 4-byte big-endian length comes before the body, and an empty blob is four zero bytes.
    EXPECT_EQ(drain_written(), (Bytes{0, 0, 0, 2, 0x68, 0x69, 0, 0, 0, 0}));
}

TEST_F(Frames, KindFrameLayoutAndEmptyBody) {
    ASSERT_TRUE(pair.run(write_kmsg(writer, 1, Bytes{0x7B, 0x7D})));
    ASSERT_TRUE(pair.run(write_kmsg(writer, 0, Bytes{})));
    // Reading two frames in a row shows that the empty body consumed no byte of its neighbour.
    auto a = pair.run(read_kmsg(reader));
    auto b = pair.run(read_kmsg(reader));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->kind, 1);
    EXPECT_EQ(a->body, (Bytes{0x7B, 0x7D}));
    EXPECT_EQ(b->kind, 0);
    EXPECT_TRUE(b->body.empty());
}

TEST_F(Frames, BlobOfExactlyTheLimitIsWrittenAndOneMoreIsRefused) {
    Bytes big(kMaxBlob, 0x5A);
    // Writer and reader run together because a blob this large can exceed the socket buffers, and
    // a write alone might then never finish.
    auto [w, r] = pair.run_both(write_blob(writer, big), read_blob(reader, kMaxBlob));
    ASSERT_TRUE(w) << w.error().full_text();
    ASSERT_TRUE(r) << r.error().full_text();
    EXPECT_EQ(r->size(), kMaxBlob);

    big.push_back(0);
    // The size is checked before the length prefix goes out. A prefix without its body would leave
    // the stream out of step.
    auto refused = pair.run(write_blob(writer, big));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().full_text(), "blob too large: 24000001");
    EXPECT_TRUE(drain_written().empty());  // nothing was written
}

TEST_F(Frames, KindFrameLimit) {
    Bytes big(kMaxBlob + 1);
    auto refused = pair.run(write_kmsg(writer, 0, big));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().full_text(), "kmsg too large: 24000001");

    // The header alone must be enough for the refusal; 0x016E3601 is 24,000,001. A reader that
    // went on to wait for the body would hang here, as the sender stays open.
    send_raw(Bytes{0, 0x01, 0x6E, 0x36, 0x01}, false);  // kind 0, length 24,000,001
    auto r = pair.run(read_kmsg(reader));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full_text(), "kmsg too large: 24000001");
}

// The caller's own limit applies here, far below kMaxBlob: 1,024 bytes pass and 1,025 are refused
// from the prefix.
TEST_F(Frames, ReadLimitIsInclusive) {
    send_raw(Bytes{0, 0, 0x04, 0x00}, false);  // 1,024
    Bytes body(1024, 1);
    send_raw(body, false);
    auto ok = pair.run(read_blob(reader, 1024));
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->size(), 1024u);

    send_raw(Bytes{0, 0, 0x04, 0x01}, false);  // 1,025, body never sent
    auto refused = pair.run(read_blob(reader, 1024));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().full_text(), "message too large: 1025");
}

// The two places where a stream can end have different messages: inside or before the length it is
// an unexpected end of file, inside the body an early eof.
TEST_F(Frames, StreamEndingInsideLengthOrBody) {
    struct Case {
        Bytes sent;
        const char* error;
    } cases[] = {
        {Bytes{0, 0}, "unexpected end of file"},
        {Bytes{}, "unexpected end of file"},
    };
    for (const auto& c : cases) {
        // A fresh pair per case, since the sending side is shut down each time.
        LoopbackPair p;
        StreamRef<tcp::socket> r(p.right);
        asio::write(p.left, asio::buffer(c.sent));
        p.left.shutdown(tcp::socket::shutdown_send);
        auto got = p.run(read_blob(r, 100));
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().full_text(), c.error);
    }
    // The prefix promises 20 bytes and 10 follow.
    Bytes partial{0, 0, 0, 20};
    partial.resize(4 + 10, 7);
    send_raw(partial, true);
    auto got = pair.run(read_blob(reader, 100));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().full_text(), "early eof");
}

// A stream that accepts nothing: the frame layer must not spin.
class StuckStream final : public ByteStream {
public:
    asio::awaitable<IoResult> read_some(std::span<std::uint8_t>) override { co_return IoResult{}; }
    // Reports no error and zero bytes, which a plain retry loop would repeat for ever.
    asio::awaitable<IoResult> write_some(std::span<const asio::const_buffer>) override { co_return IoResult{}; }
};

// A stream that takes at most 3 bytes per write, to exercise continued partial writes.
class TrickleStream final : public ByteStream {
public:
    Bytes written;
    asio::awaitable<IoResult> read_some(std::span<std::uint8_t>) override { co_return IoResult{asio::error::eof, 0}; }
    asio::awaitable<IoResult> write_some(std::span<const asio::const_buffer> buffers) override {
        for (const auto& b : buffers) {
            // Empty buffers are skipped, because returning zero bytes for one would look like a
            // stuck stream.
            if (b.size() == 0) continue;
            std::size_t n = std::min<std::size_t>(3, b.size());
            auto* p = static_cast<const std::uint8_t*>(b.data());
            written.insert(written.end(), p, p + n);
            co_return IoResult{{}, n};
        }
        co_return IoResult{};
    }
};

TEST_F(Frames, WriteZeroAndPartialWrites) {
    StuckStream stuck;
    auto r = pair.run(write_blob(stuck, Bytes{1, 2, 3}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full_text(), "write zero");

    TrickleStream trickle;
    // The 12-byte frame needs at least four writes of 3 bytes, so the frame layer must resume
    // inside both the header and the body without losing or repeating bytes.
    ASSERT_TRUE(pair.run(write_kmsg(trickle, 9, Bytes{1, 2, 3, 4, 5, 6, 7})));
    EXPECT_EQ(trickle.written, (Bytes{9, 0, 0, 0, 7, 1, 2, 3, 4, 5, 6, 7}));
}

TEST_F(Frames, RelayFrames) {
    ASSERT_TRUE(pair.run(write_rv_msg(writer, RvMsg{rv::KeepAlive{}})));
    // The outer length is big-endian, but the variant index inside the message is little-endian:
    // 1, 0, 0, 0.
    EXPECT_EQ(drain_written(), (Bytes{0, 0, 0, 4, 1, 0, 0, 0}));
}

TEST_F(Frames, RelayFrameLimitBothWays) {
    // ToClient with an empty client: 4 + 8 + 8 + data bytes.
    rv::ToClient exact{"", Bytes(kMaxRvPacket - 20, 3)};
    // 20 bytes of overhead plus the data make exactly kMaxRvPacket, so the limit counts the
    // encoded message and not the data alone.
    auto [w, r] = pair.run_both(write_rv_msg(writer, RvMsg{exact}), read_rv_msg(reader));
    ASSERT_TRUE(w) << w.error().full_text();
    ASSERT_TRUE(r) << r.error().full_text();
    EXPECT_EQ(std::get<rv::ToClient>(*r), exact);

    // One more data byte encodes to 1,000,001.
    exact.data.push_back(0);
    auto refused = pair.run(write_rv_msg(writer, RvMsg{exact}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().full_text(), "rv packet too large: 1000001");

    send_raw(Bytes{0, 0x0F, 0x42, 0x41}, false);  // 1,000,001, body never sent
    auto too_long = pair.run(read_rv_msg(reader));
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error().full_text(), "rv packet too large: 1000001");
}

TEST_F(Frames, RelayFrameDecodeErrorsPassThrough) {
    // The frame is well formed and only its content is bad: index 99 lies outside the 20 variants.
    // The decoder's message arrives unchanged, with no context added.
    send_raw(Bytes{0, 0, 0, 4, 99, 0, 0, 0}, false);
    auto r = pair.run(read_rv_msg(reader));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full_text(), "invalid value: integer `99`, expected variant index 0 <= i < 20");
}

}  // namespace
}  // namespace qv::testing
