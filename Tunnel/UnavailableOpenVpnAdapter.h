#pragma once

#include <atomic>
#include <memory>

#include "Platform/OpenVpnAdapter/OpenVpnAdapter.h"

namespace halvo {

// The adapter of a build that carries no OpenVPN client: every profile is
// refused with an error that says so, so the provider fails the start
// (code 4) instead of pretending to connect. Nothing is ever connected.
class UnavailableOpenVpnAdapter final : public OpenVpnAdapter {
public:
    void setDelegate(std::weak_ptr<OpenVpnAdapterDelegate>) override {}
    [[nodiscard]] Result<OpenVpnAdapterEvaluation, OpenVpnAdapterError> apply(
        const OpenVpnAdapterConfiguration& configuration) override;
    // Unreachable through the provider (no profile is ever applied); hands
    // out an identity and runs nothing.
    [[nodiscard]] OpenVpnSessionId connect(std::shared_ptr<PacketFlow> flow) override { return ++sessions_; }
    void disconnect() override {}
    [[nodiscard]] OpenVpnInterfaceStatistics interfaceStatistics() const override { return {}; }
    [[nodiscard]] OpenVpnTransportStatistics transportStatistics() const override { return {}; }

private:
    std::atomic<OpenVpnSessionId> sessions_{0};
};

}  // namespace halvo
