/*
 * Splits bytes from a descriptor into lines for the handlers. start registers a readable watch on
 * the main loop. If the loop cannot watch the descriptor, start falls back to scheduleChunk, which
 * posts one readSome per loop step until the input ends. readSome hands each chunk to take, which
 * cuts it at LF and gathers lines in pending_. finish delivers a last unterminated line and then
 * calls onEnd. finished_ is checked after every handler call, so a stop from inside a handler ends
 * delivery.
 */
#include "App/Console/ConsoleInput.h"

#include <errno.h>
#include <unistd.h>

#include <cstring>

namespace halvo {

namespace {
// readSome's buffer is this size and lives on the stack.
constexpr std::size_t kChunkBytes = 64 * 1024;
}

std::shared_ptr<ConsoleInput> ConsoleInput::make(int fd, Handlers handlers, MainLoop& loop) {
    return std::make_shared<ConsoleInput>(Passkey{}, fd, std::move(handlers), loop);
}

void ConsoleInput::start() {
    if (started_ || finished_) return;
    started_ = true;
    std::weak_ptr<ConsoleInput> weakSelf = weak_from_this();
    // readSome's result is ignored here because finish cancels the watch itself.
    watch_ = loop_.watchFd(fd_, kFdReadable, [weakSelf](std::uint32_t) {
        if (auto self = weakSelf.lock()) (void)self->readSome();
    });
    // epoll refuses regular files and /dev/null: those never block, so they
    // are read a chunk per loop step instead.
    if (!watch_.isActive()) scheduleChunk();
}

void ConsoleInput::stop() {
    finished_ = true;
    watch_.cancel();
}

void ConsoleInput::scheduleChunk() {
    std::weak_ptr<ConsoleInput> weakSelf = weak_from_this();
    loop_.post([weakSelf] {
        auto self = weakSelf.lock();
        if (self && !self->finished_ && self->readSome()) self->scheduleChunk();
    });
}

bool ConsoleInput::readSome() {
    if (finished_) return false;
    char buffer[kChunkBytes];
    ssize_t n;
    do {
        n = ::read(fd_, buffer, sizeof buffer);
    } while (n < 0 && errno == EINTR);
    // A non-blocking descriptor with nothing to read yet is not at its end; reading goes on.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    // Zero bytes means end of input, and any other read error is treated the same way.
    if (n <= 0) {
        finish();
        return false;
    }
    take(buffer, static_cast<std::size_t>(n));
    return !finished_;
}

void ConsoleInput::take(const char* data, std::size_t size) {
    while (size > 0 && !finished_) {
        const char* newline = static_cast<const char*>(std::memchr(data, '\n', size));
        const std::size_t length = newline ? static_cast<std::size_t>(newline - data) : size;
        if (!skipping_) {
            // The check counts the bytes so far plus this piece, so a line of exactly
            // kMaxLineBytes is kept and one byte more is dropped. skipping_ stays set until the
            // next LF, so onTooLong runs once per long line.
            if (pending_.size() + length > kMaxLineBytes) {
                pending_.clear();
                pending_.shrink_to_fit();
                skipping_ = true;
                if (handlers_.onTooLong) handlers_.onTooLong();
            } else {
                pending_.append(data, length);
            }
        }
        if (!newline) return;
        data = newline + 1;
        // Advances past this piece and its LF.
        size -= length + 1;
        if (skipping_) {
            skipping_ = false;
            continue;
        }
        std::string line = std::move(pending_);
        pending_.clear();
        // Only one trailing CR is removed, which handles CR LF endings.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (handlers_.onLine) handlers_.onLine(std::move(line));
    }
}

void ConsoleInput::finish() {
    if (finished_) return;
    watch_.cancel();
    // A partial line that was being skipped is dropped at end of input.
    if (!pending_.empty() && !skipping_) {
        std::string line = std::move(pending_);
        pending_.clear();
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (handlers_.onLine) handlers_.onLine(std::move(line));
    }
    if (finished_) return;  // a handler stopped the input
    finished_ = true;
    if (handlers_.onEnd) handlers_.onEnd();
}

}  // namespace halvo
