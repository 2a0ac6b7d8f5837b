/*
 * Runs one end of a framed stream socket on the main loop. open() puts the channel behind a shared
 * pointer so start() can give the loop a weak reference; readiness events then go through
 * onEvents() into readAvailable(), which feeds a FrameReader and passes each body to the frame
 * handler, and into flush(), which drains the outgoing queue. Outgoing bytes live in queue_ from
 * queueOffset_ onward, and updateEvents() asks for writability only while some remain. Failures
 * end in fail(), which closes and calls the close handler at most once; failLater() defers a
 * failure to the loop so callers of send() and finishWriting() never see the handler run inside
 * them.
 */
#include "Platform/NetworkExtension/ExtensionChannel.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace halvo {
namespace {

// Size of the stack buffer each recv() fills; 32 reads of 64 KiB give 2 MiB per event, more than
// one capped frame.
constexpr std::size_t kReadChunk = 64 * 1024;
// Reads per readiness event: enough to move a 1 MiB profile in one step,
// few enough that one busy peer cannot starve the rest of the loop.
constexpr int kReadsPerEvent = 32;

// Builds a channel I/O error naming the step and the strerror text, e.g. "Writing the control
// socket failed: " followed by the system message.
PlatformError ioError(const char* what, int error) {
    return extensionChannelError(kExtensionChannelIoFailure,
                                 std::string(what) + " failed: " + std::strerror(error));
}

}  // namespace

std::shared_ptr<ExtensionChannel> ExtensionChannel::open(MainLoop& loop, UniqueFd socket, FrameHandler onFrame,
                                                         CloseHandler onClose) {
    // Built with new because the constructor is private, which std::make_shared cannot reach.
    std::shared_ptr<ExtensionChannel> channel(
        new ExtensionChannel(loop, std::move(socket), std::move(onFrame), std::move(onClose)));
    // start() runs only after the shared pointer owns the channel, since weak_from_this() is empty
    // before that.
    channel->start();
    return channel;
}

ExtensionChannel::ExtensionChannel(MainLoop& loop, UniqueFd socket, FrameHandler onFrame, CloseHandler onClose)
    : loop_(loop), socket_(std::move(socket)), onFrame_(std::move(onFrame)), onClose_(std::move(onClose)) {}

ExtensionChannel::~ExtensionChannel() { close(); }

void ExtensionChannel::start() {
    if (!socket_) {
        failLater(extensionChannelError(kExtensionChannelIoFailure, "No socket to talk over."));
        return;
    }
    const int fd = socket_.get();
    const int flags = ::fcntl(fd, F_GETFL);
    // Non-blocking mode makes recv() and send() return EAGAIN instead of stalling the loop; any
    // fcntl failure ends the channel through failLater().
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0 || ::fcntl(fd, F_SETFD, FD_CLOEXEC) < 0) {
        failLater(ioError("Setting up the socket", errno));
        return;
    }
    // The watch callback holds only a weak pointer, so the loop never keeps a channel alive; an
    // event arriving after the last owner let go is ignored.
    std::weak_ptr<ExtensionChannel> weak = weak_from_this();
    watch_ = loop_.watchFd(fd, kFdReadable, [weak](std::uint32_t events) {
        if (auto self = weak.lock()) self->onEvents(events);
    });
}

bool ExtensionChannel::send(std::vector<std::uint8_t> frame) {
    // After finishWriting() or a write failure, writingFinished_ makes every further send return
    // false; an empty frame is accepted but nothing is queued.
    if (!isOpen() || writingFinished_) return false;
    if (frame.empty()) return true;
    // When every queued byte has been sent, the frame simply replaces the queue by move; otherwise
    // the sent prefix is dropped first so the unsent bytes start at offset 0 before the frame is
    // appended.
    if (queueOffset_ == queue_.size()) {
        queue_ = std::move(frame);
        queueOffset_ = 0;
    } else {
        if (queueOffset_ > 0) {
            queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(queueOffset_));
            queueOffset_ = 0;
        }
        queue_.insert(queue_.end(), frame.begin(), frame.end());
    }
    // Writing at once keeps small messages quick; a failure surfaces later,
    // on the loop, never inside the caller's step.
    if (flush()) updateEvents();
    return true;
}

void ExtensionChannel::finishWriting() {
    if (!isOpen() || writingFinished_) return;
    // shutdownPending_ makes flush() issue shutdown(SHUT_WR) only after the queue drains; if bytes
    // remain, updateEvents() keeps watching for writability until then.
    writingFinished_ = true;
    shutdownPending_ = true;
    if (flush()) updateEvents();
}

// Cancels the watch before resetting the socket so no event reaches a closed descriptor; replacing
// the reader frees its buffer, and an allowance that was told a nonzero amount is told 0.
void ExtensionChannel::close() {
    watch_.cancel();
    socket_.reset();
    queue_.clear();
    queueOffset_ = 0;
    reader_ = FrameReader();
    // The allowance is moved out and explicitly cleared, since a moved-from std::function is left
    // in an unspecified state; a later close() then finds none to call.
    if (auto allowance = std::move(allowance_)) {
        allowance_ = nullptr;
        if (reportedHeld_ > 0) allowance(0);
    }
    reportedHeld_ = 0;
}

