#include "Platform/ServiceManagement/AppService.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

#include "Platform/ServiceManagement/DesktopEntry.h"

namespace halvo {
namespace {

class AppServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("halvo-autostart-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_ / "Halvo VPN.app");
        program_ = dir_ / "Halvo VPN.app" / "HalvoVPNMac";
        writeFile(program_, "#!/bin/sh\n", 0755);
        config_.autostartDirectory = dir_ / "config" / "autostart";
        config_.command = {program_.string(), "--minimized", "$HOME"};
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    static void writeFile(const std::filesystem::path& p, const std::string& text, mode_t mode = 0644) {
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
        ::chmod(p.c_str(), mode);
    }
    static std::string readFile(const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    static mode_t modeOf(const std::filesystem::path& p) {
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
        return st.st_mode & 07777;
    }
    std::filesystem::path entry() const { return *config_.autostartDirectory / "HalvoVPN.desktop"; }

    std::filesystem::path dir_;
    std::filesystem::path program_;
    LoginItemConfiguration config_;
};

TEST_F(AppServiceTest, StatesFromTheEntryOnDisk) {
    struct Case {
        const char* label;
        std::optional<std::string> entry;  // nullopt: no file
        AppServiceStatus status;
    } cases[] = {
        {"no entry", std::nullopt, AppServiceStatus::notRegistered},
        {"plain entry", "[Desktop Entry]\nType=Application\nExec=/x\n", AppServiceStatus::enabled},
        {"explicitly on", "[Desktop Entry]\nHidden=false\nX-GNOME-Autostart-enabled=true\n", AppServiceStatus::enabled},
        {"hidden by the user", "[Desktop Entry]\nExec=/x\nHidden=true\n", AppServiceStatus::requiresApproval},
        {"switched off in GNOME", "[Desktop Entry]\nX-GNOME-Autostart-enabled=false\n",
         AppServiceStatus::requiresApproval},
        {"switched off as 0", "[Desktop Entry]\nX-GNOME-Autostart-enabled=0\n", AppServiceStatus::requiresApproval},
        {"flag in another group", "[Desktop Entry]\nExec=/x\n[Other]\nHidden=true\n", AppServiceStatus::enabled},
        {"not a desktop entry", "garbage\n", AppServiceStatus::notRegistered},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(entry());
        if (c.entry) writeFile(entry(), *c.entry);
        EXPECT_EQ(AppService(config_).status(), c.status) << c.label;
    }
}

TEST_F(AppServiceTest, NotFoundWithoutFolderOrProgram) {
    auto noFolder = config_;
    noFolder.autostartDirectory.reset();
    EXPECT_EQ(AppService(noFolder).status(), AppServiceStatus::notFound);

    auto missing = config_;
    missing.command = {(dir_ / "gone").string()};
    EXPECT_EQ(AppService(missing).status(), AppServiceStatus::notFound);

    auto relative = config_;
    relative.command = {"HalvoVPNMac"};
    EXPECT_EQ(AppService(relative).status(), AppServiceStatus::notFound);

    auto notExecutable = config_;
    writeFile(dir_ / "data", "x", 0644);
    notExecutable.command = {(dir_ / "data").string()};
    EXPECT_EQ(AppService(notExecutable).status(), AppServiceStatus::notFound);

    auto badName = config_;
    badName.fileName = "../escape.desktop";
    EXPECT_EQ(AppService(badName).status(), AppServiceStatus::notFound);

    auto error = AppService(missing).registerService();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, kServiceManagementErrorDomain);
    EXPECT_EQ(error->code, kServiceManagementNotFound);
    EXPECT_FALSE(std::filesystem::exists(entry()));
}

TEST_F(AppServiceTest, RegisterWritesAPrivateEntryThatStartsTheCommand) {
    AppService service(config_);
    ASSERT_EQ(service.registerService(), std::nullopt);
    EXPECT_EQ(service.status(), AppServiceStatus::enabled);
    EXPECT_EQ(modeOf(entry()), 0600u);
    EXPECT_EQ(modeOf(entry().parent_path()), 0700u);
    EXPECT_EQ(modeOf(entry().parent_path().parent_path()), 0700u);

    auto keys = parseDesktopEntry(readFile(entry()));
    ASSERT_TRUE(keys);
    EXPECT_EQ(keys->at("Type"), "Application");
    EXPECT_EQ(keys->at("Name"), "HalvoVPN");
    auto argv = parseExecCommandLine(keys->at("Exec"));
    ASSERT_TRUE(argv);
    EXPECT_EQ(*argv, config_.command);  // the space and the "$" survive quoting

    // Registering again rewrites the same entry; nothing else is left in the folder.
    ASSERT_EQ(service.registerService(), std::nullopt);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(entry().parent_path()), {}), 1);
}

