#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace halvo {

// The protocol type of configurations that a packet-tunnel provider carries.
inline constexpr const char* kTunnelProviderProtocolType = "tunnelProvider";

// A configuration's protocol. Only tunnel-provider protocols have a provider
// bundle identifier and a provider configuration; other types are kept as the
// store found them.
struct VpnProtocolConfiguration {
    std::string type = kTunnelProviderProtocolType;
    std::optional<std::string> serverAddress;
    // Bundle identifier of the provider that runs the tunnel.
    std::optional<std::string> providerBundleIdentifier;
    // Free-form settings for the provider: a JSON object whose values keep
    // their JSON types (the Boolean true is not the text "true").
    std::optional<nlohmann::json> providerConfiguration;

    [[nodiscard]] bool isTunnelProvider() const { return type == kTunnelProviderProtocolType; }
    friend bool operator==(const VpnProtocolConfiguration&, const VpnProtocolConfiguration&) = default;
};

// One tunnel configuration as the configuration store keeps it.
struct TunnelConfiguration {
    // Given by the store on the first save; none before.
    std::optional<std::string> identifier;
    std::string localizedDescription;
    bool enabled = false;
    bool onDemandEnabled = false;
    std::optional<VpnProtocolConfiguration> protocolConfiguration;

    // Decodes one stored entry. An entry without a text "identifier" gives
    // nullopt (it cannot be addressed); a field of the wrong JSON type reads
    // as absent, a non-object provider configuration too.
    [[nodiscard]] static std::optional<TunnelConfiguration> fromJSON(const nlohmann::json& entry);
    // Writes the fields into `base` (the entry as stored before, so keys this
    // version does not know survive); absent optional fields are removed.
    [[nodiscard]] nlohmann::json toJSON(nlohmann::json base = nlohmann::json::object()) const;

    friend bool operator==(const TunnelConfiguration&, const TunnelConfiguration&) = default;
};

// The stored entry that `wanted` (a configuration read from the store before)
// stands for, among the decoded entries `stored` (nullopt for entries that
// cannot be addressed). An identifier should be unique, but a store written by
// others may repeat it: then only an entry of the same protocol type and
// provider counts, the one with the same provider configuration first, so a
// save never lands on another provider's entry. nullopt when none matches.
[[nodiscard]] std::optional<std::size_t> findStoredConfiguration(
    const std::vector<std::optional<TunnelConfiguration>>& stored, const TunnelConfiguration& wanted);

}  // namespace halvo
