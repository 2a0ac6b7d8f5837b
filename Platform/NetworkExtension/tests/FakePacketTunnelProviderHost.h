/*
 * Stands in for the platform side of a packet tunnel provider in tests. It hands out one shared
 * fake packet flow and records each network-settings request, cancellation and reasserting change
 * under a single mutex. Settings requests are answered at once or held, depending on the mode the
 * test sets. A cancel calls stopTunnel on the attached provider and counts completed stops;
 * without an earlier attach, a cancel is only recorded. Completions run after the lock is
 * released, so they can call back into the host.
 */
#pragma once

// A provider host for tests: it records what the provider asks of the
// platform and, like the system, stops the provider after it cancels its
// tunnel. Header-only:
//   #include "Platform/NetworkExtension/tests/FakePacketTunnelProviderHost.h"

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "Platform/NetworkExtension/PacketTunnelProviderBase.h"
#include "Platform/NetworkExtension/PacketTunnelProviderHost.h"
#include "Platform/NetworkExtension/tests/FakePacketFlow.h"

namespace halvo::fakes {

class FakePacketTunnelProviderHost : public PacketTunnelProviderHost {
public:
    // How network-settings requests are answered.
    enum class SettingsMode {
        succeed,  // completion with no error, inside the call
        fail,     // completion with `settingsError`, inside the call
        hold,     // kept until completeHeldSettings()
    };

    // By default the host gets a fresh flow; passing one in lets a test keep its own handle to it.
    explicit FakePacketTunnelProviderHost(std::shared_ptr<FakePacketFlow> flow = std::make_shared<FakePacketFlow>())
        : flow_(std::move(flow)) {}

    // The provider this host stops after a cancel (kept weakly).
    void attach(std::weak_ptr<PacketTunnelProviderBase> provider) {
        std::lock_guard lock(mutex_);
        provider_ = std::move(provider);
    }

    std::shared_ptr<PacketFlow> packetFlow() override { return flow_; }
    [[nodiscard]] const std::shared_ptr<FakePacketFlow>& fakeFlow() const { return flow_; }

    void setTunnelNetworkSettings(std::optional<PacketTunnelNetworkSettings> settings,
                                  NetworkSettingsCompletion completion) override {
        // Stays nullopt in succeed mode, so the completion sees no error; fail mode copies the
        // stored error.
        std::optional<ProviderError> answer;
        {
            std::lock_guard lock(mutex_);
            settingsRequests_.push_back(std::move(settings));
            switch (settingsMode_) {
            case SettingsMode::succeed:
                break;
            case SettingsMode::fail:
                answer = settingsError_;
                break;
            case SettingsMode::hold:
                held_.push_back(std::move(completion));
                // Returns without calling the completion, but the request is still recorded above.
                return;
            }
        }
        // Called with the mutex released, so a completion that calls back into the host does not
        // block on the lock.
        completion(std::move(answer));
    }

    void cancelTunnelWithError(std::optional<ProviderError> error) override {
        std::shared_ptr<PacketTunnelProviderBase> provider;
        {
            std::lock_guard lock(mutex_);
            cancellations_.push_back(error);
            // If the provider expired or was never attached, this is empty and the cancel is only
            // logged.
            provider = provider_.lock();
        }
        if (!provider) return;
        // Any error maps to providerFailed and nullopt maps to none; the stop completion captures
        // this raw pointer, so the host must outlive it.
        provider->stopTunnel(error ? ProviderStopReason::providerFailed : ProviderStopReason::none, [this] {
            std::lock_guard lock(mutex_);
            // Takes the mutex because platformStopsCompleted() may read the counter at the same
            // time.
            ++platformStopsCompleted_;
        });
    }

    void setReasserting(bool reasserting) override {
        std::lock_guard lock(mutex_);
        reasserting_ = reasserting;
        reassertingChanges_.push_back(reasserting);
    }

    // ---- test controls ----------------------------------------------------
    void setSettingsMode(SettingsMode mode, ProviderError error = {"HalvoTestPlatform", 5, "settings refused"}) {
        std::lock_guard lock(mutex_);
        settingsMode_ = mode;
        // The stored error is used only in fail mode; other modes keep it unused.
        settingsError_ = std::move(error);
    }
    // Answers every held request; returns how many there were.
    std::size_t completeHeldSettings(std::optional<ProviderError> error = std::nullopt) {
        std::vector<NetworkSettingsCompletion> held;
        {
            std::lock_guard lock(mutex_);
            // Emptying held_ under the lock lets completions run unlocked; requests that arrive
            // during them are held again rather than answered here.
            held.swap(held_);
        }
        // Every held completion receives the same argument, and nullopt means success.
        for (auto& completion : held) completion(error);
        return held.size();
    }
    // Drops every held request unanswered.
    void dropHeldSettings() {
        std::vector<NetworkSettingsCompletion> held;
        {
            std::lock_guard lock(mutex_);
            // The local vector is destroyed at scope end, outside the lock, so the held
            // completions are never called.
            held.swap(held_);
        }
    }

    // ---- what the provider asked ------------------------------------------
    [[nodiscard]] std::vector<std::optional<PacketTunnelNetworkSettings>> settingsRequests() const {
        std::lock_guard lock(mutex_);
        return settingsRequests_;
    }
    [[nodiscard]] std::vector<std::optional<ProviderError>> cancellations() const {
        std::lock_guard lock(mutex_);
        return cancellations_;
    }
    [[nodiscard]] bool reasserting() const {
        std::lock_guard lock(mutex_);
        return reasserting_;
    }
    [[nodiscard]] std::vector<bool> reassertingChanges() const {
        std::lock_guard lock(mutex_);
        return reassertingChanges_;
    }
    // Stops this host made after a cancel that have completed.
    [[nodiscard]] std::size_t platformStopsCompleted() const {
        std::lock_guard lock(mutex_);
        return platformStopsCompleted_;
    }

private:
    // Const, so the reference that fakeFlow() returns stays valid for the host's lifetime.
    const std::shared_ptr<FakePacketFlow> flow_;
    mutable std::mutex mutex_;
    std::weak_ptr<PacketTunnelProviderBase> provider_;
    SettingsMode settingsMode_ = SettingsMode::succeed;
    ProviderError settingsError_;
    std::vector<NetworkSettingsCompletion> held_;
    std::vector<std::optional<PacketTunnelNetworkSettings>> settingsRequests_;
    std::vector<std::optional<ProviderError>> cancellations_;
    bool reasserting_ = false;
    std::vector<bool> reassertingChanges_;
    std::size_t platformStopsCompleted_ = 0;
};

}  // namespace halvo::fakes
