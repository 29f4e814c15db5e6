// Protected text: its stored form, what opens it (only its key and purpose), the older form of recents.json
// that still reads, and the user's key file.
#include <gtest/gtest.h>

#include "app/recents/protected_text.hpp"
#include "common/base64.hpp"
#include "tests/support/temp_home_fixture.hpp"

namespace qv::testing {
namespace {

// Seals short texts and opens them again, then checks where the sealing key comes from.
// protect_text binds a text to a key and a purpose; unprotect_text gives nothing unless both
// match, and read_protected_text then falls back to the stored text itself. The first tests use
// this fixed 32-byte key and no files, while the ProtectionKey tests work with key files in a
// temporary home.
const std::string kTestProtectionKey(32, 'k');

TEST(ProtectedText, StoredAsBase64OfMagicNonceCiphertextAndTag) {
    const std::string stored = app::protect_text("hunter2", kTestProtectionKey, "purpose");
    auto bytes = common::decode_base64_strict(stored);
    ASSERT_TRUE(bytes);
    // Only the third part follows the text: "hunter2" has 7 bytes, so the whole is 39 bytes, or 52
    // Base64 characters.
    ASSERT_EQ(bytes->size(), 4u + 12u + 7u + 16u);
    EXPECT_EQ(std::string(bytes->begin(), bytes->begin() + 4), "qvp1");
    EXPECT_EQ(stored.find("hunter2"), std::string::npos);
    EXPECT_EQ(app::unprotect_text(stored, kTestProtectionKey, "purpose"), std::optional<std::string>("hunter2"));
    // Sealed by an independent implementation (AES-256-GCM, the purpose as associated data).
    EXPECT_EQ(app::unprotect_text("cXZwMQABAgMEBQYHCAkKCyuW2Rli4+NYMP4w+AGxy53EoTheXdaWByBG3+WHpw==", kTestProtectionKey,
                                  "quorvane issued_keys key"),
              std::optional<std::string>("AK-7f3e-secret"));
    EXPECT_NE(stored, app::protect_text("hunter2", kTestProtectionKey, "purpose"));  // a fresh nonce every time
    // An empty text is not sealed at all, so an empty credential stays empty in the files.
    EXPECT_EQ(app::protect_text("", kTestProtectionKey, "purpose"), "");
}

TEST(ProtectedText, WhatDoesNotDecodeAndOpenReadsAsPlainText) {
    const std::string stored = app::protect_text("hunter2", kTestProtectionKey, "purpose");
    std::string tampered = stored;
    // Character 10 carries bits 60 to 65, in bytes 7 and 8, inside the nonce after the four magic
    // bytes. Choosing between A and B makes sure it really changes and is still Base64, so only
    // the tag check can refuse it.
    tampered[10] = tampered[10] == 'A' ? 'B' : 'A';
    struct Case {
        const char* what;
        std::string stored;
        std::string key;
        std::string purpose;
    };
    const Case cases[] = {
        {"another key", stored, std::string(32, 'x'), "purpose"},
        {"another purpose", stored, kTestProtectionKey, "other"},
        {"no key yet", stored, "", "purpose"},
        {"a changed byte", tampered, kTestProtectionKey, "purpose"},
        {"plain text", "plain pass", kTestProtectionKey, "purpose"},
        {"Base64 too short to hold a tag", "cXZwMQ==", kTestProtectionKey, "purpose"},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(app::unprotect_text(c.stored, c.key, c.purpose)) << c.what;
        // The fallback returns the stored text unchanged, which is how plain values of older files
        // are read. A sealed value under the wrong key therefore shows up as its Base64 text, not
        // as an error.
        EXPECT_EQ(app::read_protected_text(c.stored, c.key, c.purpose), c.stored) << c.what;
    }
}

TEST(ProtectedText, TheOlderFormWithoutMagicStillOpens) {
    // Nonce, ciphertext and tag, as recents.json held them; the second nonce happens to begin like the magic.
    for (const char* older : {"AAECAwQFBgcICQoLBriTT2eppgUi6CC+JvxewUK7kDoRAu65EE1Z",
                              "cXZwMQAAAAAAAAAAM77snfY3Jb6HLUW1BtavRh7b7YjvSf9H0hx5"}) {
        // Since one of the two begins like the magic, the first bytes alone cannot decide which
        // form a value has.
        EXPECT_EQ(app::read_protected_text(older, kTestProtectionKey, "quorvane recents password"), "legacy pass") << older;
    }
}

class ProtectionKey : public TempHomeFixture {};

TEST_F(ProtectionKey, MadeOnceOwnerOnlyAndAnOlderRecentsKeyIsTakenOver) {
    // Loading never makes a key; with no file it gives an empty one, and only
    // protection_key_for_writing creates it.
    EXPECT_EQ(app::load_protection_key(), "");
    auto made = app::protection_key_for_writing();
    ASSERT_TRUE(made);
    EXPECT_EQ(made->size(), 32u);
    EXPECT_EQ(mode_of(folder() / "protection.key"), 0600u);
    EXPECT_EQ(app::load_protection_key(), *made);
    // A second call must return the same key, or values sealed before could no longer be opened.
    EXPECT_EQ(*app::protection_key_for_writing(), *made);

    // Removed so that the older file is the only key left to find.
    std::filesystem::remove(folder() / "protection.key");
    write_raw("recents.key", kTestProtectionKey);
    EXPECT_EQ(app::load_protection_key(), kTestProtectionKey);
    // Loading read recents.key where it was; asking for a key to write with moves it to
    // protection.key and removes the old file.
    EXPECT_EQ(*app::protection_key_for_writing(), kTestProtectionKey);
    EXPECT_EQ(read_raw("protection.key"), std::optional<std::string>(kTestProtectionKey));
    EXPECT_FALSE(std::filesystem::exists(folder() / "recents.key"));

    // Five bytes instead of 32: a key of the wrong length counts as none.
    write_raw("protection.key", "short");
    EXPECT_EQ(app::load_protection_key(), "");
}

TEST_F(ProtectionKey, AFailedWriteGivesNoKey) {
    common::fail_config_writes_at(common::WriteStep::Rename);
    // No key is given if it could not be stored, since values sealed with it could not be opened
    // after a restart.
    EXPECT_FALSE(app::protection_key_for_writing());
    common::fail_config_writes_at(std::nullopt);
    EXPECT_EQ(app::load_protection_key(), "");
}

}  // namespace
}  // namespace qv::testing
