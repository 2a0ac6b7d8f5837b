/*
 * Forwards each DesktopVpnControl call to HalvoVpnHost::shared() or its store, fetched anew each
 * time. Outcomes pass straight through; traffic bytes become a std::string, and absent bytes
 * become nullopt.
 */
#include "App/Desktop/VpnHostControl.h"

#include "App/Connection/HalvoVpnHost.h"

namespace halvo {

void VpnHostControl::disconnect(OutcomeCompletion completion) {
    HalvoVpnHost::shared().disconnect(
        [completion = std::move(completion)](const ScriptValue& outcome) { completion(outcome); });
}

bool VpnHostControl::atlasDirectAvailable() const { return HalvoVpnHost::shared().atlasDirectAvailable(); }

void VpnHostControl::requestAtlasTraffic(TrafficCompletion completion) {
    HalvoVpnHost::shared().store().requestAtlasTraffic(
        [completion = std::move(completion)](std::optional<MessageData> bytes) {
            if (!bytes) return completion(std::nullopt);
            // The bytes are copied as they are into the string, with no decoding.
            completion(std::string(bytes->begin(), bytes->end()));
        });
}

void VpnHostControl::stopAtlasTraffic() { HalvoVpnHost::shared().store().stopAtlasTraffic(); }

}  // namespace halvo
