// The committed fixtures were written by the project's own writer and
// key-file code (tools/MakeDiagnosticFixtures.cpp). They pin the on-disk
// formats: the library must keep reading them, and so must a reader built
// straight on OpenSSL from the format description alone (below).

#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "VpnCore/Diagnostics/DiagnosticEnvelope.h"
#include "VpnCore/Diagnostics/DiagnosticKeyFile.h"
#include "VpnCore/Diagnostics/DiagnosticReader.h"
#include "VpnCore/Diagnostics/DiagnosticRecord.h"
#include "VpnCore/Diagnostics/tests/DiagnosticTestSupport.h"

namespace halvo {
namespace {

using namespace halvo::testing;

// The build supplies this path as a macro; it names the directory that holds the fixture files.
const std::filesystem::path kFixtures = HALVO_DIAGNOSTICS_FIXTURES;

// These are the records the golden log must decrypt to, in file order. bytesIn of 5000000000
// exceeds 32 bits, so it checks that metric values are read as 64-bit.
const std::vector<DiagnosticRecord> kGoldenRecords = {
    {1700000000250, "app", DiagnosticEvent::appStarted, std::nullopt, std::nullopt},
    {1700000000500, "app", DiagnosticEvent::vpnStatus, 4, std::nullopt},
    {1700000000750, "app", DiagnosticEvent::adapterError, -5, DiagnosticMetrics{{"fatal", 1}, {"bytesIn", 5000000000}}},
};

// The fixture holds one line, the base64 of the raw private key.
X25519PrivateKey goldenPrivateKey() {
    const auto lines = linesOf(readFile(kFixtures / "golden-private-key.b64"));
    EXPECT_EQ(lines.size(), 1u);
    return *X25519PrivateKey::fromRaw(*base64Decode(lines.at(0)));
}

// Reads the committed log with the plain private key and parses every record back.
TEST(DiagnosticFixtures, GoldenLogReadsBack) {
    const std::string log = readFile(kFixtures / "golden.hvlog");
    // The header and three records.
    ASSERT_EQ(linesOf(log).size(), 4u);
    auto plain = DiagnosticReader::decrypt(bytesOf(log), goldenPrivateKey());
    ASSERT_TRUE(plain);
    std::vector<DiagnosticRecord> records;
    // Each decrypted line is one record's JSON, because the reader ends every record with an LF.
    for (const auto& line : linesOf(textOf(*plain))) records.push_back(*DiagnosticRecord::fromJson(line));
    EXPECT_EQ(records, kGoldenRecords);
}

TEST(DiagnosticFixtures, GoldenKeyFileUnlocksToTheGoldenKey) {
    auto file = DiagnosticKeyFile::fromJson(readFile(kFixtures / "golden-keyfile.json"));
    ASSERT_TRUE(file);
    auto key = file->unlock("correct horse battery staple");
    ASSERT_TRUE(key);
    const auto golden = goldenPrivateKey();
    EXPECT_EQ(std::vector<std::uint8_t>(key->rawRepresentation().begin(), key->rawRepresentation().end()),
              std::vector<std::uint8_t>(golden.rawRepresentation().begin(), golden.rawRepresentation().end()));
    // The unlocked key must also decrypt the golden log.
    auto plain = DiagnosticReader::decrypt(bytesOf(readFile(kFixtures / "golden.hvlog")), *key);
    EXPECT_TRUE(plain);
}

// --- An independent reader on plain OpenSSL calls -------------------------

std::vector<std::uint8_t> plainBase64(const std::string& text) {
    // EVP_DecodeBlock writes three bytes for every four characters, padding groups included, so
    // the buffer has room for whole groups.
    std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
    const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    EXPECT_GE(n, 0);
    std::size_t padding = 0;
    for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it) ++padding;
    // The decoder counts padded positions as zero bytes, so each trailing '=' is taken off. A
    // 32-byte key's 44 characters end in one '=', decode to 33 bytes and are trimmed to 32.
    out.resize(static_cast<std::size_t>(n) - padding);
    return out;
}

std::vector<std::uint8_t> plainX25519(const std::vector<std::uint8_t>& privateKey,
                                      const std::vector<std::uint8_t>& publicKey) {
    // Both keys are raw 32-byte X25519 keys, and the derived shared secret is 32 bytes.
    EVP_PKEY* own = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.data(), privateKey.size());
    EVP_PKEY* peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, publicKey.data(), publicKey.size());
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(own, nullptr);
    std::vector<std::uint8_t> secret(32);
    std::size_t len = secret.size();
    EXPECT_EQ(EVP_PKEY_derive_init(ctx), 1);
    EXPECT_EQ(EVP_PKEY_derive_set_peer(ctx, peer), 1);
    EXPECT_EQ(EVP_PKEY_derive(ctx, secret.data(), &len), 1);
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(peer);
    EVP_PKEY_free(own);
    return secret;
}

