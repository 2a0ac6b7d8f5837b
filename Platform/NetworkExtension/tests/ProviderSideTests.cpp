/*
 * Tests the provider-side types: the JSON round trip of tunnel network settings and its refusal of
 * wrongly typed fields, the kinds of start option values, and how PacketTunnelProviderBase passes
 * reasserting changes, settings and cancellations to a fake host.
 */
#include <gtest/gtest.h>

#include <memory>

#include "Platform/NetworkExtension/PacketTunnelProviderBase.h"
#include "Platform/NetworkExtension/ProviderStartOptions.h"
#include "Platform/NetworkExtension/TunnelNetworkSettings.h"
#include "Platform/NetworkExtension/tests/FakePacketTunnelProviderHost.h"

namespace halvo {
namespace {

using fakes::FakePacketTunnelProviderHost;

// Every section is filled, with an empty IPv4 excluded-route list and no IPv6 one, so the round
// trip can tell an empty optional list from an absent one.
PacketTunnelNetworkSettings fullSettings() {
    PacketTunnelNetworkSettings s;
    s.tunnelRemoteAddress = "198.51.100.7";
    IPv4Settings v4;
    v4.addresses = {"10.8.0.2"};
    v4.subnetMasks = {"255.255.255.0"};
    v4.includedRoutes = std::vector<IPv4Route>{IPv4Route::defaultRoute(), {"192.0.2.0", "255.255.255.0", "10.8.0.1"}};
    v4.excludedRoutes = std::vector<IPv4Route>{};
    s.ipv4Settings = v4;
    IPv6Settings v6;
    v6.addresses = {"fd00::2"};
    v6.networkPrefixLengths = {64};
    v6.includedRoutes = std::vector<IPv6Route>{IPv6Route::defaultRoute()};
    s.ipv6Settings = v6;
    DNSSettings dns;
    dns.servers = {"10.8.0.1", "fd00::1"};
    dns.searchDomains = std::vector<std::string>{"corp.example"};
    s.dnsSettings = dns;
    s.mtu = 1400;
    return s;
}

TEST(TunnelNetworkSettingsTest, JSONRoundTripKeepsAbsentAndEmptyListsApart) {
    const auto settings = fullSettings();
    // The settings are dumped to text and parsed back, so the test goes through the serialised
    // form and not only the json object.
    const auto text = settings.toJSON().dump();
    const auto back = PacketTunnelNetworkSettings::fromJSON(nlohmann::json::parse(text));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, settings);
    EXPECT_TRUE(back->ipv4Settings->excludedRoutes.has_value());   // empty, not absent
    EXPECT_FALSE(back->ipv6Settings->excludedRoutes.has_value());  // absent
    EXPECT_FALSE(back->dnsSettings->matchDomains.has_value());

