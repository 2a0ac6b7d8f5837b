#pragma once

// The OpenVPN 3 core's tun client for the adapter's sessions, made through
// the core's external tun factory (OPENVPN_EXTERNAL_TUN_FACTORY): the core
// hands each packet it receives through the tunnel to tun_send(), which
// writes it to the flow through the adapter's CorePacketChannel; batches the
// channel reads from the flow are copied into the core's buffers on the
// flow's read thread and posted to the core's io_context, where each packet
// goes to the core's tun_recv().
//
// Setting the tunnel up: TunProp::configure_builder fills the host's tun
// builder (the adapter's core client) with the pushed options, then the
// host applies them as the session's one settings request. With tun-persist
// the factory, which lives for one connect(), keeps what was applied: a
// reconnection that brings the same options uses the same tunnel (no new
// request, no teardown) and the teardown comes when the core finalizes the
// connect() as disconnected. Without it every tun client tears down what it
// set up when it stops.
//
// Threads: everything but the sink's delivery runs on the core's thread.

#include <memory>

#include <openvpn/tun/builder/base.hpp>
#include <openvpn/tun/extern/fw.hpp>

#include "Platform/OpenVpnAdapter/CorePacketChannel.h"

namespace halvo {

// What a session's tun clients need from the adapter; the core's thread.
class CoreTunnelHost {
public:
    // The tun builder the tunnel's settings are collected in.
    virtual openvpn::TunBuilderBase& tunnelBuilder() = 0;
    // Applies what the builder collected since tun_builder_new() as the
    // session's settings. False when that failed: the host has then
    // reported the failure and stops the session.
    virtual bool establishTunnel() = 0;
    // Removes the applied settings; nothing when none are applied.
    virtual void teardownTunnel() = 0;

protected:
    ~CoreTunnelHost() = default;
};

// The factory the core asks for once per connect() (new_tun_factory); the
// core takes ownership. `host` and `channel` outlive that connect().
[[nodiscard]] openvpn::TunClientFactory* makeCoreTunClientFactory(const openvpn::ExternalTun::Config& config,
                                                                  CoreTunnelHost& host,
                                                                  std::shared_ptr<CorePacketChannel> channel);

}  // namespace halvo
