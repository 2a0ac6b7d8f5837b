#pragma once

// ExtensionChannel: one end of the control socket between the application's
// tunnel service and the extension process, driven by a MainLoop. It reads
// frames (ExtensionFrame.h) and hands each whole body to its owner, and
// writes whole frames, queueing what the socket does not take at once.
//
//   auto channel = ExtensionChannel::open(loop, std::move(socket),
//       [](std::span<const std::uint8_t> body) { ... decode and act ... },
//       [](std::optional<PlatformError> why) { ... the channel is closed ... });
//   channel->send(*encodeFrame(StopTunnelRequest{1}));
//
// The close handler runs once, on the loop, when the peer closes its end
// (nullopt), or when the stream is corrupt or the socket fails (the error);
// never from inside send() or close(). Frames already complete when the peer
// closed are delivered first. Loop thread only; the handlers may call
// close() and may drop the owner's last reference to the channel.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "Platform/Foundation/PlatformError.h"
#include "Platform/Foundation/UniqueFd.h"
#include "Platform/NetworkExtension/ExtensionFrame.h"
#include "Platform/Runtime/MainLoop.h"

namespace halvo {

class ExtensionChannel : public std::enable_shared_from_this<ExtensionChannel> {
public:
    using FrameHandler = std::function<void(std::span<const std::uint8_t> body)>;
    using CloseHandler = std::function<void(std::optional<PlatformError> error)>;
    // Asked before the channel holds more unread input: may it hold
    // `heldBytes` bytes in all? Told, without asking, when it holds less (0
    // once closed). A refusal ends the channel (kExtensionFrameTooLarge).
    using MemoryAllowance = std::function<bool(std::size_t heldBytes)>;

    // Takes a connected stream socket (made non-blocking and close-on-exec
    // here) and starts reading.
    [[nodiscard]] static std::shared_ptr<ExtensionChannel> open(MainLoop& loop, UniqueFd socket, FrameHandler onFrame,
                                                                CloseHandler onClose);
    ~ExtensionChannel();
    ExtensionChannel(const ExtensionChannel&) = delete;
    ExtensionChannel& operator=(const ExtensionChannel&) = delete;

    // Queues a whole frame (header included, as encodeFrame() makes it).
    // False when the channel is closed; the frame is then dropped.
    bool send(std::vector<std::uint8_t> frame);

    // Puts the memory of unread input under `allowance`. Set before the
    // loop next runs.
    void setMemoryAllowance(MemoryAllowance allowance) { allowance_ = std::move(allowance); }

    // Stops reading and writing and closes the socket, dropping unsent
    // bytes. No handler is called afterwards.
    void close();

    // Closes only the writing direction once every queued byte is written,
    // so the peer reads everything and then sees the end of the stream.
    // Reading goes on until the peer closes.
    void finishWriting();

    [[nodiscard]] bool isOpen() const { return socket_.valid(); }
    [[nodiscard]] std::size_t queuedBytes() const { return queue_.size() - queueOffset_; }

private:
    ExtensionChannel(MainLoop& loop, UniqueFd socket, FrameHandler onFrame, CloseHandler onClose);
    void start();
    void onEvents(std::uint32_t events);
    // False when the channel closed meanwhile.
    bool readAvailable();
    bool flush();
    void updateEvents();
    void fail(std::optional<PlatformError> error);
    void failLater(PlatformError error);

    MainLoop& loop_;
    UniqueFd socket_;
    FrameHandler onFrame_;
    CloseHandler onClose_;
    FdWatch watch_;
    FrameReader reader_;
    MemoryAllowance allowance_;
    std::size_t reportedHeld_ = 0;
    std::vector<std::uint8_t> queue_;
    std::size_t queueOffset_ = 0;
    bool writingFinished_ = false;
    bool shutdownPending_ = false;
};

}  // namespace halvo
