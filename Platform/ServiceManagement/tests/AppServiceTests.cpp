/*
 * Tests AppService against a temporary directory per test. Each directory holds an executable
 * shell script as the program and a config/autostart path as the entry folder, and TearDown
 * removes it again. Entries are written by hand or by registerService(), then read back through
 * status(), entry() and the DesktopEntry parsers. The opener tests replace PATH and
 * XDG_CURRENT_DESKTOP for each call, and learn which program ran from a log file the launched
 * script writes. The last test swaps the process-wide instance and restores the default
 * configuration afterwards.
 */
#include "Platform/ServiceManagement/AppService.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include "Platform/ServiceManagement/AutostartSettingsOpener.h"
#include "Platform/ServiceManagement/DesktopEntry.h"

namespace halvo {
namespace {

class AppServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The pid and the test name keep separate runs and separate tests out of each other's
        // folders. remove_all clears anything left by an earlier run.
        dir_ = std::filesystem::temp_directory_path() /
               ("halvo-autostart-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_ / "Halvo VPN.app");
        // The program sits in a folder whose name holds a space, so every test that uses config_
        // exercises Exec quoting.
        program_ = dir_ / "Halvo VPN.app" / "HalvoVPNMac";
        writeFile(program_, "#!/bin/sh\n", 0755);
        config_.autostartDirectory = dir_ / "config" / "autostart";
        // "$HOME" is an argument that the Exec quoting must escape rather than leave for
        // expansion.
        config_.command = {program_.string(), "--minimized", "$HOME"};
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Parent folders are created first, and chmod afterwards sets the exact mode whatever the
    // umask is.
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
        // Keeps only the permission bits, so the result compares directly with values like 0600.
        return st.st_mode & 07777;
    }
    // Joins the default fileName by hand rather than going through entryPath().
    std::filesystem::path entry() const { return *config_.autostartDirectory / "HalvoVPN.desktop"; }

