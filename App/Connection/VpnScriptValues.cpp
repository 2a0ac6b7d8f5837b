/*
 * Builds the script-facing status and outcome dictionaries from a VPN snapshot; the outcome nests
 * the status dictionary under "status".
 */
#include "App/Connection/VpnScriptValues.h"

#include <string>

#include "VpnCore/Engine/VpnPhase.h"

namespace halvo {

namespace {
// An absent failure becomes an explicit null, so the key is still written.
ScriptValue codeOrNull(const std::optional<VpnFailure>& failure) {
    return failure ? ScriptValue(std::string(rawValue(*failure))) : ScriptValue(nullptr);
}
}  // namespace

ScriptValue statusDictionary(const VpnSnapshot& snapshot) {
    ScriptValue status = ScriptValue::object();
    status["revision"] = snapshot.revision;
    status["state"] = std::string(rawValue(snapshot.state));
    status["serverId"] = snapshot.serverID ? ScriptValue(*snapshot.serverID) : ScriptValue(nullptr);
    status["failureCode"] = codeOrNull(snapshot.failure);
    return status;
}

ScriptValue outcomeDictionary(const VpnSnapshot& snapshot, std::optional<VpnFailure> error) {
    ScriptValue outcome = ScriptValue::object();
    outcome["status"] = statusDictionary(snapshot);
    outcome["errorCode"] = codeOrNull(error);
    return outcome;
}

}  // namespace halvo
