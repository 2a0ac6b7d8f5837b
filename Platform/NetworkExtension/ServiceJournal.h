#pragma once

// What the tunnel service tells an administrator: one line on standard
// error for each event they could act on (a network change the system
// refused, a recovery that could not undo something, a refused peer, the
// start and end of a tunnel with its owner's uid). Under systemd standard
// error is the service's journal (journalctl -u halvovpn-tunnel.service).
// Lines never carry profile text or anything secret: only uids, system
// error texts and our own sentences.
//
// Any thread.

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <map>
#include <string>

#include "Platform/Foundation/PlatformError.h"

namespace halvo {

// Writes "HalvoVpnSystemTunnel: <line>" (one line; line breaks inside are
// replaced) to standard error, or to the test's sink.
void journalLine(const std::string& line);

// An error as the journal shows it: its text, and the errno when it is one.
[[nodiscard]] std::string journalErrorText(const PlatformError& error);

// Lines go to `sink` instead of standard error (empty: standard error again).
void setJournalSinkForTesting(std::function<void(const std::string&)> sink);

// Bounds the lines about refused peers, whom any local user can make: at
// most one per uid per `interval`, and at most `perInterval` in all per
// interval. Times in seconds of a monotonic clock. Not thread-safe.
class JournalRateLimit {
public:
    explicit JournalRateLimit(double interval = 60, std::size_t perInterval = 10)
        : interval_(interval), perInterval_(perInterval) {}
    // Whether a line about `uid` may be written at `now`; counts it if so.
    [[nodiscard]] bool allow(uid_t uid, double now);

private:
    double interval_;
    std::size_t perInterval_;
    double windowStart_ = -1;
    std::size_t inWindow_ = 0;
    std::map<uid_t, double> lastByUid_;
};

}  // namespace halvo
