/*
 * Routes log entries to a sink. A SystemLogger with a sink of its own writes there; otherwise it
 * asks for the process-wide default, which is either the sink given to setDefaultSystemLogSink or
 * the shared syslog sink. The default is a mutex-guarded shared_ptr that is copied out under the
 * lock, so a write in progress keeps its sink alive even if the sink is replaced meanwhile.
 * RecordingSystemLogSink stores entries in a mutex-guarded vector.
 */
#include "Platform/Foundation/SystemLog.h"

#include <syslog.h>

namespace halvo {

namespace {

int priorityOf(SystemLogLevel level) {
    switch (level) {
        case SystemLogLevel::debug: return LOG_DEBUG;
        case SystemLogLevel::info: return LOG_INFO;
        case SystemLogLevel::notice: return LOG_NOTICE;
        case SystemLogLevel::error: return LOG_ERR;
        case SystemLogLevel::fault: return LOG_CRIT;
    }
    // Reached only for a value outside the enumerators, which is logged as LOG_ERR.
    return LOG_ERR;
}

class SyslogSink final : public SystemLogSink {
public:
    // The message goes in as a "%s" argument, not as the format string, so percent signs in it
    // print as plain text.
    void write(const SystemLogEntry& entry) override {
        ::syslog(LOG_USER | priorityOf(entry.level), "%s [%s] %s", entry.subsystem.c_str(), entry.category.c_str(),
                 entry.message.c_str());
    }
};

std::mutex defaultMutex;
std::shared_ptr<SystemLogSink> defaultSink;  // GUARDED_BY(defaultMutex); null means syslog

}  // namespace

std::shared_ptr<SystemLogSink> syslogSink() {
    // A function-local static is made once, thread-safely; every call returns the same instance.
    static const auto sink = std::make_shared<SyslogSink>();
    return sink;
}

void setDefaultSystemLogSink(std::shared_ptr<SystemLogSink> sink) {
    std::lock_guard lock(defaultMutex);
    defaultSink = std::move(sink);
}

std::shared_ptr<SystemLogSink> defaultSystemLogSink() {
    {
        std::lock_guard lock(defaultMutex);
        if (defaultSink) return defaultSink;
    }
    // The syslog fallback is fetched after the lock is released.
    return syslogSink();
}

SystemLogger::SystemLogger(std::string subsystem, std::string category, std::shared_ptr<SystemLogSink> sink)
    : subsystem_(std::move(subsystem)), category_(std::move(category)), sink_(std::move(sink)) {}

void SystemLogger::log(SystemLogLevel level, std::string_view message) const {
    // The sink is chosen on every call, so a logger without its own sink follows later calls to
    // setDefaultSystemLogSink.
    const auto sink = sink_ ? sink_ : defaultSystemLogSink();
    sink->write(SystemLogEntry{level, subsystem_, category_, std::string(message)});
}

void RecordingSystemLogSink::write(const SystemLogEntry& entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(entry);
}

std::vector<SystemLogEntry> RecordingSystemLogSink::entries() const {
    std::lock_guard lock(mutex_);
    // Returns a copy that the caller can read while other threads go on writing.
    return entries_;
}

std::size_t RecordingSystemLogSink::count() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

}  // namespace halvo
