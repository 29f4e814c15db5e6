/*
 * Seals short texts for storage in JSON files and opens them again, and looks after the one key
 * file this depends on. Sealing yields Base64 of a 4-byte magic, a 12-byte nonce, the ciphertext
 * and a 16-byte tag; opening takes the same layout apart, with or without the magic. The purpose
 * is authenticated but not stored, so a reader must pass exactly the text the writer used. Readers
 * fetch the key without changing the disk, while writers may create it or carry it over from the
 * older file.
 */
#include "app/recents/protected_text.hpp"

#include <openssl/evp.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <span>

#include "common/base64.hpp"
#include "common/config.hpp"
#include "common/openssl_ptr.hpp"
#include "common/random.hpp"
#include "common/strict_json.hpp"

namespace qv::app {

namespace {

constexpr std::array<std::uint8_t, 4> kMagic = {'q', 'v', 'p', '1'};
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr const char* kKeyFile = "protection.key";
// Earlier versions sealed recents.json alone, under this file's key and without the magic.
constexpr const char* kOlderKeyFile = "recents.key";

const unsigned char* uchars(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

// A file of any size other than 32 bytes counts as no key, so callers get either a full key or
// nothing.
std::optional<std::string> key_in(const std::filesystem::path& path) {
    auto bytes = common::read_file_bytes(path);
    if (!bytes || bytes->size() != kProtectionKeySize) return std::nullopt;
    return std::move(*bytes);
}

// The library fails here only when memory runs out: as the foundation's primitives do, give up.
[[noreturn]] void library_failed() { std::abort(); }

std::optional<std::string> open_sealed(std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> body,
                                       std::span<const std::uint8_t> tag, std::string_view key,
                                       std::string_view purpose) {
    // GCM ciphertext is as long as its plain text, so the body's size is exact. The purpose goes
    // in with a null output, which makes it authenticated data only.
    std::string plain(body.size(), '\0');
    common::EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, uchars(key), nonce.data()) != 1 ||
        EVP_DecryptUpdate(ctx.get(), nullptr, &len, uchars(purpose), static_cast<int>(purpose.size())) != 1 ||
        EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len, body.data(),
                          static_cast<int>(body.size())) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, const_cast<std::uint8_t*>(tag.data())) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len, &len) != 1) {
        // Decryption fills the buffer before the final call checks the tag, so on failure it may
        // hold unverified text and is wiped instead of returned.
        common::secure_wipe(plain);
        return std::nullopt;
    }
    return plain;
}

}  // namespace

std::string load_protection_key() {
    auto dir = common::config_dir();
    if (!dir) return {};
    if (auto key = key_in(*dir / kKeyFile)) return std::move(*key);
    return key_in(*dir / kOlderKeyFile).value_or(std::string{});
}

// Looks for the current key file, then the older one, and makes random bytes only when neither
// gives a key. Taking over the older key unchanged keeps values sealed under it readable.
common::Expected<std::string> protection_key_for_writing() {
    auto dir = common::config_dir();
    if (!dir) return dir.error();
    if (auto key = key_in(*dir / kKeyFile)) return std::move(*key);
    std::string key;
    const std::optional<std::string> older = key_in(*dir / kOlderKeyFile);
    if (older) {
        key = *older;
    } else {
        const common::Bytes fresh = common::random_bytes(kProtectionKeySize);
        key.assign(fresh.begin(), fresh.end());
    }
    // The key must be stored before it is handed out; otherwise values could be sealed under a key
    // that is gone at the next start.
    if (auto written = common::write_config_file(*dir / kKeyFile, key); !written) return written.error();
    if (older) {
        std::error_code ignored;
        // Removed only once the new file is written, so a failed write cannot lose the key. A
        // failed removal does no harm, because the new file is looked up first.
        std::filesystem::remove(*dir / kOlderKeyFile, ignored);
    }
    return key;
}

std::string protect_text(std::string_view plain, std::string_view key, std::string_view purpose) {
    if (plain.empty()) return {};
    if (key.size() != kProtectionKeySize) library_failed();
    common::Bytes out(kMagic.begin(), kMagic.end());
    // Fresh for each call, as GCM must not use a nonce twice under one key. The same text
    // therefore gives a different result at each save.
    const common::Bytes nonce = common::random_bytes(kNonceSize);
    out.insert(out.end(), nonce.begin(), nonce.end());
    // An offset rather than a pointer, because the resize may move the buffer. A 10-byte text has
    // its body at 16 and its tag at 26, giving 42 bytes, or 56 Base64 characters.
    const std::size_t body_at = out.size();
    out.resize(body_at + plain.size() + kTagSize);
    common::EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, uchars(key), nonce.data()) != 1 ||
        EVP_EncryptUpdate(ctx.get(), nullptr, &len, uchars(purpose), static_cast<int>(purpose.size())) != 1 ||
        EVP_EncryptUpdate(ctx.get(), out.data() + body_at, &len, uchars(plain), static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), out.data() + body_at + len, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, out.data() + body_at + plain.size()) != 1) {
        library_failed();
    }
    return common::encode_base64(out);
}

std::optional<std::string> unprotect_text(std::string_view stored, std::string_view key, std::string_view purpose) {
    // The size check also covers the empty key that load_protection_key returns when there is
    // none, before the cipher would read 32 bytes from it.
    if (key.size() != kProtectionKeySize || stored.empty()) return std::nullopt;
    auto decoded = common::decode_base64_strict(stored);
    if (!decoded) return std::nullopt;
    const std::span<const std::uint8_t> bytes(*decoded);
    // The older form has no magic; its nonce may begin with the magic's bytes by chance, so both are tried.
    for (const std::size_t head : {kMagic.size(), std::size_t{0}}) {
        // The shortest input is 32 bytes with the magic and 28 without; this check keeps the
        // subtraction below from wrapping. Of 50 bytes, the first pass takes 18 as the body and
        // the second 22, with the same tag. A wrong split fails the tag check and so yields no
        // text.
        if (bytes.size() < head + kNonceSize + kTagSize) continue;
        if (head != 0 && !std::equal(kMagic.begin(), kMagic.end(), bytes.begin())) continue;
        const auto nonce = bytes.subspan(head, kNonceSize);
        const auto body = bytes.subspan(head + kNonceSize, bytes.size() - head - kNonceSize - kTagSize);
        const auto tag = bytes.last(kTagSize);
        if (auto plain = open_sealed(nonce, body, tag, key, purpose)) return plain;
    }
    return std::nullopt;
}

// The caller gets no sign of whether the value was opened or passed through as it stood.
std::string read_protected_text(std::string_view stored, std::string_view key, std::string_view purpose) {
    if (auto plain = unprotect_text(stored, key, purpose)) return std::move(*plain);
    return std::string(stored);
}

}  // namespace qv::app
