/*
 * Checks the key derivation and randomness functions: HKDF-SHA256 and PBKDF2-HMAC-SHA256 against
 * the cited vectors, and the random source for length, distinct draws and distinct output across
 * fork. Each call returns an Expected that is asserted before its bytes are read.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <set>

#include "Platform/Crypto/Hkdf.h"
#include "Platform/Crypto/Pbkdf2.h"
#include "Platform/Crypto/SecureRandom.h"
#include "Platform/Crypto/tests/Hex.h"

namespace halvo {
namespace {

using testing::hex;
using testing::vec;

// RFC 5869 appendix A.1 (test case 1).
TEST(Hkdf, Rfc5869TestCase1) {
    // The inputs follow the cited test case: key material, salt, info, then the output length of
    // 42 bytes.
    auto okm = hkdfSha256(hex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"), hex("000102030405060708090a0b0c"),
                          hex("f0f1f2f3f4f5f6f7f8f9"), 42);
    ASSERT_TRUE(okm);
    EXPECT_EQ(vec(okm->bytes()), hex("3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b8"
                                     "87185865"));
}

// RFC 7914 section 11, PBKDF2-HMAC-SHA256 with P "passwd", S "salt", c 1.
TEST(Pbkdf2, Rfc7914Vector) {
    const std::string password = "passwd";
    const std::string salt = "salt";
    // The strings are viewed as byte spans without copying; 1 is the iteration count and 64 the
    // output length.
    auto key = pbkdf2HmacSha256(std::span(reinterpret_cast<const std::uint8_t*>(password.data()), password.size()),
                                std::span(reinterpret_cast<const std::uint8_t*>(salt.data()), salt.size()), 1, 64);
    ASSERT_TRUE(key);
    EXPECT_EQ(vec(key->bytes()), hex("55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
                                     "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783"));
    // Zero iterations must be refused, so the failed Expected converts to false.
    EXPECT_FALSE(pbkdf2HmacSha256({}, {}, 0, 32));
}

TEST(SecureRandom, FillsRequestedLength) {
    auto a = secureRandomBytes(32);
    auto b = secureRandomBytes(32);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), 32u);
    // Two independent 32-byte draws are practically never equal, so equality means the source
    // repeated itself.
    EXPECT_NE(*a, *b);
    // A zero-length request still succeeds rather than failing.
    EXPECT_TRUE(secureRandomBytes(0));
}

TEST(SecureRandom, NoncesAreNeverRepeated) {
    std::set<std::vector<std::uint8_t>> seen;
    for (int i = 0; i < 1000; ++i) {
        std::vector<std::uint8_t> nonce(12);
        ASSERT_TRUE(secureRandomFill(nonce));
        // insert's second member is false for a value already present, so any repeated 12-byte
        // nonce among the 1000 fails here.
        EXPECT_TRUE(seen.insert(nonce).second);
    }
    std::vector<std::uint8_t> big(300);
    // A request larger than a nonce must also be filled in one call.
    EXPECT_TRUE(secureRandomFill(big));
}

// Parent and child start from the same generator state after fork; each
// must draw fresh bytes, or both would seal with the same nonces.
TEST(SecureRandom, ForkedChildDoesNotRepeatTheParentsBytes) {
    std::array<std::uint8_t, 12> first{};
    // Drawing first makes sure the child inherits a generator that has already been used.
    ASSERT_TRUE(secureRandomFill(first));  // the generator is now seeded
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    // The child sends its bytes through the pipe and leaves with _exit, so no test framework
    // teardown runs in the copied process.
    if (pid == 0) {
        std::array<std::uint8_t, 12> child{};
        const bool ok = static_cast<bool>(secureRandomFill(child));
        const bool written = ::write(fds[1], child.data(), child.size()) == static_cast<ssize_t>(child.size());
        ::_exit(ok && written ? 0 : 1);
    }
    ::close(fds[1]);
    std::array<std::uint8_t, 12> fromChild{};
    const ssize_t got = ::read(fds[0], fromChild.data(), fromChild.size());
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_EQ(got, 12);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::array<std::uint8_t, 12> parent{};
    ASSERT_TRUE(secureRandomFill(parent));
    // The parent draws after the fork; matching bytes would mean both processes continued from one
    // state.
    EXPECT_NE(fromChild, parent);
}

}  // namespace
}  // namespace halvo
