#pragma once

// Reads text lines from a descriptor on the main loop and hands each one,
// without its line break (LF, or CR LF), to `onLine`; then calls `onEnd`
// once at end of input (or a read error). A last line without a line break
// still counts. A line longer than kMaxLineBytes is not kept: `onTooLong`
// hears of it once and the rest of it is skipped up to its line break.
//
// Descriptors the loop can watch (pipes, terminals, sockets) are read as
// data arrives; others (a regular file, /dev/null) are read in chunks, one
// main-loop step each, so a big file does not hold up the loop.
//
// The descriptor is borrowed: it must outlive the reader. Main loop only.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "Platform/Runtime/MainLoop.h"

namespace halvo {

class ConsoleInput : public std::enable_shared_from_this<ConsoleInput> {
public:
    // A connect profile may take 1 MiB, written as JSON text up to six times that.
    static constexpr std::size_t kMaxLineBytes = 8u << 20;

    struct Handlers {
        std::function<void(std::string line)> onLine;
        std::function<void()> onTooLong;
        std::function<void()> onEnd;
    };

    [[nodiscard]] static std::shared_ptr<ConsoleInput> make(int fd, Handlers handlers, MainLoop& loop = MainLoop::main());
    ConsoleInput(const ConsoleInput&) = delete;
    ConsoleInput& operator=(const ConsoleInput&) = delete;

    // Starts reading; only the first call counts.
    void start();
    // Stops reading for good; no handler is called afterwards.
    void stop();
    [[nodiscard]] bool isFinished() const { return finished_; }

private:
    struct Passkey {};

public:
    ConsoleInput(Passkey, int fd, Handlers handlers, MainLoop& loop)
        : fd_(fd), handlers_(std::move(handlers)), loop_(loop) {}

private:
    // Reads what is there; false once the input ended.
    bool readSome();
    void scheduleChunk();
    void take(const char* data, std::size_t size);
    void finish();

    int fd_;
    Handlers handlers_;
    MainLoop& loop_;
    FdWatch watch_;
    std::string pending_;
    bool skipping_ = false;
    bool started_ = false;
    bool finished_ = false;
};

}  // namespace halvo
