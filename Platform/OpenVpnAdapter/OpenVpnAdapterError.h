#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace halvo {

inline constexpr const char* kOpenVpnAdapterErrorDomain = "HalvoOpenVpnAdapter";

// Key of the user information under which an adapter error carries its
// fatal flag (a Boolean).
inline constexpr const char* kOpenVpnAdapterErrorFatalKey = "HalvoOpenVpnAdapterErrorFatal";

// Codes the provider and its callers rely on. 3 to 73 are the core's named
// errors; an adapter may use them as it sees fit.
enum OpenVpnAdapterErrorCode : std::int64_t {
    kOpenVpnConfigurationFailure = 1,   // the profile could not be evaluated or applied (from apply)
    kOpenVpnCredentialsFailure = 2,     // credentials could not be provided
    kOpenVpnPacketFlowSetupFailure = 15,  // the packet-flow sockets could not be set up
    kOpenVpnNetworkSettingsFailure = 20,  // network settings not applied or torn down; always fatal
    kOpenVpnUnknownSessionError = 74,     // the session ended with an error the core did not name
};

// An error reported by an OpenVPN client adapter: a code and free-form user
// information, in which the fatal flag sits under kOpenVpnAdapterErrorFatalKey.
struct OpenVpnAdapterError {
    std::string domain = kOpenVpnAdapterErrorDomain;
    std::int64_t code = 0;
    nlohmann::json userInfo = nlohmann::json::object();

    // An error with the fatal flag set to `fatal` (a Boolean) and, when not
    // empty, a description under "description".
    [[nodiscard]] static OpenVpnAdapterError make(std::int64_t code, bool fatal, std::string description = {});

    // True only when the user information holds, under the fatal key, a
    // value that reads as the Boolean true: true itself, or a number equal
    // to exactly 1. A missing key, false, or any other value is not fatal.
    [[nodiscard]] bool isFatal() const noexcept;

    friend bool operator==(const OpenVpnAdapterError&, const OpenVpnAdapterError&) = default;
};

}  // namespace halvo
