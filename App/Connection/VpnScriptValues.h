#pragma once

// The dictionaries the VPN host answers the script with. Every key is always
// present; an absent value is null.
//   status:  {"revision": int, "state": phase code, "serverId": text|null, "failureCode": code|null}
//   outcome: {"status": status dictionary, "errorCode": code|null}

#include <optional>

#include "Platform/ScriptHost/ScriptValue.h"
#include "VpnCore/Engine/VpnFailure.h"
#include "VpnCore/Engine/VpnOutcome.h"
#include "VpnCore/Engine/VpnSnapshot.h"

namespace halvo {

[[nodiscard]] ScriptValue statusDictionary(const VpnSnapshot& snapshot);
[[nodiscard]] ScriptValue outcomeDictionary(const VpnSnapshot& snapshot, std::optional<VpnFailure> error);
[[nodiscard]] inline ScriptValue outcomeDictionary(const VpnOutcome& outcome) {
    return outcomeDictionary(outcome.snapshot, outcome.error);
}

}  // namespace halvo
