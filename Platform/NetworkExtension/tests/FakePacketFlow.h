#pragma once

// A packet flow for tests and benchmarks, and a batch of owned packets to
// feed it. Header-only; include it from any test:
//   #include "Platform/NetworkExtension/tests/FakePacketFlow.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "Platform/NetworkExtension/PacketFlow.h"

namespace halvo::fakes {

// Owned packets with the span views a flow hands over.
class PacketBatch {
public:
    PacketBatch() = default;
    PacketBatch(const PacketBatch& other) { *this = other; }
    PacketBatch& operator=(const PacketBatch& other) {
        if (this == &other) return *this;
        storage_ = other.storage_;
        protocols_ = other.protocols_;
        rebuildViews();
        return *this;
    }
    PacketBatch(PacketBatch&&) noexcept = default;
    PacketBatch& operator=(PacketBatch&&) noexcept = default;

    PacketBatch& add(std::vector<std::uint8_t> packet, PacketProtocol protocol) {
        storage_.push_back(std::move(packet));
        protocols_.push_back(protocol);
        rebuildViews();
        return *this;
    }

    [[nodiscard]] std::span<const PacketBytes> packets() const { return views_; }
    [[nodiscard]] std::span<const PacketProtocol> protocols() const { return protocols_; }
    [[nodiscard]] std::size_t size() const { return storage_.size(); }
    [[nodiscard]] const std::vector<std::vector<std::uint8_t>>& storage() const { return storage_; }

private:
    void rebuildViews() {
        views_.clear();
        for (const auto& packet : storage_) views_.emplace_back(packet.data(), packet.size());
    }
    std::vector<std::vector<std::uint8_t>> storage_;
    std::vector<PacketBytes> views_;
    std::vector<PacketProtocol> protocols_;
};

// Reads complete only when the test delivers a batch, on the delivering
// thread; writes are taken (or refused) at once. Thread-safe.
class FakePacketFlow : public PacketFlow {
public:
    void readPackets(ReadCompletion completion) override {
        std::lock_guard lock(mutex_);
        pendingRead_ = std::move(completion);
        readCalls_.fetch_add(1, std::memory_order_relaxed);
    }

    // Completes the outstanding read with `batch`; false when no read waits.
    bool deliver(std::span<const PacketBytes> packets, std::span<const PacketProtocol> protocols) {
        ReadCompletion completion;
        {
            std::lock_guard lock(mutex_);
            completion = std::exchange(pendingRead_, nullptr);
        }
        if (!completion) return false;
        completion(packets, protocols);
        return true;
    }
    bool deliver(const PacketBatch& batch) { return deliver(batch.packets(), batch.protocols()); }

    [[nodiscard]] bool hasPendingRead() const {
        std::lock_guard lock(mutex_);
        return static_cast<bool>(pendingRead_);
    }

    bool writePackets(std::span<const PacketBytes> packets, std::span<const PacketProtocol> protocols) override {
        writeCalls_.fetch_add(1, std::memory_order_relaxed);
        if (!acceptWrites.load()) return false;
        packetsWritten_.fetch_add(packets.size(), std::memory_order_relaxed);
        if (captureWrites.load()) {
            std::lock_guard lock(mutex_);
            for (std::size_t i = 0; i < packets.size(); ++i) {
                written_.emplace_back(packets[i].begin(), packets[i].end());
                writtenProtocols_.push_back(i < protocols.size() ? protocols[i] : 0);
            }
        }
        return true;
    }

    // Whether writes are taken (true) or refused (false).
    std::atomic<bool> acceptWrites{true};
    // Whether taken packets are copied for written(); off for benchmarks.
    std::atomic<bool> captureWrites{true};

    [[nodiscard]] std::vector<std::vector<std::uint8_t>> written() const {
        std::lock_guard lock(mutex_);
        return written_;
    }
    [[nodiscard]] std::vector<PacketProtocol> writtenProtocols() const {
        std::lock_guard lock(mutex_);
        return writtenProtocols_;
    }
    [[nodiscard]] std::size_t readCalls() const { return readCalls_.load(); }
    [[nodiscard]] std::size_t writeCalls() const { return writeCalls_.load(); }
    [[nodiscard]] std::size_t packetsWritten() const { return packetsWritten_.load(); }

private:
    mutable std::mutex mutex_;
    ReadCompletion pendingRead_;
    std::vector<std::vector<std::uint8_t>> written_;
    std::vector<PacketProtocol> writtenProtocols_;
    std::atomic<std::size_t> readCalls_{0};
    std::atomic<std::size_t> writeCalls_{0};
    std::atomic<std::size_t> packetsWritten_{0};
};

}  // namespace halvo::fakes