    std::filesystem::path dir_;
    std::filesystem::path program_;
    LoginItemConfiguration config_;
};

TEST_F(AppServiceTest, StatesFromTheEntryOnDisk) {
    // The Exec line exactly as registerService() writes it for config_.command.
    const std::string exec = "Exec=" + escapeDesktopEntryValue(*formatExecCommandLine(config_.command)) + "\n";
    const auto link = dir_ / "link-to-program";
    // A symlink to the program checks that startsCommand matches by file identity, not only by
    // string.
    std::filesystem::create_symlink(program_, link);
    auto viaLink = config_.command;
    viaLink[0] = link.string();
    const std::string execViaLink = "Exec=" + escapeDesktopEntryValue(*formatExecCommandLine(viaLink)) + "\n";
    // label names the case in failure messages. entry is the whole file text, or no file at all.
    // status and kind are what status() and entry() must report.
    struct Case {
        const char* label;
        std::optional<std::string> entry;  // nullopt: no file
        AppServiceStatus status;
        LoginItemEntry kind;
    } cases[] = {
        {"no entry", std::nullopt, AppServiceStatus::notRegistered, LoginItemEntry::missing},
        {"plain entry", "[Desktop Entry]\nType=Application\n" + exec, AppServiceStatus::enabled, LoginItemEntry::on},
        {"the program through a link", "[Desktop Entry]\n" + execViaLink, AppServiceStatus::enabled, LoginItemEntry::on},
        {"explicitly on", "[Desktop Entry]\nHidden=false\nX-GNOME-Autostart-enabled=true\n" + exec,
         AppServiceStatus::enabled, LoginItemEntry::on},
        {"hidden by the user", "[Desktop Entry]\n" + exec + "Hidden=true\n", AppServiceStatus::requiresApproval,
         LoginItemEntry::off},
        {"switched off in GNOME", "[Desktop Entry]\n" + exec + "X-GNOME-Autostart-enabled=false\n",
         AppServiceStatus::requiresApproval, LoginItemEntry::off},
        {"switched off as 0", "[Desktop Entry]\n" + exec + "X-GNOME-Autostart-enabled=0\n",
         AppServiceStatus::requiresApproval, LoginItemEntry::off},
        {"flag in another group", "[Desktop Entry]\n" + exec + "[Other]\nHidden=true\n", AppServiceStatus::enabled,
         LoginItemEntry::on},
        // Stale: another executable's entry, or one that starts ours otherwise.
        {"another location", "[Desktop Entry]\nExec=/opt/old/HalvoVPNMac --minimized $HOME\n",
         AppServiceStatus::notRegistered, LoginItemEntry::stale},
        {"other arguments", "[Desktop Entry]\nExec=\"" + program_.string() + "\"\n", AppServiceStatus::notRegistered,
         LoginItemEntry::stale},
        {"switched off and stale", "[Desktop Entry]\nExec=/opt/old/x\nHidden=true\n", AppServiceStatus::notRegistered,
         LoginItemEntry::stale},
        {"no Exec", "[Desktop Entry]\nType=Application\n", AppServiceStatus::notRegistered, LoginItemEntry::stale},
        {"not a desktop entry", "garbage\n", AppServiceStatus::notRegistered, LoginItemEntry::stale},
    };
    // Each case starts from a removed entry. A fresh AppService is built for each check, since the
    // state is read from disk on every call.
    for (const auto& c : cases) {
        std::filesystem::remove(entry());
        if (c.entry) writeFile(entry(), *c.entry);
        EXPECT_EQ(AppService(config_).status(), c.status) << c.label;
        EXPECT_EQ(AppService(config_).entry(), c.kind) << c.label;
    }
}

// Each setup below must make status() return notFound.
TEST_F(AppServiceTest, NotFoundWithoutFolderOrProgram) {
    auto noFolder = config_;
    noFolder.autostartDirectory.reset();
    EXPECT_EQ(AppService(noFolder).status(), AppServiceStatus::notFound);

    auto missing = config_;
    missing.command = {(dir_ / "gone").string()};
    EXPECT_EQ(AppService(missing).status(), AppServiceStatus::notFound);

    auto relative = config_;
    // A bare name fails, because isExecutableFile requires a leading '/'.
    relative.command = {"HalvoVPNMac"};
    EXPECT_EQ(AppService(relative).status(), AppServiceStatus::notFound);

    auto notExecutable = config_;
    writeFile(dir_ / "data", "x", 0644);
    notExecutable.command = {(dir_ / "data").string()};
    EXPECT_EQ(AppService(notExecutable).status(), AppServiceStatus::notFound);

    auto badName = config_;
    // A file name holding '/' makes entryPath() return nullopt.
    badName.fileName = "../escape.desktop";
    EXPECT_EQ(AppService(badName).status(), AppServiceStatus::notFound);

    // registerService() stops at the notFound check, so no file appears where the entry would go.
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
    // The config folder above autostart, also created by registerService(), gets 0700 too.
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
    // Counts every directory entry, so a leftover temporary or backup file would fail this check.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(entry().parent_path()), {}), 1);
}

// The session's own checker takes the entry wherever the application lives,
// and its Exec still starts exactly this program with the login argument.
TEST_F(AppServiceTest, TheEntryPassesDesktopFileValidateForAwkwardProgramPaths) {
    const char* validator = "/usr/bin/desktop-file-validate";
    // Skips rather than fails on systems without the validator.
    if (::access(validator, X_OK) != 0) GTEST_SKIP() << "needs desktop-file-validate (Debian package desktop-file-utils)";
    // Each folder name holds something that needs special handling: Exec quoting, a string escape
    // or '%' doubling (space, quote, dollar, backslash, percent, tab, semicolon), or non-ASCII
    // UTF-8.
    const std::vector<std::string> folders = {"Halvo VPN.app", "plain", "a \"quoted\" name", "dollar $HOME",
                                              "back\\slash", "per%cent", "tab\tand; semicolon", "Ünïcødé"};
    for (const auto& folder : folders) {
        SCOPED_TRACE(folder);
        const auto program = dir_ / folder / "HalvoVPNMac";
        writeFile(program, "#!/bin/sh\n", 0755);
        LoginItemConfiguration config = config_;
        config.command = {program.string(), kLoginStartArgument};
        AppService service(config);
        ASSERT_EQ(service.registerService(), std::nullopt);
        const std::string text = readFile(entry());
        EXPECT_NE(text.find("\nVersion=1.0\n"), std::string::npos);
        EXPECT_NE(text.find("\nX-GNOME-Autostart-enabled=true\n"), std::string::npos);
        // Output goes to a file so it can be printed on failure. Single quotes are enough here
        // because the entry path itself contains no quote.
        const std::string command = std::string(validator) + " '" + entry().string() + "' > '" +
                                    (dir_ / "validate.txt").string() + "' 2>&1";
        EXPECT_EQ(std::system(command.c_str()), 0) << text << readFile(dir_ / "validate.txt");
        auto keys = parseDesktopEntry(text);
        ASSERT_TRUE(keys);
        // Round trip: the written Exec parses back to exactly the configured argv.
        EXPECT_EQ(parseExecCommandLine(keys->at("Exec")), config.command);
        EXPECT_EQ(service.status(), AppServiceStatus::enabled);
    }
}

// Stale entries, switched-off entries, and one that is both must all end as exactly the text
// entryText() produces, with mode 0600.
TEST_F(AppServiceTest, RegisterRewritesStaleAndSwitchedOffEntriesForThisExecutable) {
    const std::string entries[] = {
        "[Desktop Entry]\nExec=/old/HalvoVPNMac\n",
        "[Desktop Entry]\nExec=" + escapeDesktopEntryValue(*formatExecCommandLine(config_.command)) +
            "\nX-GNOME-Autostart-enabled=false\n",
        "[Desktop Entry]\nExec=" + escapeDesktopEntryValue(*formatExecCommandLine(config_.command)) + "\nHidden=true\n",
        "[Desktop Entry]\nExec=/old/HalvoVPNMac\nHidden=true\n",
    };
    for (const auto& before : entries) {
        writeFile(entry(), before);
        AppService service(config_);
        ASSERT_EQ(service.registerService(), std::nullopt) << before;
        EXPECT_EQ(service.status(), AppServiceStatus::enabled) << before;
        EXPECT_EQ(readFile(entry()), *service.entryText()) << before;
        EXPECT_EQ(modeOf(entry()), 0600u);
    }
}

TEST_F(AppServiceTest, AnEntryThatCannotBeReadIsKeptAsideBeforeItIsReplaced) {
    // Larger than any entry we read: its bytes are kept, not overwritten.
    const std::string big(100 * 1024, '#');
    writeFile(entry(), big);
    AppService service(config_);
    // 100 KiB exceeds kMaxEntryBytes, so the read fails and the entry counts as unreadable, which
    // status() reports as notRegistered.
    EXPECT_EQ(service.entry(), LoginItemEntry::unreadable);
    EXPECT_EQ(service.status(), AppServiceStatus::notRegistered);
    ASSERT_EQ(service.registerService(), std::nullopt);
    EXPECT_EQ(service.status(), AppServiceStatus::enabled);
    std::vector<std::filesystem::path> kept;
    // Every file other than the entry must be the single damaged copy.
    for (const auto& file : std::filesystem::directory_iterator(entry().parent_path()))
        if (file.path() != entry()) kept.push_back(file.path());
    ASSERT_EQ(kept.size(), 1u);
    // rfind at position 0 tests a prefix: the name must start with the entry's name followed by
    // ".damaged-".
    EXPECT_EQ(kept[0].filename().string().rfind("HalvoVPN.desktop.damaged-", 0), 0u) << kept[0];
    EXPECT_EQ(readFile(kept[0]), big);
}

// unregisterService() removes even an entry without Exec, and succeeds when nothing is there.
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
    // createDirectories fails because config is a regular file, which gives
    // kServiceManagementWriteFailed.
    auto error = blocked.registerService();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, kServiceManagementWriteFailed);

    std::filesystem::remove(dir_ / "config");
    // '=' in the program path makes formatExecCommandLine fail. registerService() therefore
    // reports an invalid command before it creates the folder or writes anything.
    const auto oddProgram = dir_ / "bin=1";
    writeFile(oddProgram, "#!/bin/sh\n", 0755);
    auto odd = config_;
    odd.command = {oddProgram.string()};
    error = AppService(odd).registerService();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, kServiceManagementInvalidCommand);
    EXPECT_FALSE(std::filesystem::exists(entry()));
}

