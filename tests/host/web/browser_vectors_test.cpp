// The browser handshake and records against tests/data/browser_vectors.json, which node's crypto
// computed from fixed keys, salts, passwords and a device token (see make_browser_vectors.mjs there).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/crypto.hpp"
#include "common/e2e.hpp"
#include "common/strict_json.hpp"
#include "host/web/browser_protocol.hpp"

namespace qv::testing {
namespace {

using common::Bytes;
using common::Json;
using host::BrowserFrameHeader;
using host::BrowserSoundPacket;
using host::RecordKind;

// Unwraps the decoded bytes at once, so a hex field in the vectors has to be well formed; a helper
// that returns Bytes cannot stop a test with an ASSERT macro.
Bytes hex(const Json& value) { return common::from_hex(value.get<std::string>()).value(); }
std::string str(const Json& value) { return value.get<std::string>(); }

// The file is read on the first call and kept in a function static, so the returned reference
// stays valid and later tests share one parsed copy. A failed load is kept as well: it is reported
// once, and later calls get the same empty object.
const Json& vectors() {
    static const Json loaded = [] {
        const char* root = std::getenv("QV_TEST_SOURCE_DIR");
        if (!root) {
            // ADD_FAILURE records the problem without returning. The ASSERT macros cannot be used
            // here because they return void and this lambda yields a Json.
            ADD_FAILURE() << "QV_TEST_SOURCE_DIR is not set (run through ctest)";
            return Json::object();
        }
        auto json = common::read_strict_json_file(std::filesystem::path(root) / "tests/data/browser_vectors.json");
        if (!json) {
            ADD_FAILURE() << json.error().full_text();
            return Json::object();
        }
        return std::move(json).value();
    }();
    return loaded;
}

// Rebuilds a host offer from the fixed secret and salt, so that everything derived from it can be
// compared with stored text. The public key is computed from the secret, not read from the
// vectors, which makes the later comparison with host_pub a check of the key derivation.
common::HandshakeOffer offer_of(const Json& v) {
    common::HandshakeOffer offer;
    const Bytes secret = hex(v["host_secret"]);
    // The copy takes its length from the vector, so the decoded secret must not be longer than
    // offer.secret. The same holds for the salt below.
    std::copy(secret.begin(), secret.end(), offer.secret.data());
    offer.public_key = common::public_key_of(offer.secret).value();
    const Bytes salt = hex(v["salt"]);
    std::copy(salt.begin(), salt.end(), offer.salt.begin());
    offer.iterations = v["iter"].get<std::uint32_t>();
    // Only the exact text "device" selects device mode; every other value is treated as password
    // mode.
    offer.mode = str(v["mode"]) == "device" ? common::kModeDevice : common::kModePassword;
    offer.norm_flag = v["norm"].get<bool>() ? 1 : 0;
    return offer;
}

// The payload a record entry describes, built with the host's layout functions.
Bytes payload_of(const Json& entry) {
    // The first key present decides, in the order text, frame, sound, payload. An entry with none
    // of them stands for a record with an empty payload.
    if (entry.contains("text")) {
        const std::string text = str(entry["text"]);
        return Bytes(text.begin(), text.end());
    }
    if (entry.contains("frame")) {
        const Json& f = entry["frame"];
        return host::make_browser_video_payload(
            BrowserFrameHeader::of(f["key"].get<bool>(), f["jpeg"].get<bool>(), f["width"].get<std::uint32_t>(),
                                   f["height"].get<std::uint32_t>(), f["seq"].get<std::uint64_t>()),
            hex(f["picture"]));
    }
    if (entry.contains("sound")) {
        const Json& s = entry["sound"];
        return host::make_browser_sound_payload(
            BrowserSoundPacket::of(static_cast<host::SoundCodec>(s["codec"].get<int>()), s["seq"].get<std::uint64_t>()),
            hex(s["data"]));
    }
    return entry.contains("payload") ? hex(entry["payload"]) : Bytes{};
}

// Seals the entries in file order with one cipher. No counter is passed to seal_record, so the
// cipher has to keep it, and skipping or reordering an entry would change the sealed bytes of
// those after it. The entry's own counter only labels failures. An ASSERT here leaves this helper,
// not the calling test.
void expect_sealed_by_host(common::RecordCipher& send, const Json& entries, const std::string& what) {
    for (const Json& entry : entries) {
        SCOPED_TRACE(what + " record " + std::to_string(entry["counter"].get<int>()));
        const Bytes payload = payload_of(entry);
        const Bytes plaintext = hex(entry["plaintext"]);
        // Guards the next line: begin() + 1 is not a valid position in an empty vector.
        ASSERT_FALSE(plaintext.empty());
        // The plaintext carries one byte ahead of the payload, which is left out here. The
        // comparison of the sealed bytes below still covers it, because the kind is handed to
        // seal_record separately.
        EXPECT_EQ(Bytes(plaintext.begin() + 1, plaintext.end()), payload);
        auto sealed = host::seal_record(send, static_cast<RecordKind>(entry["kind"].get<int>()), payload);
        ASSERT_TRUE(sealed);
        EXPECT_EQ(common::to_hex(*sealed), str(entry["sealed"]));
    }
}

// The counterpart for records the page sealed: they must be opened in file order with one cipher.
// The result has two layers, failure to open on the outside and an optional text inside, and both
// are checked.
void expect_opened_by_host(common::RecordCipher& receive, const Json& entries, const std::string& what) {
    for (const Json& entry : entries) {
        SCOPED_TRACE(what + " record " + std::to_string(entry["counter"].get<int>()));
        auto opened = host::open_json_record(receive, hex(entry["sealed"]));
        ASSERT_TRUE(opened) << opened.error().full_text();
        // Kind 1 carries text, so the first * unwraps the result and the second the optional. A
        // record of another kind must still open without error but give no text.
        if (entry["kind"] == 1) {
            ASSERT_TRUE(opened->has_value());
            EXPECT_EQ(**opened, str(entry["text"]));
        } else {
            EXPECT_FALSE(opened->has_value());
        }
    }
}

// Each case replays one handshake: offer, transcript, page reply, then the device or password
// path, and last either the rejection or the proof and the first records. The steps build on each
// other, so those that later lines dereference use ASSERT.
TEST(BrowserVectors, HandshakeTextsKeysProofsAndFirstRecords) {
    const Json& cases = vectors()["cases"];
    // Pins the number of cases, so that a vector file with an empty or shortened list cannot let
    // the loop pass without checking anything.
    ASSERT_EQ(cases.size(), 4u);
    for (const Json& c : cases) {
        SCOPED_TRACE(str(c["name"]));
        std::vector<common::HandshakeOffer> offers;
        for (const Json& o : c["offers"]) {
            offers.push_back(offer_of(o));
            EXPECT_EQ(common::to_hex(offers.back().public_key), str(o["host_pub"]));
            EXPECT_EQ(host::make_e2e_offer_json(offers.back(), str(o["mode"])), str(o["e2e1"]));
        }
        // A case may hold several offers. The text of each is checked above, but the page answers
        // the last one, so the transcript and the handshake use only that.
        common::HandshakeOffer& offer = offers.back();
        // The transcript is the nine ASCII bytes "qv-e2e-v1", then the salt, the host public key
        // and the page public key, with no separators. Spelling the label out as characters keeps
        // a terminating zero out of it.
        Bytes transcript = Bytes{'q', 'v', '-', 'e', '2', 'e', '-', 'v', '1'};
        for (const char* part : {"salt", "host_pub"}) {
            const Bytes b = hex(c["offers"].back()[part]);
            transcript.insert(transcript.end(), b.begin(), b.end());
        }
        const Bytes page_pub = hex(c["page_pub"]);
        transcript.insert(transcript.end(), page_pub.begin(), page_pub.end());
        EXPECT_EQ(common::to_hex(transcript), str(c["transcript"]));
        EXPECT_EQ(common::to_hex(common::sha256(transcript)), str(c["transcript_sha256"]));

        auto reply = host::read_e2e2_reply(common::parse_strict_json(str(c["e2e2"])).value());
        ASSERT_TRUE(reply) << reply.error().full_text();
        EXPECT_EQ(reply->client_public_key, hex(c["page_pub"]));
        EXPECT_EQ(reply->client_proof, hex(c["page_proof"]));

        common::Expected<common::HostHandshake> done;
        // In device mode the caller stretches the token into a key with PBKDF2 and passes that key
        // to the handshake. In password mode the handshake is given the password itself.
        if (c["mode"] == "device") {
            const std::string token = str(c["device_token"]);
            EXPECT_EQ(common::device_id_of_token(token), str(c["device_id"]));
            EXPECT_EQ(common::parse_strict_json(str(c["e2e2d"])).value()["dev"], c["device_id"]);
            const Bytes salt = hex(c["device_salt"]);
            const auto key = common::pbkdf2_sha256(common::as_bytes(token), salt, common::kDeviceIterations);
            ASSERT_EQ(common::to_hex(key), str(c["device_key"]));
            done = common::e2e_host_handshake(offer, key, *reply);
        } else {
            // The same norm flag prepares both the host's and the typed password, and each must
            // match node's result. The handshake below gets the unprepared host password, together
            // with an offer that has its own norm_flag.
            const bool norm = c["norm"].get<bool>();
            EXPECT_EQ(common::prepare_e2e_secret(str(c["host_password"]), norm), str(c["host_prepared"]));
            EXPECT_EQ(common::prepare_e2e_secret(str(c["typed_password"]), norm), str(c["page_prepared"]));
            done = common::e2e_password_handshake(offer, str(c["host_password"]), *reply);
        }

        // A refused case ends here, since a failed handshake has no proof or keys to look at. The
        // error text is the same message that the reject JSON carries.
        if (!c["accepted"].get<bool>()) {
            ASSERT_FALSE(done);
            EXPECT_EQ(done.error().text(), "wrong password");
            EXPECT_EQ(host::reject_json("wrong password"), str(c["reject"]));
            continue;
        }
        ASSERT_TRUE(done) << done.error().full_text();
        EXPECT_EQ(common::to_hex(done->host_proof), str(c["host_proof"]));
        EXPECT_EQ(host::make_e2e_proof_json(done->host_proof), str(c["e2e3"]));

        // The records check every key of both key sets and that each counter starts at 0.
        const Json& r = c["records"];
        // Host-to-page records are sealed and compared, page-to-host records are opened, because
        // the host holds only its own side. The label tells which of the four ciphers failed.
        expect_sealed_by_host(done->keys.send, r["host_to_page"], "host to page");
        expect_opened_by_host(done->keys.receive, r["page_to_host"], "page to host");
        expect_sealed_by_host(done->keys.direct_send, r["direct_host_to_page"], "direct host to page");
        expect_opened_by_host(done->keys.direct_receive, r["direct_page_to_host"], "direct page to host");
    }
}

TEST(BrowserVectors, RejectTexts) {
    for (const Json& r : vectors()["rejects"]) {
        const std::string msg = str(r["msg"]);
        // An entry without a code is built from its message, while the unknown_device text comes
        // from a function that takes no message.
        if (!r.contains("code")) {
            EXPECT_EQ(host::reject_json(msg), str(r["text"]));
        } else if (r["code"] == "unknown_device") {
            EXPECT_EQ(host::unknown_device_reject_json(), str(r["text"]));
        }
    }
}

}  // namespace
}  // namespace qv::testing
