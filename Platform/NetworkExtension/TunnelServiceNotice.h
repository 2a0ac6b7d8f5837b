#pragma once

// Why the machine's tunnel service will not run this user's tunnel, told to
// the person: a notification on the default centre (the console prints it)
// and one line on standard error per distinct reason, so a permission or
// connect failure is never left without its cause.

#include <string>

namespace halvo {

// userInfo: {"reason": short code, "message": a sentence}.
inline constexpr const char* kTunnelServiceNoticeNotification = "HalvoTunnelServiceNotice";

// Main loop thread.
void postTunnelServiceNotice(const std::string& reason, const std::string& message);

}  // namespace halvo
