/*
 * Tests the password-protected file that holds an X25519 private key. create seals a key under a
 * password and writes version 1, a fresh 16-byte salt and a 60-byte sealed key; unlock turns them
 * back into the key, and toJson and fromJson carry the three fields as JSON with base64 byte
 * strings. The cases show the order of unlock's checks: a bad version or salt length gives
 * invalidKey, a short sealed key is reported before an empty password, and only then is a key
 * derived. After that point a wrong password or any damaged byte gives authenticationFailure.
 * fromJson checks only shape and types, leaving the version to unlock.
 */
#include "VpnCore/Diagnostics/DiagnosticKeyFile.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Platform/Crypto/SecureRandom.h"
#include "Platform/Foundation/Base64.h"

namespace halvo {
namespace {

// The decomposed spelling below must fail with this password, which shows that unlock compares the
// password bytes as given and does not normalize them to one Unicode form.
constexpr const char* kPassword = "Cr\xC3\xA8me br\xC3\xBBl\xC3\xA9" "e";  // precomposed accents

// A key file with the right shape but random content: for checks that come
// before any key derivation (each derivation runs 600,000 PBKDF2 rounds).
DiagnosticKeyFile shapedKeyFile() {
    // Uses the sizes create writes (version 1, a 16-byte salt and a 60-byte sealed key), so in
    // each case below only the field under test is out of line.
    return DiagnosticKeyFile(1, *secureRandomBytes(16), *secureRandomBytes(60));
}

TEST(DiagnosticKeyFile, CreatedFilesUnlockOnlyWithTheirExactPassword) {
    // Pins only the length of the context, so an edit to its text that changes the length is
    // caught here.
    EXPECT_EQ(DiagnosticKeyFile::context().size(), 37u);
    const auto key = *X25519PrivateKey::generate();
    // Two files from the same key and password, so the checks below can show that each call draws
    // its own salt and nonce.
    const auto first = DiagnosticKeyFile::create(key, kPassword);
    const auto second = DiagnosticKeyFile::create(key, kPassword);
    ASSERT_TRUE(first && second);
    for (const auto* file : {&*first, &*second}) {
        EXPECT_EQ(file->version(), 1);
        EXPECT_EQ(file->salt().size(), 16u);
        EXPECT_EQ(file->sealedKey().size(), 60u);
        auto unlocked = file->unlock(kPassword);
        ASSERT_TRUE(unlocked);
        // Private keys are compared through the public keys they yield.
        EXPECT_EQ(unlocked->publicKey(), key.publicKey());
    }
    // Same key and password, fresh salt and nonce each time.
    EXPECT_NE(first->salt(), second->salt());
    EXPECT_NE(first->sealedKey(), second->sealedKey());

    const std::string decomposed = "Cre\xCC\x80me bru\xCC\x82le\xCC\x81" "e";  // the same text, combining accents
    // Takes the vector by value, so the first file's bytes stay intact; XOR with 1 flips the
    // lowest bit of one byte.
    auto flipped = [](std::vector<std::uint8_t> bytes, std::size_t at) {
        bytes[at] ^= 1;
        return bytes;
    };
    // Each unlock runs while the array is built. All three must give the same
    // authenticationFailure, so a damaged salt or sealed key cannot be told apart from a wrong
    // password.
    const std::pair<const char*, Expected<X25519PrivateKey, DiagnosticError>> failures[] = {
        {"decomposed password", first->unlock(decomposed)},
        {"damaged salt", DiagnosticKeyFile(1, flipped(first->salt(), 3), first->sealedKey()).unlock(kPassword)},
        {"damaged sealed key", DiagnosticKeyFile(1, first->salt(), flipped(first->sealedKey(), 40)).unlock(kPassword)},
    };
    for (const auto& [name, result] : failures) {
        ASSERT_FALSE(result) << name;
        EXPECT_EQ(result.error(), DiagnosticError(CryptoError::authenticationFailure)) << name;
    }
}

// Each case breaks one rule and sometimes a later one as well, so the error that comes back shows
// which check runs first. For example, version 0 with no password gives invalidKey, not
// passwordRequired.
TEST(DiagnosticKeyFile, ChecksComeInOrder) {
    const auto shaped = shapedKeyFile();
    const auto& salt = shaped.salt();
    const auto& sealed = shaped.sealedKey();
    // 27 bytes is below the 60 that create writes, so the size check fails before the empty
    // password is looked at.
    const std::vector<std::uint8_t> shortSealed(27);
    struct Case {
        const char* name;
        DiagnosticKeyFile file;
        const char* password;
        DiagnosticError expected;
    };
    const Case cases[] = {
        {"version 2", {2, salt, sealed}, kPassword, DiagnosticFormatError::invalidKey},
        {"version 0 and no password", {0, salt, sealed}, "", DiagnosticFormatError::invalidKey},
        {"15-byte salt", {1, std::vector<std::uint8_t>(15), sealed}, kPassword, DiagnosticFormatError::invalidKey},
        {"17-byte salt", {1, std::vector<std::uint8_t>(17), sealed}, kPassword, DiagnosticFormatError::invalidKey},
        {"short sealed key before password", {1, salt, shortSealed}, "", CryptoError::incorrectParameterSize},
        {"empty password", {1, salt, sealed}, "", DiagnosticFormatError::passwordRequired},
    };
    for (const auto& c : cases) {
        auto result = c.file.unlock(c.password);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error(), c.expected) << c.name;
    }
    // create refuses an empty password as well, with the same error as unlock.
    auto created = DiagnosticKeyFile::create(*X25519PrivateKey::generate(), "");
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error(), DiagnosticError(DiagnosticFormatError::passwordRequired));
}

