// `cmake --install` of the build tree into a temporary prefix (one with a
// space in it): the application with its bundle and the tunnel's service
// files, a launcher entry the desktop accepts that starts the installed
// program, and the icon in the hicolor theme at several sizes and scalable.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Platform/AppKit/Png.h"
#include "Platform/ServiceManagement/DesktopEntry.h"

namespace halvo {
namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

bool executable(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Runs a shell command line made of quoted paths; its exit status.
int run(const std::string& command) { return std::system(command.c_str()); }

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

class InstallLayoutTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(fs::path(HALVO_BUILD_DIR) / "App" / "HalvoVPNMac"))
            GTEST_SKIP() << "the application is not built (target HalvoVPNBundle)";
        char dir[] = "/tmp/halvo-install-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        root_ = dir;
        prefix_ = root_ / "Halvo Prefix";
    }
    void TearDown() override {
        std::error_code error;
        if (!root_.empty()) fs::remove_all(root_, error);
    }

    fs::path root_;
    fs::path prefix_;
};

TEST_F(InstallLayoutTest, InstallsTheApplicationItsLauncherAndIcons) {
    const fs::path log = root_ / "install.log";
    ASSERT_EQ(run(quoted(CMAKE_COMMAND) + " --install " + quoted(HALVO_BUILD_DIR) + " --prefix " + quoted(prefix_) +
                  " > " + quoted(log) + " 2>&1"),
              0)
        << readFile(log);

    const std::string id = HALVO_APP_BUNDLE_IDENTIFIER;
    const fs::path bundle = prefix_ / HALVO_INSTALL_BUNDLE_DIR;
    const fs::path extension = bundle / "Contents/Library/SystemExtensions" / (id + ".Tunnel.systemextension");
    for (const fs::path& program : {bundle / "HalvoVPNMac", bundle / "halvo-nettop", extension / "HalvoVpnSystemTunnel",
                                    extension / "Service/halvo-tunnel-install"})
        EXPECT_TRUE(executable(program)) << program;
    for (const char* file : {"Info.json", "Entitlements.json", "Resources/main.jsbundle", "Resources/ConnectionAtlas.html",
                             "Resources/AtlasCountries.json", "Resources/AtlasIPv4.dat", "Resources/AtlasIPv6.dat",
                             "Resources/TrayTemplate.png", "Resources/TrayTemplate@2x.png", "Resources/HalvoVPN.icns",
                             "Resources/DataNotices.txt"})
        EXPECT_TRUE(fs::is_regular_file(bundle / file)) << file;
    for (const char* file : {"Info.json", "Service/halvovpn-tunnel.socket", "Service/halvovpn-tunnel.service",
                             "Service/com.halvovpn.tunnel.policy"})
        EXPECT_TRUE(fs::is_regular_file(extension / file)) << file;

    // The launcher: accepted by the desktop's checker, starting the
    // installed program although the prefix has a space.
    const fs::path launcher = prefix_ / "share/applications" / (id + ".desktop");
    ASSERT_TRUE(fs::is_regular_file(launcher));
    if (::access("/usr/bin/desktop-file-validate", X_OK) == 0) {
        const fs::path out = root_ / "validate.txt";
        EXPECT_EQ(run("/usr/bin/desktop-file-validate " + quoted(launcher) + " > " + quoted(out) + " 2>&1"), 0)
            << readFile(launcher) << readFile(out);
    } else {
        ADD_FAILURE() << "desktop-file-validate is missing (Debian package desktop-file-utils; scripts/setup.sh)";
    }
    const auto keys = parseDesktopEntry(readFile(launcher));
    ASSERT_TRUE(keys);
    EXPECT_EQ(keys->at("Type"), "Application");
    EXPECT_EQ(keys->at("Name"), "HalvoVPN");
    EXPECT_EQ(keys->at("Icon"), id);
    EXPECT_EQ(parseExecCommandLine(keys->at("Exec")), std::vector<std::string>{(bundle / "HalvoVPNMac").string()});

    // The icon theme: each size drawn at its size, and a scalable one.
    for (int side : {16, 24, 32, 48, 64, 128, 256, 512}) {
        const std::string size = std::to_string(side) + "x" + std::to_string(side);
        const auto png = readPng(prefix_ / "share/icons/hicolor" / size / "apps" / (id + ".png"));
        ASSERT_TRUE(png) << size;
        EXPECT_EQ(png->width(), side);
        EXPECT_EQ(png->height(), side);
    }
    const std::string svg = readFile(prefix_ / "share/icons/hicolor/scalable/apps" / (id + ".svg"));
    EXPECT_NE(svg.find("<svg"), std::string::npos);

    // A command for terminals, and the installed program runs from there.
    EXPECT_TRUE(fs::equivalent(prefix_ / "bin/halvovpn", bundle / "HalvoVPNMac"));
    EXPECT_EQ(run(quoted(prefix_ / "bin/halvovpn") + " --help > /dev/null 2>&1"), 0);

    // Everything written is in the manifest an uninstall removes.
    const std::string manifest = "\n" + readFile(fs::path(HALVO_BUILD_DIR) / "install_manifest.txt") + "\n";
    for (const fs::path& file : {launcher, prefix_ / "bin/halvovpn", bundle / "HalvoVPNMac"})
        EXPECT_NE(manifest.find("\n" + file.string() + "\n"), std::string::npos) << file;
}

}  // namespace
}  // namespace halvo
