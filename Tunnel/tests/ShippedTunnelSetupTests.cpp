/*
 * Checks that when the shipped adapter setup rejects a first settings request as a whole, the
 * device made for it is gone and no descriptor stays open. It runs inside a fresh network
 * namespace with STATE_DIRECTORY set to a temporary folder, and it is skipped where namespaces are
 * unavailable.
 */
#include <dirent.h>
#include <net/if.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "Platform/Sockets/tests/NetworkNamespace.h"
#include "Tunnel/TunnelAdapterSetup.h"

namespace halvo {
namespace {

namespace fs = std::filesystem;
using testing::NetworkNamespace;

int openDescriptors() {
    int count = 0;
    // Counts the entries of /proc/self/fd; both counts are taken the same way, so they can be
    // compared.
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++count;
    }
    return count;
}

TEST(ShippedTunnelSetupTest, AFailedFirstApplyLeavesNoDeviceAndNoDescriptor) {
    if (auto why = testing::networkNamespacesUnavailable()) GTEST_SKIP() << *why;
    char pattern[] = "/tmp/halvo-shipped-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path folder = pattern;
    ::setenv("STATE_DIRECTORY", (folder / "state").c_str(), 1);
    auto ns = NetworkNamespace::create("shp");
    ASSERT_TRUE(ns);
    {
        NetworkNamespace::Inside inside(*ns);
        ASSERT_TRUE(inside.entered());
        auto setup = tunnelAdapterSetup();
        const int before = openDescriptors();
        // Settings the applier refuses as a whole: an address that is none.
        PacketTunnelNetworkSettings settings;
        settings.tunnelRemoteAddress = "192.0.2.7";
        // 300 is out of range for an IPv4 octet, so the applier has to refuse these settings.
        settings.ipv4Settings = IPv4Settings{{"10.8.0.300"}, {"255.255.255.0"}, {}, {}};
        std::optional<std::optional<PlatformError>> answer;
        setup.applySettings(settings, [&](std::optional<PlatformError> error) { answer = std::move(error); });
        ASSERT_TRUE(answer.has_value());
        EXPECT_TRUE(answer->has_value()) << "the settings were applied";
        // if_nametoindex returns 0 when no interface of that name exists.
        EXPECT_EQ(::if_nametoindex("utun0"), 0u) << "the device made for the request is still there";
        EXPECT_EQ(openDescriptors(), before);
    }
    ::unsetenv("STATE_DIRECTORY");
    fs::remove_all(folder);
}

}  // namespace
}  // namespace halvo