void ExtensionChannel::onEvents(std::uint32_t events) {
    // A handler may drop the owner's last reference; stay alive to the end.
    auto self = shared_from_this();
    // Readable, hang-up and error events all lead to a read, because recv() is what reports end of
    // stream or the socket error.
    if (events & (kFdReadable | kFdHangUp | kFdError)) {
        if (!readAvailable()) return;
    }
    // isOpen() is checked again because a frame handler or a failed read may have closed the
    // channel.
    if ((events & kFdWritable) && isOpen()) {
        if (flush()) updateEvents();
    }
}

// Returns true when the socket has no more data or all rounds are used, and false once the channel
// has been closed.
bool ExtensionChannel::readAvailable() {
    std::uint8_t chunk[kReadChunk];
    for (int round = 0; round < kReadsPerEvent; ++round) {
        // An EINTR retry still uses up one of the rounds.
        const ssize_t got = ::recv(socket_.get(), chunk, sizeof chunk, MSG_DONTWAIT);
        if (got < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
            if (errno == ECONNRESET) {
                // The peer went away abruptly: the same end as a close.
                fail(reader_.bufferedBytes() > 0
                         ? std::optional(extensionChannelError(kExtensionStreamTruncated,
                                                               "The stream ended inside a frame."))
                         : std::nullopt);
            } else {
                fail(ioError("Reading the control socket", errno));
            }
            return false;
        }
        // End of stream is a clean close when no partial frame is buffered; frames completed by
        // earlier reads were already delivered.
        if (got == 0) {
            fail(reader_.bufferedBytes() > 0
                     ? std::optional(extensionChannelError(kExtensionStreamTruncated, "The stream ended inside a frame."))
                     : std::nullopt);
            return false;
        }
        const std::span<const std::uint8_t> bytes{chunk, static_cast<std::size_t>(got)};
        // The allowance is asked before append() grows the buffer, and only when the amount would
        // rise; e.g. with a 4-byte header announcing 100000 bytes, it is asked for at least 100004
        // bytes at once, since heldBytesAfter() counts the whole frame's room.
        if (allowance_) {
            const std::size_t held = reader_.heldBytesAfter(bytes);
            if (held > reportedHeld_) {
                if (!allowance_(held)) {
                    fail(extensionChannelError(kExtensionFrameTooLarge,
                                               "The peer's unread frames need more memory than it may use."));
                    return false;
                }
                reportedHeld_ = held;
            }
        }
        // Each complete frame is handed over in turn; a reader error (a zero or over-cap length)
        // ends the channel.
        reader_.append(bytes);
        for (;;) {
            auto next = reader_.next();
            if (!next) {
                fail(next.error());
                return false;
            }
            if (!*next) break;
            if (onFrame_) onFrame_(**next);
            // The handler may have closed the channel; stop before touching the reader again.
            if (!isOpen()) return false;
        }
        // Reading frames may have let the reader give back a large buffer; the lower amount is
        // reported without asking.
        if (allowance_ && reader_.heldBytes() < reportedHeld_) {
            reportedHeld_ = reader_.heldBytes();
            allowance_(reportedHeld_);
        }
    }
    return true;
}

// Sends from queueOffset_ until the queue is empty or the socket would block. Every path returns
// true, so callers always go on to updateEvents(); a hard error is posted with failLater() rather
// than delivered here.
bool ExtensionChannel::flush() {
    while (queueOffset_ < queue_.size()) {
        // MSG_NOSIGNAL makes a closed peer yield EPIPE instead of raising SIGPIPE.
        const ssize_t sent = ::send(socket_.get(), queue_.data() + queueOffset_, queue_.size() - queueOffset_,
                                    MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
            const int error = errno;
            queue_.clear();
            queueOffset_ = 0;
            // A peer that is gone is reported by the reading side (end of
            // stream); anything else is a failure of its own.
            if (error != EPIPE && error != ECONNRESET) failLater(ioError("Writing the control socket", error));
            // Later sends now return false, and the pending shutdown is dropped since the write
            // side is already unusable.
            writingFinished_ = true;
            shutdownPending_ = false;
            return true;
        }
        queueOffset_ += static_cast<std::size_t>(sent);
    }
    queue_.clear();
    queueOffset_ = 0;
    // The write side is shut only after the last queued byte, so the peer reads every frame before
    // seeing end of stream.
    if (shutdownPending_) {
        shutdownPending_ = false;
        ::shutdown(socket_.get(), SHUT_WR);
    }
    return true;
}

// An inactive watch, as after close(), is left alone; otherwise writability is watched only while
// queued bytes remain.
void ExtensionChannel::updateEvents() {
    if (!watch_.isActive()) return;
    watch_.setEvents(kFdReadable | (queueOffset_ < queue_.size() ? kFdWritable : 0u));
}

// Only the first call closes and reports; later calls find the channel closed and return. The
// handler is moved out before it runs, and the caller's strong reference (in onEvents() or
// failLater()) keeps the object alive through it.
void ExtensionChannel::fail(std::optional<PlatformError> error) {
    if (!isOpen()) return;
    close();
    auto handler = std::move(onClose_);
    onClose_ = nullptr;
    if (handler) handler(std::move(error));
}

// A weak pointer in the posted task means a channel destroyed meanwhile is left untouched.
void ExtensionChannel::failLater(PlatformError error) {
    std::weak_ptr<ExtensionChannel> weak = weak_from_this();
    loop_.post([weak, error = std::move(error)]() mutable {
        if (auto self = weak.lock()) self->fail(std::move(error));
    });
}

}  // namespace halvo
