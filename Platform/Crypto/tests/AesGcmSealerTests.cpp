/*
 * Checks AesGcmSealer against AesGcm in four ways. It compares bytes over many plaintext and
 * associated-data lengths, and seals a published GCM vector into a separate buffer and in place.
 * It confirms that random-nonce seals open with AesGcm. It also checks that bad key and buffer
 * sizes are refused without any write.
 */
#include "Platform/Crypto/AesGcmSealer.h"

#include <gtest/gtest.h>

#include <numeric>

#include "Platform/Crypto/tests/Hex.h"

namespace halvo {
namespace {

using testing::hex;

const SymmetricKey kKey{hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f")};

// Consecutive byte values starting at seed, wrapping after 255. With size 3 and seed 254 this
// gives fe ff 00.
std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t seed) {
    std::vector<std::uint8_t> out(size);
    std::iota(out.begin(), out.end(), seed);
    return out;
}

// Every test seals through withKey(), the one way callers get a sealer.
class AesGcmSealerTest : public ::testing::Test {
protected:
    static Expected<AesGcmSealer, CryptoError> sealer(const SymmetricKey& key = kKey) {
        return AesGcmSealer::withKey(key);
    }
};

// The same bytes as the OpenSSL one-shot path, message after message through
// one sealer: every length up to past two four-block strides, each with
// associated data around the block and stride edges (the log's is 53-54
// bytes), then a few long ones.
TEST_F(AesGcmSealerTest, MatchesAesGcmForEveryShape) {
    struct Case {
        std::size_t plaintext;
        std::size_t aad;
    };
    std::vector<Case> cases;
    for (std::size_t plaintext = 0; plaintext <= 140; ++plaintext)
        for (std::size_t aad : {0u, 1u, 15u, 16u, 17u, 53u, 63u, 64u, 65u, 130u}) cases.push_back({plaintext, aad});
    for (std::size_t plaintext : {255u, 256u, 257u, 333u, 1000u, 4096u, 65'537u}) cases.push_back({plaintext, 54});
    auto sealer = this->sealer();
    auto reference = AesGcm::withKey(kKey);
    ASSERT_TRUE(sealer && reference);
    // seed is a uint8_t advanced three times per case, so it wraps many times over the run. This
    // only varies the input bytes.
    std::uint8_t seed = 0;
    for (const auto& c : cases) {
        const auto plaintext = pattern(c.plaintext, seed++);
        const auto aad = pattern(c.aad, seed++);
        std::array<std::uint8_t, 12> nonce{};
        std::iota(nonce.begin(), nonce.end(), seed++);
        auto expected = reference->seal(plaintext, aad, nonce);
        ASSERT_TRUE(expected);
        // 28 is the 12-byte nonce plus the 16-byte tag, the only extra size sealCombined accepts.
        std::vector<std::uint8_t> combined(c.plaintext + 28);
        ASSERT_TRUE(sealer->sealCombined(plaintext, aad, nonce, combined));
        ASSERT_EQ(combined, expected->combined()) << c.plaintext << " bytes, aad " << c.aad;
    }
}

TEST_F(AesGcmSealerTest, NistVectorAndInPlaceSealing) {
    // McGrew and Viega, "The Galois/Counter Mode of Operation", test case 16.
    const SymmetricKey key(hex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308"));
    const auto plaintext = hex(
        "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de6"
        "57ba637b39");
    const auto aad = hex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
    const auto expected = hex(
        "cafebabefacedbaddecaf888"
        "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a"
        "0abcc9f662"
        "76fc6ece0f4e1768cddf8853bb2d551b");
    std::array<std::uint8_t, 12> nonce{};
    // The vector's nonce is the first 12 bytes of its expected combined output.
    std::copy_n(expected.begin(), 12, nonce.begin());
    auto sealer = this->sealer(key);
    ASSERT_TRUE(sealer);

    std::vector<std::uint8_t> combined(plaintext.size() + 28);
    ASSERT_TRUE(sealer->sealCombined(plaintext, aad, nonce, combined));
    EXPECT_EQ(combined, expected);

    // The plaintext already where the ciphertext goes.
    std::vector<std::uint8_t> buffer(plaintext.size() + 28, 0xEE);
    std::copy(plaintext.begin(), plaintext.end(), buffer.begin() + 12);
    // The plaintext span is the part of the buffer right after the nonce, the one overlap
    // sealCombined allows.
    ASSERT_TRUE(sealer->sealCombined(std::span(buffer).subspan(12, plaintext.size()), aad, nonce, buffer));
    EXPECT_EQ(buffer, expected);
}

TEST_F(AesGcmSealerTest, FreshNoncesOpenWithAesGcm) {
    auto sealer = this->sealer();
    ASSERT_TRUE(sealer);
    const auto message = pattern(100, 7);
    const auto aad = pattern(53, 1);
    std::vector<std::uint8_t> first(128), second(128);
    ASSERT_TRUE(sealer->sealCombined(message, aad, first));
    ASSERT_TRUE(sealer->sealCombined(message, aad, second));
    // The two seals must draw different nonces, so their first 12 bytes differ.
    EXPECT_FALSE(std::equal(first.begin(), first.begin() + 12, second.begin()));
    for (const auto& combined : {first, second}) {
        // fromCombined is dereferenced unchecked because 128 bytes is 100 + 28, a valid sealed
        // length.
        auto opened = aesGcmOpen(kKey, *AesGcmSealedBox::fromCombined(combined), aad);
        ASSERT_TRUE(opened);
        EXPECT_EQ(*opened, message);
    }
}

TEST_F(AesGcmSealerTest, RefusesWrongSizes) {
    // Key lengths around 32, including empty, must be refused at withKey.
    for (std::size_t size : {0u, 16u, 31u, 33u})
        EXPECT_EQ(AesGcmSealer::withKey(SymmetricKey(std::vector<std::uint8_t>(size))).error(),
                  CryptoError::incorrectKeySize);
    auto sealer = this->sealer();
    ASSERT_TRUE(sealer);
    const auto message = pattern(10, 0);
    // With a 10-byte message only 38 bytes fits; 0, 27, 37 and 39 fall on either side of it.
    for (std::size_t size : {0u, 27u, 37u, 39u}) {
        std::vector<std::uint8_t> combined(size, 0xEE);
        EXPECT_EQ(sealer->sealCombined(message, {}, combined).error(), CryptoError::incorrectParameterSize) << size;
        EXPECT_EQ(combined, std::vector<std::uint8_t>(size, 0xEE)) << "written although refused";
    }
}

}  // namespace
}  // namespace halvo