    // A value with only the remote address set checks that absent sections stay absent.
    PacketTunnelNetworkSettings bare;
    bare.tunnelRemoteAddress = "x";
    EXPECT_EQ(PacketTunnelNetworkSettings::fromJSON(bare.toJSON()), bare);
}

TEST(TunnelNetworkSettingsTest, WrongTypesAreRefused) {
    const auto good = fullSettings().toJSON();
    struct Case {
        const char* name;
        nlohmann::json::json_pointer at;
        nlohmann::json value;
    };
    // Each case puts one wrong value into an otherwise valid document; 1 << 40 lies far beyond any
    // prefix length.
    const std::vector<Case> cases = {
        {"remote as number", nlohmann::json::json_pointer("/tunnelRemoteAddress"), 5},
        {"mtu as text", nlohmann::json::json_pointer("/mtu"), "1400"},
        {"mtu as fraction", nlohmann::json::json_pointer("/mtu"), 1400.5},
        {"address list as text", nlohmann::json::json_pointer("/ipv4Settings/addresses"), "10.8.0.2"},
        {"route without mask", nlohmann::json::json_pointer("/ipv4Settings/includedRoutes/0"),
         nlohmann::json{{"destinationAddress", "0.0.0.0"}}},
        {"prefix length too large", nlohmann::json::json_pointer("/ipv6Settings/networkPrefixLengths/0"),
         std::int64_t{1} << 40},
        {"dns server as number", nlohmann::json::json_pointer("/dnsSettings/servers/0"), 1},
        {"dns as list", nlohmann::json::json_pointer("/dnsSettings"), nlohmann::json::array()},
    };
    for (const auto& c : cases) {
        auto doc = good;
        // Assigning through a json_pointer replaces the value at that path and leaves the rest of
        // the copy as it was.
        doc[c.at] = c.value;
        EXPECT_FALSE(PacketTunnelNetworkSettings::fromJSON(doc).has_value()) << c.name;
    }
    // A document that is not an object, and an object with no fields, are refused too.
    EXPECT_FALSE(PacketTunnelNetworkSettings::fromJSON(nlohmann::json::array()).has_value());
    EXPECT_FALSE(PacketTunnelNetworkSettings::fromJSON(nlohmann::json::object()).has_value());
}

TEST(StartOptionValueTest, KindsAreKeptApart) {
    // Text "true", boolean true and the number 1 could pass for one another in a loose conversion,
    // so all three must keep distinct kinds.
    const auto text = StartOptionValue::text("true");
    const auto boolean = StartOptionValue::boolean(true);
    const auto number = StartOptionValue::number(1);
    EXPECT_EQ(text.kind(), StartOptionValue::Kind::text);
    EXPECT_EQ(boolean.kind(), StartOptionValue::Kind::boolean);
    EXPECT_EQ(number.kind(), StartOptionValue::Kind::number);
    EXPECT_NE(text, boolean);
    EXPECT_NE(boolean, number);
    ASSERT_NE(text.textValue(), nullptr);
    EXPECT_EQ(*text.textValue(), "true");
    // An accessor of the wrong kind gives nullptr or an empty optional rather than a converted
    // value.
    EXPECT_EQ(boolean.textValue(), nullptr);
    EXPECT_EQ(boolean.booleanValue(), true);
    EXPECT_EQ(number.numberValue(), 1.0);
    EXPECT_FALSE(text.booleanValue().has_value());
    // Bytes that are not UTF-8 are kept as given.
    const auto raw = StartOptionValue::text(std::string("\xff\x00x", 3));
    EXPECT_EQ(raw.textValue()->size(), 3u);
}

// Starts succeed at once, and each stop records its reason before completing, so the test can
// check what a cancel turned into.
class RecordingProvider : public PacketTunnelProviderBase {
public:
    using PacketTunnelProviderBase::PacketTunnelProviderBase;
    void startTunnel(std::optional<ProviderStartOptions>, StartCompletion completion) override { completion({}); }
    void stopTunnel(ProviderStopReason reason, StopCompletion completion) override {
        stopReasons.push_back(reason);
        completion();
    }
    void handleAppMessage(std::vector<std::uint8_t>, MessageCompletion completion) override {
        if (completion) completion(std::nullopt);
    }
    std::vector<ProviderStopReason> stopReasons;
};

TEST(PacketTunnelProviderBaseTest, ForwardsToTheHostAndTheHostStopsTheProviderAfterACancel) {
    auto host = std::make_shared<FakePacketTunnelProviderHost>();
    auto provider = std::make_shared<RecordingProvider>(host);
    host->attach(provider);

    EXPECT_EQ(provider->packetFlow(), host->packetFlow());

    provider->setReasserting(true);
    // The second true is no change, so the host must see it only once.
    provider->setReasserting(true);
    provider->setReasserting(false);
    EXPECT_FALSE(provider->reasserting());
    EXPECT_EQ(host->reassertingChanges(), (std::vector<bool>{true, false}));  // changes only

    bool applied = false;
    provider->setTunnelNetworkSettings(fullSettings(), [&](std::optional<ProviderError> error) {
        applied = !error.has_value();
    });
    EXPECT_TRUE(applied);
    ASSERT_EQ(host->settingsRequests().size(), 1u);
    EXPECT_EQ(host->settingsRequests()[0], fullSettings());

    // A cancel with an error gives the providerFailed stop reason and one without gives none; each
    // one counts as a completed platform stop on the host.
    provider->cancelTunnelWithError(ProviderError{"D", 7, "gone"});
    provider->cancelTunnelWithError(std::nullopt);
    EXPECT_EQ(provider->stopReasons,
              (std::vector<ProviderStopReason>{ProviderStopReason::providerFailed, ProviderStopReason::none}));
    EXPECT_EQ(host->platformStopsCompleted(), 2u);
    ASSERT_EQ(host->cancellations().size(), 2u);
    EXPECT_EQ(host->cancellations()[0]->code, 7);
}

}  // namespace
}  // namespace halvo