// Runs the opener with PATH and XDG_CURRENT_DESKTOP set for the call.
class OpenerEnvironment {
public:
    // Saves both variables, or their absence, before overwriting them. A null desktop unsets
    // XDG_CURRENT_DESKTOP.
    OpenerEnvironment(const std::string& path, const char* desktop) {
        for (const char* name : {"PATH", "XDG_CURRENT_DESKTOP"}) {
            const char* value = std::getenv(name);
            saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
        }
        ::setenv("PATH", path.c_str(), 1);
        desktop ? ::setenv("XDG_CURRENT_DESKTOP", desktop, 1) : ::unsetenv("XDG_CURRENT_DESKTOP");
    }
    // Restores each saved value, or unsets it, so later tests see the original environment.
    ~OpenerEnvironment() {
        for (const auto& [name, value] : saved_) value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
    }

private:
    std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST_F(AppServiceTest, OpeningSettingsRunsTheDesktopsSettingsOrTheFolderOrFails) {
    // Stand-ins for the desktop's programs write down how they were run.
    const auto bin = dir_ / "bin";
    const auto log = dir_ / "opened.txt";
    // Each script prints its own $0 and arguments one per line into a temporary file, then renames
    // that file over the log, so the test never reads a half-written log.
    for (const char* name : {"xdg-open", "gnome-session-properties", "systemsettings"})
        writeFile(bin / name, "#!/bin/sh\nfor a in \"$0\" \"$@\"; do printf '%s\\n' \"$a\"; done > '" + log.string() + ".tmp'\n"
                  "/bin/mv '" + log.string() + ".tmp' '" + log.string() + "'\n", 0755);
    // The autostart folder's name holds what a shell would expand.
    config_.autostartDirectory = dir_ / "con fig $HOME" / "autostart";
    AppService service(config_);

    // desktop is the XDG_CURRENT_DESKTOP value, or null for unset. expected is the argv that the
    // launched script logs.
    struct Case {
        const char* desktop;
        std::vector<std::string> expected;  // argv
    } cases[] = {
        {nullptr, {(bin / "xdg-open").string(), config_.autostartDirectory->string()}},
        {"ubuntu:GNOME", {(bin / "gnome-session-properties").string()}},
        {"KDE", {(bin / "systemsettings").string(), "kcm_autostart"}},
        {"XFCE", {(bin / "xdg-open").string(), config_.autostartDirectory->string()}},  // its program is missing
    };
    for (const auto& c : cases) {
        std::filesystem::remove(log);
        // findProgramOnPath skips "relative/bin" and the empty entry, so the scripts are found
        // only in the absolute bin folder.
        OpenerEnvironment environment("relative/bin::" + bin.string(), c.desktop);
        ASSERT_EQ(service.openSystemSettingsLoginItems(), std::nullopt) << (c.desktop ? c.desktop : "none");
        // The opener is a child that nobody waits for, so the log is polled for up to ten seconds.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!std::filesystem::exists(log) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::vector<std::string> argv;
        std::istringstream lines(readFile(log));
        for (std::string line; std::getline(lines, line);) argv.push_back(line);
        EXPECT_EQ(argv, c.expected) << (c.desktop ? c.desktop : "none");
    }
    // The xdg-open cases created the autostart folder, with mode 0700, before opening it.
    EXPECT_TRUE(std::filesystem::is_directory(*config_.autostartDirectory));
    EXPECT_EQ(modeOf(*config_.autostartDirectory), 0700u);

    // No opener anywhere: an error, never a silent success.
    for (const char* path : {"", "/nonexistent-halvo", "relative/bin"}) {
        // An empty, missing or purely relative PATH finds neither the GNOME programs nor xdg-open.
        // The generic no-opener error comes back.
        OpenerEnvironment environment(path, "GNOME");
        auto error = service.openSystemSettingsLoginItems();
        ASSERT_TRUE(error) << path;
        EXPECT_EQ(error->code, kServiceManagementNoOpener) << path;
    }
}

// The first absolute folder holding the program wins. Empty search paths, relative entries, names
// containing '/' and non-executable files give nothing.
TEST(AutostartSettingsOpenerTest, FindsProgramsOnlyInAbsoluteFoldersOfThePath) {
    EXPECT_EQ(findProgramOnPath("sh", "/nonexistent:/bin"), std::optional<std::string>("/bin/sh"));
    EXPECT_EQ(findProgramOnPath("sh", "/bin/"), std::optional<std::string>("/bin/sh"));
    EXPECT_EQ(findProgramOnPath("sh", ""), std::nullopt);
    EXPECT_EQ(findProgramOnPath("sh", ".:bin:"), std::nullopt);
    EXPECT_EQ(findProgramOnPath("bin/sh", "/"), std::nullopt);
    EXPECT_EQ(findProgramOnPath("", "/bin"), std::nullopt);
    EXPECT_EQ(findProgramOnPath("passwd", "/etc"), std::nullopt);  // not executable

    // A missing absolute program fails inside posix_spawn; a relative one is refused before any
    // spawn.
    auto error = startOpener({"/nonexistent-halvo/opener"});
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, kServiceManagementNoOpener);
    EXPECT_TRUE(startOpener({"relative"}));
}

