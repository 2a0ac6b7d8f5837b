/*
 * The fixture's helpers that drive the provider run the virtual loop until idle before returning,
 * so callbacks queued on the loop have fired before a test checks anything. Members are built in
 * declaration order. The provider is declared last, so makeProvider sees the host, the adapter and
 * wallNow already constructed. Nested optionals in start and send tell "not answered yet" apart
 * from "answered with no error" or "answered with no data".
 */
#pragma once

// The provider under test with a fake host, a scripted adapter in manual
// mode, a virtual main loop and the tiny country index.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/NetworkExtension/tests/FakePacketTunnelProviderHost.h"
#include "Platform/OpenVpnAdapter/tests/ScriptedOpenVpnAdapter.h"
#include "Platform/Runtime/MainLoop.h"
#include "Tunnel/PacketTunnelProvider.h"
#include "Tunnel/tests/TunnelTestSupport.h"

namespace halvo::tunnel_tests {

using namespace std::chrono_literals;

// The outcome of a start: not completed yet, or completed with an error or none.
using StartOutcome = std::optional<std::optional<ProviderError>>;

// Options a start accepts: a server id and an OpenVPN profile text, which a test can replace.
inline ProviderStartOptions validOptions(std::string profile = "client\nremote vpn.example 1194\n") {
    return {{"serverId", StartOptionValue::text("de-fra-1")}, {"ovpn", StartOptionValue::text(std::move(profile))}};
}

inline std::vector<std::uint8_t> bytesOf(std::string_view text) { return {text.begin(), text.end()}; }

class ProviderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The host is attached to the provider before any test runs, and the loop is drained so
        // that setup work has finished.
        host->attach(provider);
        loop.runUntilIdle();
    }

    std::shared_ptr<PacketTunnelProvider> makeProvider() {
        PacketTunnelProvider::Options options;
        // Hands out the fixture's single adapter on every call and counts the calls in
        // adaptersMade, so a test can check how many adapters the provider asked for.
        options.makeAdapter = [this] {
            ++adaptersMade;
            return adapter;
        };
        options.loop = &loop;
        options.loadCountries = [] { return std::optional(tinyIndex()); };
        // The provider's wall clock is wallNow, which stays fixed unless a test changes it.
        options.wallClock = [this] { return wallNow; };
        return PacketTunnelProvider::create(host, std::move(options));
    }

    // Starts and runs the loop; the outcome if the start completed.
    std::shared_ptr<StartOutcome> start(std::optional<ProviderStartOptions> options = validOptions()) {
        // The outcome is shared with the completion, so a start that completes later, for example
        // at the connected event, still records its result.
        auto outcome = std::make_shared<StartOutcome>();
        provider->startTunnel(std::move(options), [outcome](std::optional<ProviderError> error) {
            EXPECT_FALSE(outcome->has_value()) << "start completed twice";
            *outcome = std::move(error);
        });
        loop.runUntilIdle();
        return outcome;
    }

    // Stops and runs the loop; the count of completions of this stop.
    std::shared_ptr<int> stop(ProviderStopReason reason = ProviderStopReason::userInitiated) {
        auto completions = std::make_shared<int>(0);
        // Appends "stop" to order, so a test can check when the stop completed relative to other
        // recorded steps.
        provider->stopTunnel(reason, [completions, this] {
            ++*completions;
            order.push_back("stop");
        });
        loop.runUntilIdle();
        return completions;
    }

    void event(OpenVpnAdapterEvent e) {
        adapter->emitEvent(e);
        loop.runUntilIdle();
    }
    void event(OpenVpnSessionId session, OpenVpnAdapterEvent e) {
        adapter->emitEvent(session, e);
        loop.runUntilIdle();
    }
    void fatal(std::int64_t code = 74) {
        adapter->emitError(OpenVpnAdapterError::make(code, true));
        loop.runUntilIdle();
    }

    // A started and connected session.
    void bringUp() {
        // Asserts that the start completed without an error only after the connected event and
        // that the provider reports running.
        auto outcome = start();
        event(OpenVpnAdapterEvent::connected);
        ASSERT_TRUE(outcome->has_value());
        ASSERT_FALSE(outcome->value().has_value());
        ASSERT_TRUE(provider->isRunning());
    }

    // The reply to a message; nullopt inside = no data.
    std::optional<std::optional<std::vector<std::uint8_t>>> send(std::string_view message) {
        std::optional<std::optional<std::vector<std::uint8_t>>> reply;
        provider->handleAppMessage(bytesOf(message), [&](std::optional<std::vector<std::uint8_t>> data) {
            EXPECT_FALSE(reply.has_value()) << "message answered twice";
            reply = std::move(data);
        });
        loop.runUntilIdle();
        return reply;
    }
    std::optional<AtlasTrafficSnapshot> trafficSnapshot() {
        auto reply = send(PacketTunnelProvider::kTrafficMessage);
        // Returns nullopt both when the message went unanswered and when it was answered with no
        // data.
        if (!reply || !*reply) return std::nullopt;
        return AtlasTrafficSnapshot::fromJSONText(std::string((*reply)->begin(), (*reply)->end()));
    }

    // Writes one inbound packet from 8.8.8.8 through the tap, as the adapter does.
    bool writeThroughTap() {
        // Before the provider has created its tap there is nothing to write through, and the
        // helper returns false.
        auto tap = provider->atlasFlowIfCreated();
        if (!tap) return false;
        const auto packet = PacketBuilder::v4(ipv4(8, 8, 8, 8), kDevice).build();
        const PacketBytes view(packet.data(), packet.size());
        const PacketProtocol protocol = 2;
        return tap->writePackets({&view, 1}, {&protocol, 1});
    }

    MainLoop loop{MainLoop::Mode::virtualClock};
    ScopedMainLoop installed{loop};
    DiagnosticsRecorder diagnostics;
    std::shared_ptr<fakes::FakePacketTunnelProviderHost> host = std::make_shared<fakes::FakePacketTunnelProviderHost>();
    std::shared_ptr<ScriptedOpenVpnAdapter> adapter = std::make_shared<ScriptedOpenVpnAdapter>();
    int adaptersMade = 0;
    std::chrono::system_clock::time_point wallNow = std::chrono::system_clock::time_point(std::chrono::hours(480000));
    // Declared after adapter, wallNow and loop, because makeProvider captures them.
    std::shared_ptr<PacketTunnelProvider> provider = makeProvider();
    std::vector<std::string> order;
};

}  // namespace halvo::tunnel_tests
