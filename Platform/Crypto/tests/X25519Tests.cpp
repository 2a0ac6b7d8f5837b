/*
 * Tests X25519 key agreement: the cited vectors for public keys and the shared secret, agreement
 * between freshly generated keys, and rejection of wrong raw sizes and of agreement with a
 * zero-filled peer key.
 */
#include "Platform/Crypto/X25519.h"

#include <gtest/gtest.h>

#include "Platform/Crypto/tests/Hex.h"

namespace halvo {
namespace {

using testing::hex;
using testing::vec;

// RFC 7748 section 6.1.
TEST(X25519, Rfc7748KeyAgreement) {
    auto alice = X25519PrivateKey::fromRaw(hex("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb"));
    auto bob = X25519PrivateKey::fromRaw(hex("5dafade0eaed6963904de9d7bc9a6208e7f665b912b9747ce6c2049c571ebee6"));
    ASSERT_TRUE(alice && bob);
    EXPECT_EQ(vec(alice->publicKey().rawRepresentation()),
              hex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));
    EXPECT_EQ(vec(bob->publicKey().rawRepresentation()),
              hex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"));
    const auto shared = hex("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
    // Both directions must produce the same secret, and it must equal the published one.
    auto ab = alice->sharedSecret(bob->publicKey());
    auto ba = bob->sharedSecret(alice->publicKey());
    ASSERT_TRUE(ab && ba);
    EXPECT_EQ(vec(ab->bytes()), shared);
    EXPECT_EQ(vec(ba->bytes()), shared);
    // The raw private form reads back unchanged.
    EXPECT_EQ(vec(alice->rawRepresentation()), hex("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb"));
}

TEST(X25519, GeneratedKeysAgree) {
    auto a = X25519PrivateKey::generate();
    auto b = X25519PrivateKey::generate();
    ASSERT_TRUE(a && b);
    // Different public keys show that generate draws new randomness on every call.
    EXPECT_NE(a->publicKey(), b->publicKey());
    EXPECT_EQ(vec(a->sharedSecret(b->publicKey())->bytes()), vec(b->sharedSecret(a->publicKey())->bytes()));
}

TEST(X25519, RejectsWrongSizesAndLowOrderPeer) {
    // Sizes on both sides of 32, plus empty and double length; each raw key is filled with 7.
    for (std::size_t size : {0u, 31u, 33u, 64u}) {
        std::vector<std::uint8_t> raw(size, 7);
        // Streaming the size names the failing length in the assertion message.
        EXPECT_EQ(X25519PublicKey::fromRaw(raw).error(), CryptoError::incorrectKeySize) << size;
        EXPECT_EQ(X25519PrivateKey::fromRaw(raw).error(), CryptoError::incorrectKeySize) << size;
    }
    auto own = X25519PrivateKey::generate();
    ASSERT_TRUE(own);
    auto zero = X25519PublicKey::fromRaw(std::vector<std::uint8_t>(32, 0));
    // The zero-filled key passes the size check when parsed; only the agreement step is expected
    // to fail.
    ASSERT_TRUE(zero);
    EXPECT_EQ(own->sharedSecret(*zero).error(), CryptoError::keyAgreementFailed);
}

}  // namespace
}  // namespace halvo
