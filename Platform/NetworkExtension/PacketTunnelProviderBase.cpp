/*
 * Holds the provider's host for the provider's lifetime and passes reasserting changes on to it.
 */
#include "Platform/NetworkExtension/PacketTunnelProviderBase.h"

#include <cassert>

namespace halvo {

PacketTunnelProviderBase::PacketTunnelProviderBase(std::shared_ptr<PacketTunnelProviderHost> host)
    : host_(std::move(host)) {
    assert(host_ && "a provider needs a host");
}

PacketTunnelProviderBase::~PacketTunnelProviderBase() = default;

void PacketTunnelProviderBase::setReasserting(bool value) {
    // The atomic exchange returns the old value, so a repeated value reports nothing.
    if (reasserting_.exchange(value) != value) host_->setReasserting(value);
}

}  // namespace halvo
