/*
 * Implements the wiping half of SecureBytes: both assignments and the destructor clear the held
 * bytes with OPENSSL_cleanse before the vector's storage is replaced or freed.
 */
#include "Platform/Crypto/SecureBytes.h"

#include <openssl/crypto.h>

namespace halvo {

SecureBytes& SecureBytes::operator=(const SecureBytes& other) {
    if (this != &other) {
        wipe();
        bytes_ = other.bytes_;
    }
    return *this;
}

SecureBytes& SecureBytes::operator=(SecureBytes&& other) noexcept {
    if (this != &other) {
        wipe();
        bytes_ = std::move(other.bytes_);
        // Emptying the source means its own later wipe has nothing to clear.
        other.bytes_.clear();
    }
    return *this;
}

SecureBytes::~SecureBytes() { wipe(); }

void SecureBytes::wipe() {
    if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
}

}  // namespace halvo
