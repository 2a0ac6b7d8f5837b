#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "Platform/Foundation/Bundle.h"

namespace halvo {

// The entitlements a piece of code was given, read from its bundle's
// entitlements file (a JSON object of entitlement names to values).
inline constexpr const char* kEntitlementsFileName = "Entitlements.json";

class SigningTask {
public:
    // The running process: the main bundle's entitlements.
    [[nodiscard]] static std::optional<SigningTask> createFromSelf();
    // A bundle without entitlements file has no entitlements; a file that
    // cannot be read or holds no JSON object gives nullopt (nothing can be
    // vouched for).
    [[nodiscard]] static std::optional<SigningTask> forBundle(const Bundle& bundle);
    [[nodiscard]] static SigningTask withEntitlements(nlohmann::json entitlements);

    // The entitlement's value, of any JSON type, when present.
    [[nodiscard]] std::optional<nlohmann::json> valueForEntitlement(std::string_view key) const;

private:
    explicit SigningTask(nlohmann::json entitlements) : entitlements_(std::move(entitlements)) {}
    nlohmann::json entitlements_;
};

}  // namespace halvo
