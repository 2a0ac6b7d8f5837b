// `cmake --install` of the build tree into a temporary prefix (one with a
// space in it): the application with its bundle and the tunnel's service
// files, a launcher entry the desktop accepts that starts the installed
// program, and the icon in the hicolor theme at several sizes and scalable.
// Staged installs (DESTDIR) into /usr/local and /usr: the installer where the
// application looks for it and the polkit action naming it, in polkit's own
// folder, or neither with words that say why.

#include <fcntl.h>
#include <sys/file.h>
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

// `cmake --install` rewrites the build tree's install_manifest.txt: one
// install at a time among this program's tests, which ctest runs side by side.
class InstallLock {
public:
    InstallLock() : fd_(::open((fs::path(HALVO_BUILD_DIR) / ".install-tests.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
        if (fd_ >= 0) (void)::flock(fd_, LOCK_EX);
    }
    ~InstallLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    InstallLock(const InstallLock&) = delete;
    InstallLock& operator=(const InstallLock&) = delete;

private:
    int fd_;
};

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
    InstallLock lock;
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

TEST_F(InstallLayoutTest, StagedSystemInstallsAgreeOnTheTunnelServiceInstaller) {
    const std::string configured = HALVO_CONFIGURED_PREFIX;
    const std::string helper = HALVO_TUNNEL_HELPER_PATH;
    const std::string id = HALVO_APP_BUNDLE_IDENTIFIER;
    const fs::path actionDir = HALVO_POLKIT_ACTION_DIR;
    ASSERT_EQ(helper.rfind(configured + "/", 0), 0u) << "the installer lives under the configured prefix";
    ASSERT_TRUE(actionDir.is_absolute());

    struct Case {
        std::string prefix;
        bool service;      // the installer and the action go in
        const char* said;  // what the install says when they do not
    };
    const Case cases[] = {
        {configured, configured == "/usr" || configured == "/usr/local", nullptr},
        // The other system prefix: this build's programs look for the
        // installer under the configured one, so none is put where nothing
        // would run it.
        {configured == "/usr" ? "/usr/local" : "/usr", false, "configured for the prefix"},
        // One person's own prefix can never carry a root service.
        {"/home/halvo-person/.local", false, "needs a system install"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.prefix);
        const fs::path stage = root_ / ("stage" + std::to_string(&c - cases));
        const fs::path log = root_ / "staged.log";
        {
            InstallLock lock;
            ASSERT_EQ(run("DESTDIR=" + quoted(stage) + " " + quoted(CMAKE_COMMAND) + " --install " +
                          quoted(HALVO_BUILD_DIR) + " --prefix " + quoted(fs::path(c.prefix)) + " > " + quoted(log) + " 2>&1"),
                      0)
                << readFile(log);
        }
        const std::string said = readFile(log);
        const fs::path staged = stage / fs::path(c.prefix).relative_path();
        const fs::path bundle = staged / HALVO_INSTALL_BUNDLE_DIR;
        const fs::path extension = bundle / "Contents/Library/SystemExtensions" / (id + ".Tunnel.systemextension");
        // The application goes in either way, all of it inside the stage.
        EXPECT_TRUE(executable(bundle / "HalvoVPNMac"));
        EXPECT_TRUE(executable(extension / "Service/halvo-tunnel-install"));

        const fs::path stagedHelper = stage / fs::path(helper).relative_path();
        const fs::path stagedAction = stage / actionDir.relative_path() / "com.halvovpn.tunnel.policy";
        if (!c.service) {
            EXPECT_FALSE(fs::exists(stagedHelper));
            EXPECT_FALSE(fs::exists(stage / fs::path(c.prefix).relative_path() / "libexec/halvovpn"));
            EXPECT_FALSE(fs::exists(stagedAction));
            EXPECT_NE(said.find("without its tunnel service"), std::string::npos) << said;
            EXPECT_NE(said.find(c.said), std::string::npos) << said;
            continue;
        }
        EXPECT_EQ(said.find("without its tunnel service"), std::string::npos) << said;
        // The installer where the application runs it from, the same program
        // the bundle ships.
        ASSERT_TRUE(executable(stagedHelper)) << stagedHelper;
        EXPECT_EQ(readFile(stagedHelper), readFile(extension / "Service/halvo-tunnel-install"));
        // The action in polkit's folder, whatever the prefix, naming exactly
        // that path; the bundle's copy is the same action.
        ASSERT_TRUE(fs::is_regular_file(stagedAction)) << stagedAction;
        const std::string action = readFile(stagedAction);
        EXPECT_NE(action.find("<annotate key=\"org.freedesktop.policykit.exec.path\">" + helper + "</annotate>"),
                  std::string::npos)
            << action;
        EXPECT_EQ(action, readFile(extension / "Service/com.halvovpn.tunnel.policy"));
        // The application asks pkexec for that same path.
        EXPECT_NE(readFile(bundle / "HalvoVPNMac").find(helper), std::string::npos);
    }
}

}  // namespace
}  // namespace halvo
