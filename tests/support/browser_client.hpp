// Test support: the page's side of the browser protocol, written apart from host/web. It turns the host's
// "e2e1" into the viewer handshake of the shared foundation, makes "e2e2", checks "e2e3", and seals and
// opens records the way the page does (kind byte and payload, counters from 0). Carriers are the test's
// business: these functions only make and read texts and record bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/base64.hpp"
#include "common/e2e.hpp"
#include "common/e2e_record.hpp"
#include "common/hex.hpp"

namespace qv::testing {

class BrowserClient {
public:
    // The "e2e2" answering the host's "e2e1" text with the password (or device token); none when the
    // offer is not one the page takes.
    std::optional<std::string> answer(std::string_view e2e1, std::string_view secret) {
        auto offer = nlohmann::json::parse(e2e1, nullptr, false);
        if (!offer.is_object() || offer.value("t", "") != "e2e1" || offer.value("v", 0) != 1) return std::nullopt;
        auto salt = common::decode_base64_strict(offer.value("salt", ""));
        auto pub = common::decode_base64_strict(offer.value("pub", ""));
        if (!salt || !pub || salt->size() != 16 || pub->size() != 65) return std::nullopt;
        const std::uint32_t iter = offer.value("iter", 0u);
        common::Bytes hello{'Q', 'V', 'E', '2', 2, static_cast<std::uint8_t>(offer.value("norm", false) ? 1 : 0)};
        for (int shift = 24; shift >= 0; shift -= 8) hello.push_back(static_cast<std::uint8_t>(iter >> shift));
        hello.insert(hello.end(), salt->begin(), salt->end());
        hello.insert(hello.end(), pub->begin(), pub->end());
        hello.push_back(offer.value("mode", "") == "device" ? common::kModeDevice : common::kModePassword);
        auto done = common::run_client_handshake(hello, secret);
        if (!done) return std::nullopt;
        const common::Bytes reply = done->reply;
        pending_.emplace(std::move(*done));
        const std::span<const std::uint8_t> all(reply);
        const nlohmann::json e2e2 = {{"t", "e2e2"},
                                     {"pub", common::encode_base64(all.first(65))},
                                     {"mac", common::encode_base64(all.subspan(65))}};
        return e2e2.dump();
    }

    // Checks the host's proof in "e2e3"; true when the keys are ready.
    bool finish(std::string_view e2e3) {
        auto msg = nlohmann::json::parse(e2e3, nullptr, false);
        if (!pending_ || !msg.is_object() || msg.value("t", "") != "e2e3") return false;
        auto mac = common::decode_base64_strict(msg.value("mac", ""));
        if (!mac) return false;
        auto keys = common::verify_host_proof(pending_->host_proof_key.span(), pending_->transcript,
                                              std::move(pending_->keys), *mac);
        pending_.reset();
        if (!keys) return false;
        keys_.emplace(std::move(*keys));
        return true;
    }

    // A page record: kind 1 and the JSON text, under the page-to-host key.
    common::Bytes seal_text(std::string_view text) { return seal(1, common::as_bytes(text)); }
    common::Bytes seal(std::uint8_t kind, std::span<const std::uint8_t> payload) {
        common::Bytes plain{kind};
        plain.insert(plain.end(), payload.begin(), payload.end());
        return common::e2e_seal(keys_->send, plain).value();
    }
    // A host record opened: its kind byte and payload; none when it does not open.
    struct Opened {
        std::uint8_t kind = 0;
        common::Bytes payload;
        std::string text() const { return std::string(payload.begin(), payload.end()); }
    };
    std::optional<Opened> open(std::span<const std::uint8_t> record) {
        auto plain = common::e2e_open(keys_->receive, record);
        if (!plain || plain->empty()) return std::nullopt;
        return Opened{(*plain)[0], common::Bytes(plain->begin() + 1, plain->end())};
    }
    bool ready() const { return keys_.has_value(); }

private:
    std::optional<common::ClientHandshake> pending_;
    std::optional<common::SessionKeys> keys_;
};

}  // namespace qv::testing
