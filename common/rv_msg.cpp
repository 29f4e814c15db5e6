/*
 * Turns relay messages into bytes and back. Encoding writes the variant index, then lets a put()
 * overload write that message's fields; decoding switches on the index and reads the same fields
 * in the same order. The fields are written without names, so a put() overload and its case in
 * read_rv_msg have to change together. The reading side reports no error of its own: decode_rv_msg
 * leaves the verdict to the reader's finish().
 */
#include "common/rv_msg.hpp"

#include "common/wire.hpp"

namespace qv::common {

namespace {

void put(WireWriter& w, const rv::Reserved0& m) {
    w.text(m.text_a);
    w.text(m.text_b);
    w.text(m.text_c);
}
// Writes nothing: the index written before it is the whole message.
void put(WireWriter&, const rv::KeepAlive&) {}
void put(WireWriter& w, const rv::ApprovalAnswer& m) {
    w.text(m.request);
    w.boolean(m.accepted);
}
void put(WireWriter& w, const rv::ToClient& m) {
    w.text(m.client);
    w.bytes(m.data);
}
void put(WireWriter& w, const rv::ConnectBack& m) {
    // A fixed field, since both ends know the token's 16 bytes from its type.
    w.fixed(m.token);
    w.text(m.host_id);
    w.text(m.host_secret);
}
void put(WireWriter&, const rv::Registered&) {}
void put(WireWriter& w, const rv::RegisterRejected& m) { w.text(m.reason); }
void put(WireWriter& w, const rv::ApprovalRequest& m) {
    w.text(m.request);
    w.text(m.peer);
    w.text(m.kind);
    w.fixed(m.token);
    w.optional_text(m.proto);
}
void put(WireWriter& w, const rv::FromClient& m) {
    w.text(m.client);
    w.bytes(m.data);
}
void put(WireWriter& w, const rv::Hello& m) {
    w.text(m.id);
    w.optional_text(m.proto);
}
void put(WireWriter& w, const rv::ToHost& m) { w.bytes(m.data); }
void put(WireWriter&, const rv::Waiting&) {}
void put(WireWriter& w, const rv::Rejected& m) { w.text(m.reason); }
void put(WireWriter&, const rv::Paired&) {}
void put(WireWriter& w, const rv::FromHost& m) { w.bytes(m.data); }
// Four texts in a row: swapping two of them here alone would still decode, but with, say, the
// secret in the name.
void put(WireWriter& w, const rv::Register& m) {
    w.text(m.host_id);
    w.text(m.name);
    w.text(m.host_secret);
    w.text(m.register_key);
}
void put(WireWriter& w, const rv::AccessKeysRequest& m) {
    w.text(m.credential);
    w.text(m.command);
}
void put(WireWriter& w, const rv::AccessKeysReply& m) { w.text(m.reply); }
void put(WireWriter& w, const rv::FreeKeyRequest& m) { w.text(m.command); }
void put(WireWriter& w, const rv::FreeKeyReply& m) { w.text(m.reply); }

void put(WireWriter& w, const RvMsg& msg) {
    w.variant(static_cast<std::uint32_t>(msg.index()));
    // Each alternative needs its own overload above. Without one, v would convert back to RvMsg
    // and this function would call itself without end.
    std::visit([&](const auto& v) { put(w, v); }, msg);
}

RvMsg read_rv_msg(WireReader& r) {
    // The reader is given the number of alternatives, 20, so the known indices are 0 to 19.
    switch (r.variant(std::variant_size_v<RvMsg>)) {
    case 0: {
        rv::Reserved0 m;
        // One statement per field keeps the reads in wire order.
        m.text_a = r.text();
        m.text_b = r.text();
        m.text_c = r.text();
        return m;
    }
    case 1:
        return rv::KeepAlive{};
    case 2: {
        rv::ApprovalAnswer m;
        m.request = r.text();
        m.accepted = r.boolean();
        return m;
    }
    case 3: {
        rv::ToClient m;
        m.client = r.text();
        m.data = r.bytes();
        return m;
    }
    case 4: {
        rv::ConnectBack m;
        m.token = r.fixed<16>();
        m.host_id = r.text();
        m.host_secret = r.text();
        return m;
    }
    case 5:
        return rv::Registered{};
    case 6:
        return rv::RegisterRejected{r.text()};
    case 7: {
        rv::ApprovalRequest m;
        m.request = r.text();
        m.peer = r.text();
        m.kind = r.text();
        m.token = r.fixed<16>();
        m.proto = r.optional_text();
        return m;
    }
    case 8: {
        rv::FromClient m;
        m.client = r.text();
        m.data = r.bytes();
        return m;
    }
    case 9: {
        rv::Hello m;
        m.id = r.text();
        m.proto = r.optional_text();
        return m;
    }
    case 10:
        return rv::ToHost{r.bytes()};
    case 11:
        return rv::Waiting{};
    case 12:
        return rv::Rejected{r.text()};
    case 13:
        return rv::Paired{};
    case 14:
        return rv::FromHost{r.bytes()};
    case 15: {
        rv::Register m;
        m.host_id = r.text();
        m.name = r.text();
        m.host_secret = r.text();
        m.register_key = r.text();
        return m;
    }
    case 16: {
        rv::AccessKeysRequest m;
        m.credential = r.text();
        m.command = r.text();
        return m;
    }
    case 17:
        return rv::AccessKeysReply{r.text()};
    case 18:
        return rv::FreeKeyRequest{r.text()};
    case 19:
        return rv::FreeKeyReply{r.text()};
    default:
        // An empty Reserved0, which by itself looks the same as a real index 0 with three empty
        // texts.
        return {};
    }
}

}  // namespace

Bytes encode_rv_msg(const RvMsg& msg) {
    // The lambda is needed because an overloaded name such as put cannot be passed as a callable.
    return encode_exact(msg, [](WireWriter& w, const RvMsg& m) { put(w, m); });
}

Expected<RvMsg> decode_rv_msg(std::span<const std::uint8_t> input) {
    WireReader r(input);
    RvMsg msg = read_rv_msg(r);
    // Must come after the read; until it has judged the input, msg may be a mere placeholder.
    return r.finish(std::move(msg));
}

}  // namespace qv::common
