#include "Platform/NetworkExtension/TunnelSession.h"

#include "Platform/Foundation/NotificationCenter.h"

namespace halvo {

void TunnelSession::setStatus(VpnStatus status) {
    const auto previous = status_.exchange(numericValue(status));
    if (previous == numericValue(status)) return;
    // The pointer is an identity only; the notification never dereferences it,
    // so it is safe even if the session is gone when the post runs.
    const void* identity = this;
    loop_.post([identity] {
        NotificationCenter::defaultCenter().post(kVpnStatusDidChangeNotification, identity);
    });
}

}  // namespace halvo
