/*
 * Maps VpnPhase, VpnFailure and VpnPermission values to their string codes and back. Each enum has
 * one constant table of value–code pairs, and two shared templates search it linearly in either
 * direction. rawValue gives the code for a value, and the FromRawValue functions parse a code.
 * Because both directions read the same table, adding an entry in one place serves both.
 */
#include "VpnCore/Engine/VpnFailure.h"
#include "VpnCore/Engine/VpnPermission.h"
#include "VpnCore/Engine/VpnPhase.h"

#include <array>
#include <utility>

namespace halvo {

namespace {

// The match is exact and case-sensitive, and the first matching entry wins. For example
// "Connected" or "connect" against kPhases yields nullopt.
template <typename E, std::size_t N>
std::optional<E> lookup(const std::array<std::pair<E, std::string_view>, N>& table, std::string_view code) {
    for (const auto& [value, text] : table)
        if (text == code) return value;
    return std::nullopt;
}

// A value missing from the table yields an empty view rather than an error.
template <typename E, std::size_t N>
std::string_view codeOf(const std::array<std::pair<E, std::string_view>, N>& table, E value) {
    for (const auto& [v, text] : table)
        if (v == value) return text;
    return {};
}

// Each code appears once, so for every listed value, parsing its rawValue returns that same value.
constexpr std::array<std::pair<VpnPhase, std::string_view>, 6> kPhases{{
    {VpnPhase::disconnected, "disconnected"},
    {VpnPhase::connecting, "connecting"},
    {VpnPhase::connected, "connected"},
    {VpnPhase::reconnecting, "reconnecting"},
    {VpnPhase::disconnecting, "disconnecting"},
    {VpnPhase::failed, "failed"},
}};

// For example vpnFailureFromRawValue("connect_failed") returns VpnFailure::connectFailed, and
// rawValue of that gives "connect_failed" back.
constexpr std::array<std::pair<VpnFailure, std::string_view>, 10> kFailures{{
    {VpnFailure::engineUnavailable, "engine_unavailable"},
    {VpnFailure::permissionRequired, "permission_required"},
    {VpnFailure::permissionDenied, "permission_denied"},
    {VpnFailure::configurationFailed, "configuration_failed"},
    {VpnFailure::operationInProgress, "operation_in_progress"},
    {VpnFailure::invalidProfile, "invalid_profile"},
    {VpnFailure::connectFailed, "connect_failed"},
    {VpnFailure::disconnectFailed, "disconnect_failed"},
    {VpnFailure::cancelled, "cancelled"},
    {VpnFailure::nativeError, "native_error"},
}};

constexpr std::array<std::pair<VpnPermission, std::string_view>, 4> kPermissions{{
    {VpnPermission::required, "required"},
    {VpnPermission::granted, "granted"},
    {VpnPermission::denied, "denied"},
    {VpnPermission::unavailable, "unavailable"},
}};

}  // namespace

// The returned views point at string literals, so they stay valid for the whole program.
std::string_view rawValue(VpnPhase phase) { return codeOf(kPhases, phase); }
std::optional<VpnPhase> vpnPhaseFromRawValue(std::string_view code) { return lookup(kPhases, code); }

std::string_view rawValue(VpnFailure failure) { return codeOf(kFailures, failure); }
std::optional<VpnFailure> vpnFailureFromRawValue(std::string_view code) { return lookup(kFailures, code); }

std::string_view rawValue(VpnPermission permission) { return codeOf(kPermissions, permission); }
std::optional<VpnPermission> vpnPermissionFromRawValue(std::string_view code) {
    return lookup(kPermissions, code);
}

}  // namespace halvo