TEST_F(AppServiceTest, RegisterLeavesAnEntryTheUserSwitchedOff) {
    const std::string off = "[Desktop Entry]\nExec=/old\nX-GNOME-Autostart-enabled=false\n";
    writeFile(entry(), off);
    AppService service(config_);
    ASSERT_EQ(service.registerService(), std::nullopt);
    EXPECT_EQ(service.status(), AppServiceStatus::requiresApproval);
    EXPECT_EQ(readFile(entry()), off);
}

TEST_F(AppServiceTest, UnregisterRemovesAnyEntryAndToleratesNone) {
    AppService service(config_);
    ASSERT_EQ(service.unregisterService(), std::nullopt);  // nothing there
    writeFile(entry(), "[Desktop Entry]\nHidden=true\n");
    ASSERT_EQ(service.unregisterService(), std::nullopt);
    EXPECT_EQ(service.status(), AppServiceStatus::notRegistered);
    EXPECT_FALSE(std::filesystem::exists(entry()));
}

TEST_F(AppServiceTest, FailuresAreReported) {
    // The autostart folder's parent is a regular file.
    writeFile(dir_ / "config", "not a folder");
    AppService blocked(config_);
    auto error = blocked.registerService();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, kServiceManagementWriteFailed);

    std::filesystem::remove(dir_ / "config");
    const auto oddProgram = dir_ / "bin=1";
    writeFile(oddProgram, "#!/bin/sh\n", 0755);
    auto odd = config_;
    odd.command = {oddProgram.string()};
    error = AppService(odd).registerService();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, kServiceManagementInvalidCommand);
    EXPECT_FALSE(std::filesystem::exists(entry()));
}

TEST_F(AppServiceTest, OpeningSettingsIsOnlyReported) {
    AppService service(config_);
    int handled = 0;
    service.setSettingsOpenHandler([&] { ++handled; });
    service.openSystemSettingsLoginItems();
    service.openSystemSettingsLoginItems();
    EXPECT_EQ(service.settingsOpenRequests(), 2u);
    EXPECT_EQ(handled, 2);
    EXPECT_EQ(service.status(), AppServiceStatus::notRegistered);
}

TEST_F(AppServiceTest, DefaultConfigurationFollowsXdgConfigHome) {
    const char* old = std::getenv("XDG_CONFIG_HOME");
    const std::string saved = old ? old : "";
    ::setenv("XDG_CONFIG_HOME", (dir_ / "xdg").c_str(), 1);
    auto config = LoginItemConfiguration::forCurrentProcess();
    old ? ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1) : ::unsetenv("XDG_CONFIG_HOME");

    EXPECT_EQ(config.autostartDirectory, dir_ / "xdg" / "autostart");
    ASSERT_EQ(config.command.size(), 1u);
    EXPECT_EQ(config.command[0], std::filesystem::read_symlink("/proc/self/exe").string());
    EXPECT_EQ(AppService(config).status(), AppServiceStatus::notRegistered);

    AppService::setMainAppForTesting(config_);
    EXPECT_EQ(&AppService::mainApp(), &AppService::mainApp());
    EXPECT_EQ(AppService::mainApp().configuration().command, config_.command);
    AppService::setMainAppForTesting(std::nullopt);
}

}  // namespace
}  // namespace halvo
