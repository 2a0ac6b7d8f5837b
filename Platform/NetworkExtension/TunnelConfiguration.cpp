/*
 * Converts tunnel configurations between their typed form and stored JSON entries, and picks the
 * stored entry that a configuration read earlier stands for. fromJSON reads loosely: a field of
 * the wrong type becomes an absent one. toJSON writes over the previously stored entry, so keys it
 * does not handle survive. findStoredConfiguration decodes nothing itself. The caller passes
 * entries already run through fromJSON, and matchRank scores each of them against the wanted
 * configuration.
 */
#include "Platform/NetworkExtension/TunnelConfiguration.h"

namespace halvo {

namespace {

// A missing key and a non-string value both give nullopt, so callers cannot tell the two apart.
std::optional<std::string> stringField(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Anything but a JSON Boolean true reads as false, including the string "true" and the number 1.
bool boolField(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_boolean() && it->get<bool>();
}

// Removing the key for nullopt stops toJSON from leaving a stale value from the base entry.
void setOptional(nlohmann::json& object, const char* key, const std::optional<std::string>& value) {
    if (value) {
        object[key] = *value;
    } else {
        object.erase(key);
    }
}

}  // namespace

std::optional<TunnelConfiguration> TunnelConfiguration::fromJSON(const nlohmann::json& entry) {
    if (!entry.is_object()) return std::nullopt;
    auto identifier = stringField(entry, "identifier");
    // An empty identifier is rejected like a missing one, so every decoded configuration can be
    // addressed.
    if (!identifier || identifier->empty()) return std::nullopt;

    TunnelConfiguration configuration;
    configuration.identifier = std::move(identifier);
    configuration.localizedDescription = stringField(entry, "localizedDescription").value_or("");
    configuration.enabled = boolField(entry, "enabled");
    configuration.onDemandEnabled = boolField(entry, "onDemandEnabled");

    auto protocol = entry.find("protocol");
    if (protocol != entry.end() && protocol->is_object()) {
        VpnProtocolConfiguration decoded;
        // A missing type becomes the empty string, which is not the tunnel-provider type, so the
        // provider fields below are skipped for it.
        decoded.type = stringField(*protocol, "type").value_or("");
        decoded.serverAddress = stringField(*protocol, "serverAddress");
        // Provider fields are not read for other protocol types and stay nullopt. toJSON then
        // leaves those keys as they were in the stored entry.
        if (decoded.isTunnelProvider()) {
            decoded.providerBundleIdentifier = stringField(*protocol, "providerBundleIdentifier");
            auto settings = protocol->find("providerConfiguration");
            if (settings != protocol->end() && settings->is_object()) decoded.providerConfiguration = *settings;
        }
        configuration.protocolConfiguration = std::move(decoded);
    }
    return configuration;
}

nlohmann::json TunnelConfiguration::toJSON(nlohmann::json base) const {
    // A base that is not an object, such as null, is replaced, so unknown keys are kept only from
    // object entries.
    if (!base.is_object()) base = nlohmann::json::object();
    setOptional(base, "identifier", identifier);
    base["localizedDescription"] = localizedDescription;
    base["enabled"] = enabled;
    base["onDemandEnabled"] = onDemandEnabled;
    // Without a protocol, the stored protocol is dropped entirely rather than kept.
    if (!protocolConfiguration) {
        base.erase("protocol");
        return base;
    }
    const auto& protocol = *protocolConfiguration;
    // Keys of the stored protocol survive only while it stays the same type;
    // a stored value of the wrong JSON type counts as no protocol.
    auto found = base.find("protocol");
    nlohmann::json stored = found != base.end() && found->is_object() ? *found : nlohmann::json::object();
    // When the types differ, the stored object is cleared, so provider keys of the old type do not
    // leak into the new one. A stored protocol without a string type compares unequal to any type
    // and is cleared too.
    if (stringField(stored, "type") != protocol.type) stored = nlohmann::json::object();
    stored["type"] = protocol.type;
    setOptional(stored, "serverAddress", protocol.serverAddress);
    if (protocol.isTunnelProvider()) {
        setOptional(stored, "providerBundleIdentifier", protocol.providerBundleIdentifier);
        // A provider configuration that is not an object is erased rather than written, which
        // matches fromJSON never reading one.
        if (protocol.providerConfiguration && protocol.providerConfiguration->is_object()) {
            stored["providerConfiguration"] = *protocol.providerConfiguration;
        } else {
            stored.erase("providerConfiguration");
        }
    }
    base["protocol"] = std::move(stored);
    return base;
}

namespace {

// How closely a stored configuration matches the one being saved: 0 another
// identifier, 1 the same identifier, 2 also the same protocol type and
// provider, 3 also the same provider configuration.
int matchRank(const TunnelConfiguration& stored, const TunnelConfiguration& wanted) {
    // An entry without an identifier never matches, even when wanted has none either.
    if (!stored.identifier || stored.identifier != wanted.identifier) return 0;
    // A missing protocol on either side proves nothing beyond the identifier.
    if (!stored.protocolConfiguration || !wanted.protocolConfiguration) return 1;
    const auto& a = *stored.protocolConfiguration;
    const auto& b = *wanted.protocolConfiguration;
    if (a.type != b.type || a.providerBundleIdentifier != b.providerBundleIdentifier) return 1;
    // Equality on the optional JSON values compares objects deeply, so the key order in the file
    // does not matter.
    return a.providerConfiguration == b.providerConfiguration ? 3 : 2;
}

}  // namespace

// One pass counts the entries that share the identifier and remembers the highest rank above 1.
// Because the test is strict, a tie keeps the earliest entry.
std::optional<std::size_t> findStoredConfiguration(const std::vector<std::optional<TunnelConfiguration>>& stored,
                                                   const TunnelConfiguration& wanted) {
    std::optional<std::size_t> only;
    std::size_t sameIdentifier = 0;
    std::optional<std::size_t> best;
    int bestRank = 1;  // with several entries, the identifier alone decides nothing
    for (std::size_t i = 0; i < stored.size(); ++i) {
        if (!stored[i]) continue;
        const int rank = matchRank(*stored[i], wanted);
        if (rank == 0) continue;
        ++sameIdentifier;
        only = i;
        if (rank > bestRank) {
            best = i;
            bestRank = rank;
        }
    }
    // Example: ranks 0,1,0 give one match, so index 1 is returned even though only the identifier
    // matched. Ranks 1,2,3 give index 2. Ranks 1,1 give nullopt, since neither duplicate is told
    // apart by its protocol.
    if (sameIdentifier == 1) return only;
    return best;
}

}  // namespace halvo
