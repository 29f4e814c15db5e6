#include "app/recents/recents.hpp"

#include <openssl/evp.h>

#include <fstream>
#include <iterator>
#include <memory>

#include <nlohmann/json.hpp>

#include "common/base64.hpp"
#include "common/config.hpp"
#include "common/random.hpp"
#include "common/text.hpp"

namespace qv::app {

namespace {

constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr const char* kKeyFile = "recents.key";

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

std::string aad_for(std::string_view field) { return "quorvane recents " + std::string(field); }

// nonce || ciphertext || tag, Base64; empty on a library failure.
std::string seal(std::string_view plain, std::string_view key, std::string_view field) {
    if (plain.empty()) return {};
    common::Bytes nonce = common::random_bytes(kNonceSize);
    CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    const std::string aad = aad_for(field);
    common::Bytes out(nonce.begin(), nonce.end());
    out.resize(kNonceSize + plain.size() + kTagSize);
    int len = 0;
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                           nonce.data()) != 1 ||
        EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                          static_cast<int>(aad.size())) != 1 ||
        EVP_EncryptUpdate(ctx.get(), out.data() + kNonceSize, &len,
                          reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), out.data() + kNonceSize + len, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, out.data() + kNonceSize + plain.size()) != 1) {
        return {};
    }
    return common::encode_base64(out);
}

std::optional<std::string> unseal(std::string_view stored, std::string_view key, std::string_view field) {
    if (key.size() != kKeySize) return std::nullopt;
    auto bytes = common::decode_base64_strict(stored);
    if (!bytes || bytes->size() < kNonceSize + kTagSize) return std::nullopt;
    const std::size_t body = bytes->size() - kNonceSize - kTagSize;
    std::string plain(body, '\0');
    const std::string aad = aad_for(field);
    CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int len = 0;
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                           bytes->data()) != 1 ||
        EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                          static_cast<int>(aad.size())) != 1 ||
        EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len, bytes->data() + kNonceSize,
                          static_cast<int>(body)) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, bytes->data() + kNonceSize + body) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len, &len) != 1) {
        common::secure_wipe(plain);
        return std::nullopt;
    }
    return plain;
}

std::optional<std::string> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string read_key() {
    auto dir = common::config_dir();
    if (!dir) return {};
    auto key = read_file(*dir / kKeyFile);
    if (!key || key->size() != kKeySize) return {};
    return *key;
}

common::Expected<std::string> key_for_writing() {
    std::string key = read_key();
    if (!key.empty()) return key;
    auto dir = common::config_dir();
    if (!dir) return dir.error();
    const common::Bytes fresh = common::random_bytes(kKeySize);
    key.assign(fresh.begin(), fresh.end());
    if (auto written = common::write_config_file(*dir / kKeyFile, key); !written) return written.error();
    return key;
}

}  // namespace

std::string recents_to_json(const std::vector<RecentEntry>& entries, std::string_view key) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const RecentEntry& e : entries) {
        nlohmann::ordered_json item;
        item["addr"] = e.addr;
        item["name"] = e.name;
        item["fav"] = e.fav;
        item["last_seen"] = e.last_seen;
        item["thumb"] = e.thumb ? nlohmann::ordered_json(*e.thumb) : nlohmann::ordered_json(nullptr);
        item["device"] = seal(e.device, key, "device");
        item["password"] = seal(e.password, key, "password");
        list.push_back(std::move(item));
    }
    return list.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<std::vector<RecentEntry>> recents_from_json(std::string_view text, std::string_view key) {
    const nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_array()) return std::nullopt;
    std::vector<RecentEntry> out;
    for (const auto& item : doc) {
        if (!item.is_object()) return std::nullopt;
        const auto addr = item.find("addr");
        const auto name = item.find("name");
        const auto fav = item.find("fav");
        const auto seen = item.find("last_seen");
        if (addr == item.end() || !addr->is_string() || name == item.end() || !name->is_string() || fav == item.end() ||
            !fav->is_boolean() || seen == item.end() || !seen->is_number_unsigned()) {
            return std::nullopt;
        }
        RecentEntry e;
        e.addr = addr->get<std::string>();
        e.name = name->get<std::string>();
        e.fav = fav->get<bool>();
        e.last_seen = seen->get<std::uint64_t>();
        if (const auto thumb = item.find("thumb"); thumb != item.end() && !thumb->is_null()) {
            if (!thumb->is_string()) return std::nullopt;
            e.thumb = thumb->get<std::string>();
        }
        for (const auto& [field, target] : {std::pair{"device", &e.device}, std::pair{"password", &e.password}}) {
            const auto value = item.find(field);
            if (value == item.end()) continue;
            if (!value->is_string()) return std::nullopt;
            const std::string stored = value->get<std::string>();
            if (stored.empty()) continue;
            auto plain = unseal(stored, key, field);
            *target = plain ? std::move(*plain) : stored;
        }
        out.push_back(std::move(e));
    }
    return out;
}

std::vector<RecentEntry> load_recents() {
    auto dir = common::config_dir();
    if (!dir) return {};
    auto text = read_file(*dir / "recents.json");
    if (!text) return {};
    return recents_from_json(*text, read_key()).value_or(std::vector<RecentEntry>{});
}

common::Expected<void> write_recents(const std::vector<RecentEntry>& entries) {
    auto key = key_for_writing();
    if (!key) return key.error();
    auto dir = common::config_dir();
    if (!dir) return dir.error();
    return common::write_config_file(*dir / "recents.json", recents_to_json(entries, *key));
}

void save_recents(const std::vector<RecentEntry>& entries) { (void)write_recents(entries); }

std::string keep_digits(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c >= '0' && c <= '9') out.push_back(c);
    }
    return out;
}

bool same_computer(std::string_view a, std::string_view b) {
    const bool plain =
        a.find_first_of(":.") == std::string_view::npos && b.find_first_of(":.") == std::string_view::npos;
    if (plain) {
        const std::string da = keep_digits(a), db = keep_digits(b);
        if (da.size() == 9 && db.size() == 9) return da == db;
    }
    return common::trim_ascii_space(a) == common::trim_ascii_space(b);
}

}  // namespace qv::app