TEST(DiagnosticKeyFile, JsonFormRoundTripsAndIsChecked) {
    const auto shaped = shapedKeyFile();
    const auto* first = &shaped;
    const std::string json = first->toJson();
    const auto doc = nlohmann::json::parse(json);
    EXPECT_EQ(doc["version"], 1);
    EXPECT_EQ(base64Decode(doc["salt"].get<std::string>()), first->salt());
    EXPECT_EQ(base64Decode(doc["sealedKey"].get<std::string>()), first->sealedKey());
    // The decoded file equals the original in all three fields, so toJson and fromJson round-trip.
    EXPECT_EQ(DiagnosticKeyFile::fromJson(json), *first);

    auto withExtra = doc;
    withExtra["comment"] = "ignored";
    EXPECT_EQ(DiagnosticKeyFile::fromJson(withExtra.dump()), *first);
    // Another version still decodes; unlock refuses it.
    auto v2 = doc;
    v2["version"] = 2;
    EXPECT_EQ(DiagnosticKeyFile::fromJson(v2.dump())->version(), 2);

    // The two helpers copy the valid document and remove or replace one field, so each bad input
    // differs from a good one in exactly one place.
    const auto without = [&](const char* key) {
        auto copy = doc;
        copy.erase(key);
        return copy.dump();
    };
    const auto with = [&](const char* key, nlohmann::json value) {
        auto copy = doc;
        copy[key] = value;
        return copy.dump();
    };
    // Empty text, a non-object, truncated JSON, each missing field, a version given as a string or
    // a fraction, a numeric salt and a null sealed key all give invalidKey. The last case shows
    // that base64 with a trailing line break is refused, not trimmed.
    const std::string bad[] = {
        "", "[]", "{", without("version"), without("salt"), without("sealedKey"), with("version", "1"),
        with("version", 1.5), with("salt", 16), with("sealedKey", nullptr),
        with("salt", doc["salt"].get<std::string>() + "\n"),
    };
    for (const auto& text : bad) {
        auto decoded = DiagnosticKeyFile::fromJson(text);
        ASSERT_FALSE(decoded) << text;
        EXPECT_EQ(decoded.error(), DiagnosticError(DiagnosticFormatError::invalidKey)) << text;
    }
}

}  // namespace
}  // namespace halvo
