#include "Platform/Crypto/SecureRandom.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <pthread.h>

#include <array>
#include <atomic>
#include <climits>
#include <cstring>

namespace halvo {

Expected<void, CryptoError> secureRandomFill(std::span<std::uint8_t> out) {
    if (out.empty()) return {};
    if (out.size() > static_cast<std::size_t>(INT_MAX)) return Unexpected(CryptoError::randomFailed);
    if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) return Unexpected(CryptoError::randomFailed);
    return {};
}

namespace {

// Bumped in every forked child, so a child refills rather than hand out the
// bytes its parent will also hand out.
std::atomic<std::uint64_t> forkGeneration{0};

void onForkChild() { forkGeneration.fetch_add(1, std::memory_order_relaxed); }

struct RandomPool {
    std::array<std::uint8_t, 4096> bytes{};
    std::size_t used = bytes.size();
    std::uint64_t generation = 0;
    ~RandomPool() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

thread_local RandomPool pool;

}  // namespace

// [[gnu::hot]]: drawn for every sealed message, kept with the other hot code.
[[gnu::hot]]
Expected<void, CryptoError> secureRandomFillBuffered(std::span<std::uint8_t> out) {
    if (out.size() > 256) return secureRandomFill(out);
    static const bool registered = ::pthread_atfork(nullptr, nullptr, onForkChild) == 0;
    if (!registered) return secureRandomFill(out);
    RandomPool& p = pool;
    const auto generation = forkGeneration.load(std::memory_order_relaxed);
    if (p.generation != generation) {
        p.used = p.bytes.size();
        p.generation = generation;
    }
    if (p.bytes.size() - p.used < out.size()) {
        if (RAND_bytes(p.bytes.data(), static_cast<int>(p.bytes.size())) != 1) {
            p.used = p.bytes.size();
            return Unexpected(CryptoError::randomFailed);
        }
        p.used = 0;
    }
    std::memcpy(out.data(), p.bytes.data() + p.used, out.size());
    std::memset(p.bytes.data() + p.used, 0, out.size());  // handed out once only
    p.used += out.size();
    return {};
}

Expected<std::vector<std::uint8_t>, CryptoError> secureRandomBytes(std::size_t count) {
    std::vector<std::uint8_t> out(count);
    if (auto filled = secureRandomFill(out); !filled) return Unexpected(filled.error());
    return out;
}

}  // namespace halvo
