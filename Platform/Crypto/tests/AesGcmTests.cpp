/*
 * Tests AesGcm and its free functions: a published AES-256 GCM vector is sealed and opened, and
 * one cipher is reused for several messages with opens interleaved. Each tampered input and a
 * wrong key must fail authentication. The tests also cover the parsing limits of AesGcmSealedBox
 * and an empty plaintext round trip.
 */
#include "Platform/Crypto/AesGcm.h"

#include <gtest/gtest.h>

#include "Platform/Crypto/tests/Hex.h"

namespace halvo {
namespace {

using testing::hex;
using testing::vec;

// McGrew and Viega, "The Galois/Counter Mode of Operation", test case 16: AES-256, 96-bit IV,
// with associated data.
struct NistCase16 {
    SymmetricKey key{hex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308")};
    std::vector<std::uint8_t> plaintext = hex(
        "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de6"
        "57ba637b39");
    std::vector<std::uint8_t> aad = hex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
    std::vector<std::uint8_t> nonce = hex("cafebabefacedbaddecaf888");
    std::vector<std::uint8_t> ciphertext = hex(
        "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a"
        "0abcc9f662");
    std::vector<std::uint8_t> tag = hex("76fc6ece0f4e1768cddf8853bb2d551b");

    // Builds nonce || ciphertext || tag, the layout that fromCombined parses and combined() must
    // reproduce. Here that is 12 + 60 + 16 = 88 bytes.
    std::vector<std::uint8_t> combined() const {
        auto out = nonce;
        out.insert(out.end(), ciphertext.begin(), ciphertext.end());
        out.insert(out.end(), tag.begin(), tag.end());
        return out;
    }
};

TEST(AesGcm, NistVectorSealsAndOpens) {
    NistCase16 v;
    auto cipher = AesGcm::withKey(v.key);
    ASSERT_TRUE(cipher);
    std::array<std::uint8_t, 12> nonce{};
    std::copy(v.nonce.begin(), v.nonce.end(), nonce.begin());
    auto box = cipher->seal(v.plaintext, v.aad, nonce);
    ASSERT_TRUE(box);
    EXPECT_EQ(box->ciphertext, v.ciphertext);
    EXPECT_EQ(vec(box->tag), v.tag);
    EXPECT_EQ(box->combined(), v.combined());

    auto parsed = AesGcmSealedBox::fromCombined(v.combined());
    ASSERT_TRUE(parsed);
    auto opened = cipher->open(*parsed, v.aad);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, v.plaintext);
}

TEST(AesGcm, ReusedContextSealsEachMessageIndependently) {
    auto key = SymmetricKey(hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"));
    auto cipher = AesGcm::withKey(key);
    ASSERT_TRUE(cipher);
    for (int i = 0; i < 5; ++i) {
        // Message lengths are 0, 7, 14, 21 and 28, so the empty message is covered too.
        const std::vector<std::uint8_t> message(static_cast<std::size_t>(i * 7), static_cast<std::uint8_t>(i));
        const std::vector<std::uint8_t> aad{static_cast<std::uint8_t>('0' + i)};
        std::vector<std::uint8_t> combined{0xAA};  // appended after existing bytes
        ASSERT_TRUE(cipher->sealCombined(message, aad, combined));
        // The size 1 + 28 + length shows the seal appended after the existing byte instead of
        // overwriting it.
        ASSERT_EQ(combined.size(), 1 + 28 + message.size());
        auto box = AesGcmSealedBox::fromCombined(std::span(combined).subspan(1));
        ASSERT_TRUE(box);
        // A fresh context opens what the reused one sealed.
        auto opened = aesGcmOpen(key, *box, aad);
        ASSERT_TRUE(opened) << i;
        EXPECT_EQ(*opened, message);
        // Interleaving an open does not disturb the next seal.
        EXPECT_TRUE(cipher->open(*box, aad));
    }
}

TEST(AesGcm, Failures) {
    NistCase16 v;
    auto box = *AesGcmSealedBox::fromCombined(v.combined());

    // Each copy flips a single bit of one input, so each failure below points to that input alone.
    auto tamperedTag = box;
    tamperedTag.tag[0] ^= 1;
    auto tamperedText = box;
    tamperedText.ciphertext[5] ^= 0x80;
    auto otherNonce = box;
    otherNonce.nonce[11] ^= 1;
    auto otherAad = v.aad;
    otherAad.back() ^= 1;
    SymmetricKey otherKey(std::vector<std::uint8_t>(32, 1));

    EXPECT_EQ(aesGcmOpen(v.key, tamperedTag, v.aad).error(), CryptoError::authenticationFailure);
    EXPECT_EQ(aesGcmOpen(v.key, tamperedText, v.aad).error(), CryptoError::authenticationFailure);
    EXPECT_EQ(aesGcmOpen(v.key, otherNonce, v.aad).error(), CryptoError::authenticationFailure);
    EXPECT_EQ(aesGcmOpen(v.key, box, otherAad).error(), CryptoError::authenticationFailure);
    EXPECT_EQ(aesGcmOpen(otherKey, box, v.aad).error(), CryptoError::authenticationFailure);

    // 27 bytes is one short of nonce plus tag and is refused; 28 parses to an empty ciphertext.
    EXPECT_EQ(AesGcmSealedBox::fromCombined(std::vector<std::uint8_t>(27)).error(), CryptoError::incorrectParameterSize);
    auto empty = AesGcmSealedBox::fromCombined(std::vector<std::uint8_t>(28));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->ciphertext.empty());

    for (std::size_t size : {0u, 16u, 31u, 33u})
        EXPECT_EQ(AesGcm::withKey(SymmetricKey(std::vector<std::uint8_t>(size))).error(), CryptoError::incorrectKeySize);
}

TEST(AesGcm, EmptyPlaintextRoundTrips) {
    SymmetricKey key(std::vector<std::uint8_t>(32, 9));
    auto box = aesGcmSeal(key, {}, {});
    ASSERT_TRUE(box);
    // An empty seal is exactly the 12 nonce bytes plus the 16 tag bytes.
    EXPECT_EQ(box->combined().size(), 28u);
    auto opened = aesGcmOpen(key, *box, {});
    ASSERT_TRUE(opened);
    EXPECT_TRUE(opened->empty());
}

}  // namespace
}  // namespace halvo
