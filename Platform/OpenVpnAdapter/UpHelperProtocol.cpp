/*
 * Encodes and decodes the one request the up-helper sends to the adapter, as a JSON object with an
 * "arguments" array of strings and an "environment" object of string values. Decoding refuses
 * input that is oversized, not JSON or badly shaped, and keeps only the environment variables that
 * pass isForwardedUpVariable.
 */
#include "Platform/OpenVpnAdapter/UpHelperProtocol.h"

#include <nlohmann/json.hpp>

namespace halvo {

bool isForwardedUpVariable(std::string_view name) {
    static constexpr std::string_view kExact[] = {"dev", "tun_mtu", "trusted_ip", "trusted_ip6", "trusted_port",
                                                  "script_type"};
    static constexpr std::string_view kPrefixes[] = {"ifconfig_", "route_", "foreign_option_", "dns_"};
    for (std::string_view exact : kExact) {
        if (name == exact) return true;
    }
    for (std::string_view prefix : kPrefixes) {
        // A prefix alone does not match, because the name must be longer than it: "route_" is not
        // forwarded, while any longer name starting with "route_" is.
        if (name.substr(0, prefix.size()) == prefix && name.size() > prefix.size()) return true;
    }
    return false;
}

std::string encodeUpHelperRequest(const UpHelperRequest& request) {
    nlohmann::json value = {{"arguments", request.arguments}, {"environment", request.environment}};
    // A dump with indent -1 writes one compact line; the replace handler swaps invalid UTF-8 for
    // the replacement character instead of throwing.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<UpHelperRequest> decodeUpHelperRequest(std::string_view bytes) {
    if (bytes.size() > kMaximumUpHelperRequest) return std::nullopt;
    // With exceptions off, bad JSON yields a discarded value, which is not an object, so the next
    // check returns none.
    const nlohmann::json value = nlohmann::json::parse(bytes, nullptr, false);
    if (!value.is_object()) return std::nullopt;
    const auto arguments = value.find("arguments");
    const auto environment = value.find("environment");
    if (arguments == value.end() || !arguments->is_array()) return std::nullopt;
    if (environment == value.end() || !environment->is_object()) return std::nullopt;
    UpHelperRequest request;
    for (const nlohmann::json& a : *arguments) {
        if (!a.is_string()) return std::nullopt;
        request.arguments.push_back(a.get<std::string>());
    }
    for (const auto& [name, v] : environment->items()) {
        // A non-string value refuses the whole request, even for a variable that would have been
        // filtered out.
        if (!v.is_string()) return std::nullopt;
        if (!isForwardedUpVariable(name)) continue;  // only what the helper may pass
        request.environment.emplace(name, v.get<std::string>());
    }
    return request;
}

}  // namespace halvo
