#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace halvo {

enum class SystemLogLevel { debug, info, notice, error, fault };

// One line for the system log: who wrote it (a reverse-DNS subsystem and a
// category inside it), how severe it is, and the text.
struct SystemLogEntry {
    SystemLogLevel level = SystemLogLevel::error;
    std::string subsystem;
    std::string category;
    std::string message;

    friend bool operator==(const SystemLogEntry&, const SystemLogEntry&) = default;
};

// Where system-log lines go. Implementations must accept calls from any
// thread.
class SystemLogSink {
public:
    virtual ~SystemLogSink() = default;
    virtual void write(const SystemLogEntry& entry) = 0;
};

// The sink that writes through syslog(3), one line per entry:
// "<subsystem> [<category>] <message>" at the matching priority.
[[nodiscard]] std::shared_ptr<SystemLogSink> syslogSink();

// The process-wide sink of loggers made without one of their own. The
// default is syslogSink(); passing nullptr restores it.
void setDefaultSystemLogSink(std::shared_ptr<SystemLogSink> sink);
[[nodiscard]] std::shared_ptr<SystemLogSink> defaultSystemLogSink();

// A logger for one subsystem and category. Without a sink of its own it
// writes to the process-wide sink current at the time of each call.
class SystemLogger {
public:
    SystemLogger(std::string subsystem, std::string category, std::shared_ptr<SystemLogSink> sink = nullptr);

    void log(SystemLogLevel level, std::string_view message) const;
    void error(std::string_view message) const { log(SystemLogLevel::error, message); }

    [[nodiscard]] const std::string& subsystem() const { return subsystem_; }
    [[nodiscard]] const std::string& category() const { return category_; }

private:
    std::string subsystem_;
    std::string category_;
    std::shared_ptr<SystemLogSink> sink_;
};

// A sink that keeps every entry in memory, for tests.
class RecordingSystemLogSink final : public SystemLogSink {
public:
    void write(const SystemLogEntry& entry) override;
    [[nodiscard]] std::vector<SystemLogEntry> entries() const;
    [[nodiscard]] std::size_t count() const;

private:
    mutable std::mutex mutex_;
    std::vector<SystemLogEntry> entries_;
};

}  // namespace halvo
