/*
 * Writes journal lines to standard error or to a test sink, turns errors into text, and
 * rate-limits lines about refused peers. sinkMutex serializes both the sink swap and the writes.
 */
#include "Platform/NetworkExtension/ServiceJournal.h"

#include <cerrno>
#include <cstdio>
#include <mutex>

namespace halvo {
namespace {

constexpr std::size_t kMaximumLineBytes = 1024;
constexpr std::size_t kMaximumTrackedUids = 256;

std::mutex sinkMutex;
std::function<void(const std::string&)> testSink;  // GUARDED_BY(sinkMutex)

}  // namespace

void journalLine(const std::string& line) {
    std::string text = "HalvoVpnSystemTunnel: " + line;
    // The cut includes the prefix, and the newline is added afterwards, so a written line is at
    // most 1025 bytes.
    if (text.size() > kMaximumLineBytes) text.resize(kMaximumLineBytes);
    // One event, one journal entry.
    for (char& c : text) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    // Held across the write, so lines from different threads do not interleave and the sink cannot
    // change mid-call.
    std::lock_guard lock(sinkMutex);
    if (testSink) {
        testSink(text);
        return;
    }
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

std::string journalErrorText(const PlatformError& error) {
    // An error with an empty description, domain "X" and code 5 reads "X 5".
    std::string text = error.description.empty() ? error.domain + " " + std::to_string(error.code) : error.description;
    if (error.domain == "NSPOSIXErrorDomain" && error.code > 0) text += " (errno " + std::to_string(error.code) + ")";
    return text;
}

void setJournalSinkForTesting(std::function<void(const std::string&)> sink) {
    std::lock_guard lock(sinkMutex);
    testSink = std::move(sink);
}

bool JournalRateLimit::allow(uid_t uid, double now) {
    // The first call (windowStart_ is -1) or one a full interval later opens a new window; with 60
    // s, calls at 0 and 30 share one, 60 starts another.
    if (windowStart_ < 0 || now - windowStart_ >= interval_) {
        windowStart_ = now;
        inWindow_ = 0;
    }
    if (inWindow_ >= perInterval_) return false;
    auto last = lastByUid_.find(uid);
    if (last != lastByUid_.end() && now - last->second < interval_) return false;
    // Many uids must not make the book itself grow without bound.
    if (last == lastByUid_.end() && lastByUid_.size() >= kMaximumTrackedUids) lastByUid_.clear();
    lastByUid_[uid] = now;
    ++inWindow_;
    return true;
}

}  // namespace halvo
