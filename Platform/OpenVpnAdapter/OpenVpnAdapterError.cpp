/*
 * Builds adapter errors that carry a Boolean fatal flag, and reads that flag back leniently from
 * user information of any shape.
 */
#include "Platform/OpenVpnAdapter/OpenVpnAdapterError.h"

namespace halvo {

OpenVpnAdapterError OpenVpnAdapterError::make(std::int64_t code, bool fatal, std::string description) {
    OpenVpnAdapterError error;
    error.code = code;
    error.userInfo[kOpenVpnAdapterErrorFatalKey] = fatal;
    // An empty description leaves the key absent rather than storing an empty string.
    if (!description.empty()) error.userInfo["description"] = std::move(description);
    return error;
}

bool OpenVpnAdapterError::isFatal() const noexcept {
    if (!userInfo.is_object()) return false;
    auto it = userInfo.find(kOpenVpnAdapterErrorFatalKey);
    if (it == userInfo.end()) return false;
    if (it->is_boolean()) return it->get<bool>();
    // Unsigned, signed and floating numbers are tested one by one, and 1, 1 and 1.0 each count as
    // fatal.
    if (it->is_number_unsigned()) return it->get<std::uint64_t>() == 1;
    if (it->is_number_integer()) return it->get<std::int64_t>() == 1;
    if (it->is_number_float()) return it->get<double>() == 1.0;
    return false;
}

}  // namespace halvo
