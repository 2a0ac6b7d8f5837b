/*
 * Reports a tunnel service refusal. Every call posts the reason and message on the default centre,
 * but the stderr line is printed only once per distinct reason for the whole process.
 */
#include "Platform/NetworkExtension/TunnelServiceNotice.h"

#include <cstdio>
#include <mutex>
#include <set>

#include "Platform/Foundation/NotificationCenter.h"

namespace halvo {

void postTunnelServiceNotice(const std::string& reason, const std::string& message) {
    static std::mutex mutex;
    static std::set<std::string> told;
    bool first = false;
    {
        std::lock_guard lock(mutex);
        first = told.insert(reason).second;
    }
    if (first) std::fprintf(stderr, "HalvoVPNMac: %s\n", message.c_str());
    NotificationCenter::defaultCenter().post(kTunnelServiceNoticeNotification, nullptr,
                                             {{"reason", reason}, {"message", message}});
}

}  // namespace halvo
