/*
 * Checks that a SystemLogger with its own sink writes only there, that one without a sink goes to
 * the process default set by setDefaultSystemLogSink, and that setting nullptr makes syslogSink
 * the default again.
 */
#include "Platform/Foundation/SystemLog.h"

#include <gtest/gtest.h>

namespace halvo {
namespace {

TEST(SystemLog, LoggerWritesToItsOwnSinkOrTheProcessDefault) {
    auto own = std::make_shared<RecordingSystemLogSink>();
    auto process = std::make_shared<RecordingSystemLogSink>();
    setDefaultSystemLogSink(process);

    SystemLogger("com.example.product", "diagnostics", own).error("first");
    SystemLogger("com.example.product", "other").log(SystemLogLevel::info, "second");

    EXPECT_EQ(own->entries(),
              (std::vector<SystemLogEntry>{{SystemLogLevel::error, "com.example.product", "diagnostics", "first"}}));
    EXPECT_EQ(process->entries(),
              (std::vector<SystemLogEntry>{{SystemLogLevel::info, "com.example.product", "other", "second"}}));

    setDefaultSystemLogSink(nullptr);
    EXPECT_EQ(defaultSystemLogSink(), syslogSink());
}

}  // namespace
}  // namespace halvo