std::vector<std::uint8_t> plainHkdf(const std::vector<std::uint8_t>& secret, const std::string& salt,
                                    const std::string& info) {
    // HKDF with SHA-256 takes the shared secret as its input key and the given strings as salt and
    // info, and yields 32 bytes.
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
    std::vector<std::uint8_t> key(32);
    std::size_t len = key.size();
    EXPECT_EQ(EVP_PKEY_derive_init(ctx), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256()), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set1_hkdf_salt(ctx, reinterpret_cast<const unsigned char*>(salt.data()),
                                          static_cast<int>(salt.size())), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set1_hkdf_key(ctx, secret.data(), static_cast<int>(secret.size())), 1);
    EXPECT_EQ(EVP_PKEY_CTX_add1_hkdf_info(ctx, reinterpret_cast<const unsigned char*>(info.data()),
                                          static_cast<int>(info.size())), 1);
    EXPECT_EQ(EVP_PKEY_derive(ctx, key.data(), &len), 1);
    EVP_PKEY_CTX_free(ctx);
    return key;
}

std::optional<std::string> plainGcmOpen(const std::vector<std::uint8_t>& key, const std::vector<std::uint8_t>& combined,
                                        const std::string& aad) {
    // The combined layout is a 12-byte nonce, then the ciphertext, then a 16-byte tag, so 28 bytes
    // means an empty plaintext.
    if (combined.size() < 28) return std::nullopt;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    std::string plain(combined.size() - 28, '\0');
    int len = 0;
    // The nonce is the first 12 bytes, the default GCM IV length. The associated data is fed with
    // a null output buffer. The tag must be set before the final call, which fails on any
    // mismatch.
    bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), combined.data()) == 1 &&
              EVP_DecryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                                static_cast<int>(aad.size())) == 1 &&
              EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()), &len, combined.data() + 12,
                                static_cast<int>(plain.size())) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16,
                                  const_cast<std::uint8_t*>(combined.data() + combined.size() - 16)) == 1 &&
              EVP_DecryptFinal_ex(ctx, nullptr, &len) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) return std::nullopt;
    return plain;
}

TEST(DiagnosticFixtures, IndependentReaderAgrees) {
    const auto privateKey = plainBase64(linesOf(readFile(kFixtures / "golden-private-key.b64")).at(0));
    ASSERT_EQ(privateKey.size(), 32u);
    const auto lines = linesOf(readFile(kFixtures / "golden.hvlog"));
    ASSERT_EQ(lines.size(), 4u);
    const std::string& header = lines[0];
    ASSERT_EQ(header.size(), 51u);
    ASSERT_EQ(header.substr(0, 7), "HVLOG1 ");
    // The header's base64 after the magic is the ephemeral public key.
    const auto ephemeral = plainBase64(header.substr(7));
    // The file key is HKDF over the X25519 secret, with a fixed label as salt and the whole header
    // line as info, so any change to the header changes the key.
    const auto key = plainHkdf(plainX25519(privateKey, ephemeral), "HalvoVPN-diagnostics-envelope-v01", header);

    for (std::size_t i = 1; i < lines.size(); ++i) {
        // Line i holds record i-1, sealed with the header text, a colon and that index as
        // associated data.
        const auto json = plainGcmOpen(key, plainBase64(lines[i]), header + ":" + std::to_string(i - 1));
        ASSERT_TRUE(json) << "record " << i - 1;
        const auto& expected = kGoldenRecords[i - 1];
        const auto doc = nlohmann::json::parse(*json);
        EXPECT_EQ(doc["timestampMs"], expected.timestampMs);
        EXPECT_EQ(doc["process"], "app");
        EXPECT_EQ(doc["event"], diagnosticEventName(expected.event));
        // An absent code or metrics must be left out of the JSON, since a null value would still
        // make contains() true.
        EXPECT_EQ(doc.contains("code"), expected.code.has_value());
        EXPECT_EQ(doc.contains("metrics"), expected.metrics.has_value());
    }
    // The record index is bound: record 1 does not open as record 0.
    EXPECT_FALSE(plainGcmOpen(key, plainBase64(lines[2]), header + ":0"));

    // The key file: PBKDF2-HMAC-SHA256 (600,000 rounds) of the password over
    // the salt opens the sealed key, with the key-file label as associated data.
    const auto keyFile = nlohmann::json::parse(readFile(kFixtures / "golden-keyfile.json"));
    EXPECT_EQ(keyFile["version"], 1);
    const auto salt = plainBase64(keyFile["salt"].get<std::string>());
    const auto sealed = plainBase64(keyFile["sealedKey"].get<std::string>());
    ASSERT_EQ(salt.size(), 16u);
    // 60 bytes is a 12-byte nonce, the 32-byte private key and a 16-byte tag.
    ASSERT_EQ(sealed.size(), 60u);
    const std::string password = "correct horse battery staple";
    std::vector<std::uint8_t> passwordKey(32);
    // The PBKDF2 output is 32 bytes, the size of an AES-256 key.
    ASSERT_EQ(PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                                static_cast<int>(salt.size()), 600000, EVP_sha256(), 32, passwordKey.data()),
              1);
    const auto opened = plainGcmOpen(passwordKey, sealed, "HalvoVPN-diagnostics-recipient-key-v1");
    ASSERT_TRUE(opened);
    // The sealed key must open to the same bytes as the plain private-key fixture.
    EXPECT_EQ(std::vector<std::uint8_t>(opened->begin(), opened->end()), privateKey);
}

}  // namespace
}  // namespace halvo