TEST_F(AppServiceTest, DefaultConfigurationFollowsXdgConfigHome) {
    const char* old = std::getenv("XDG_CONFIG_HOME");
    const std::string saved = old ? old : "";
    ::setenv("XDG_CONFIG_HOME", (dir_ / "xdg").c_str(), 1);
    auto config = LoginItemConfiguration::forCurrentProcess();
    old ? ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1) : ::unsetenv("XDG_CONFIG_HOME");

    EXPECT_EQ(config.autostartDirectory, dir_ / "xdg" / "autostart");
    // The expected command is this test binary's own path, read the same way forCurrentProcess()
    // reads it.
    EXPECT_EQ(config.command, (std::vector<std::string>{std::filesystem::read_symlink("/proc/self/exe").string(),
                                                        kLoginStartArgument}));
    // The fresh xdg folder holds no entry and the test binary is executable, so the state is
    // notRegistered rather than notFound.
    EXPECT_EQ(AppService(config).status(), AppServiceStatus::notRegistered);

    AppService::setMainAppForTesting(config_);
    // mainApp() returns the same instance on repeated calls after a swap.
    EXPECT_EQ(&AppService::mainApp(), &AppService::mainApp());
    EXPECT_EQ(AppService::mainApp().configuration().command, config_.command);
    // Puts back an instance with the default configuration for the tests that follow.
    AppService::setMainAppForTesting(std::nullopt);
}

}  // namespace
}  // namespace halvo
