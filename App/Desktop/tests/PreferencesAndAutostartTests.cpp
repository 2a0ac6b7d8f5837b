/*
 * Tests two separate pieces of desktop state: the preferences record kept under one UserDefaults
 * key, and the autostart entry managed through AppService. For preferences, sanitized() is the
 * gate that drops or defaults bad fields when saving, while read() returns the stored JSON as it
 * stands, and the boolean accessors count only real booleans. For autostart, each case starts from
 * a fresh temporary directory holding an optional .desktop entry, runs DesktopAutostart::set, then
 * checks the returned status JSON, whether the file exists and what status() reports afterwards.
 */
#include "App/Desktop/DesktopAutostart.h"
#include "App/Desktop/DesktopPreferences.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include <unistd.h>

#include "Platform/Foundation/TextMetrics.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Platform/ServiceManagement/AppService.h"

namespace halvo {
namespace {

// Builds a text of count copies of piece; with the one-cluster pieces below, repeat(piece, 128) is
// exactly 128 user-perceived characters while its byte length differs per spelling.
std::string repeat(std::string_view piece, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += piece;
    return out;
}

// Texts of exactly 128 and 129 user-perceived characters, spelled several ways.
struct LengthCase {
    const char* label;
    std::string piece;
};
// Each piece is one grapheme cluster but one or more code points: the flag is two regional
// indicators, the family is three people joined by zero-width joiners, and the thumbs-up is a base
// plus a skin-tone modifier. A limit that counted bytes or code points would misjudge every case
// but ASCII.
const LengthCase kPieces[] = {
    {"ASCII", "a"},
    {"letter with a combining mark", "e\u0301"},
    {"flag emoji", "\U0001F1F3\U0001F1F4"},
    {"family emoji", "\U0001F468\u200D\U0001F469\u200D\U0001F467"},
    {"skin-tone emoji", "\U0001F44D\U0001F3FD"},
};

// An in-memory UserDefaults with nothing stored: read() fills in closeToTray true, an empty
// favorites list and startMinimized false, with keys in the sorted order nlohmann::json dumps them
// in. closeQuits() is false because closeToTray defaults to true.
TEST(DesktopPreferencesTest, DefaultsWhenNothingIsStored) {
    UserDefaults defaults(std::nullopt);
    DesktopPreferences preferences(defaults);
    EXPECT_EQ(preferences.read().dump(), R"({"closeToTray":true,"favorites":[],"startMinimized":false})");
    EXPECT_FALSE(preferences.startsMinimized());
    EXPECT_FALSE(preferences.closeQuits());
}

// 128 clusters is the longest lastServerId that is kept; one more piece makes 129 and the key is
// dropped entirely rather than cut short. The ASSERT first confirms the input really is 128
// clusters, so the test does not depend on its own counting being right.
TEST(DesktopPreferencesTest, TheLastServerLimitCountsCharactersNotBytes) {
    for (const auto& c : kPieces) {
        const std::string fits = repeat(c.piece, 128);
        ASSERT_EQ(graphemeClusterCount(fits), 128u) << c.label;
        EXPECT_EQ(DesktopPreferences::sanitized({{"lastServerId", fits}})["lastServerId"], fits) << c.label;
        EXPECT_FALSE(DesktopPreferences::sanitized({{"lastServerId", fits + c.piece}}).contains("lastServerId"))
            << c.label;
    }
}

TEST(DesktopPreferencesTest, FavoritesDropLongTextsThenKeepTheFirst200) {
    // 250 strings, 30 of them 129 characters long, spread through the list.
    nlohmann::json favorites = nlohmann::json::array();
    std::vector<std::string> expected;
    for (int i = 0; i < 250; ++i) {
        const auto& piece = kPieces[i % std::size(kPieces)].piece;
        // Every eighth index from 3 up to 235 is too long, which gives 30 entries (3, 11, …, 235)
        // and leaves 220 good ones. Long entries are removed first and only then is the list cut
        // to 200. The expected list is therefore the first 200 of the 220 survivors, not the
        // survivors among the first 200 of the 250.
        if (i % 8 == 3 && i < 240) {
            favorites.push_back(repeat(piece, 129));
        } else {
            // 127 pieces plus one digit is 128 clusters, right at the limit. Pieces repeat every 5
            // indices and digits every 10, so entries repeat every 10 indices, and those
            // duplicates are kept.
            std::string text = repeat(piece, 127) + std::to_string(i % 10);
            favorites.push_back(text);
            expected.push_back(text);
        }
    }
    ASSERT_EQ(expected.size(), 220u);
    expected.resize(200);
    const auto record = DesktopPreferences::sanitized({{"favorites", favorites}});
    EXPECT_EQ(record["favorites"], nlohmann::json(expected));
}

// One element of the wrong type makes the whole favorites list fall back to empty rather than
// being filtered. Booleans given as "false" or 0 fall back to their defaults. An empty
// lastServerId is kept while a number is dropped. Unknown keys, and lastServerID spelled with a
// capital D, are discarded.
TEST(DesktopPreferencesTest, ValuesOfTheWrongTypeFallBack) {
    struct Case {
        const char* arguments;
        const char* stored;
    };
    const Case cases[] = {
        {"{}", R"({"closeToTray":true,"favorites":[],"startMinimized":false})"},
        {R"({"closeToTray":"false","startMinimized":"true"})",
         R"({"closeToTray":true,"favorites":[],"startMinimized":false})"},
        {R"({"closeToTray":0,"startMinimized":1})", R"({"closeToTray":true,"favorites":[],"startMinimized":false})"},
        {R"({"closeToTray":false,"startMinimized":true})",
         R"({"closeToTray":false,"favorites":[],"startMinimized":true})"},
        {R"({"favorites":["a",1,"b"]})", R"({"closeToTray":true,"favorites":[],"startMinimized":false})"},
        {R"({"favorites":["a",null]})", R"({"closeToTray":true,"favorites":[],"startMinimized":false})"},
        {R"({"favorites":"a"})", R"({"closeToTray":true,"favorites":[],"startMinimized":false})"},
        {R"({"favorites":{"a":"b"}})", R"({"closeToTray":true,"favorites":[],"startMinimized":false})"},
        {R"({"favorites":["b","a","b"]})", R"({"closeToTray":true,"favorites":["b","a","b"],"startMinimized":false})"},
        {R"({"lastServerId":42})", R"({"closeToTray":true,"favorites":[],"startMinimized":false})"},
        {R"({"lastServerId":""})", R"({"closeToTray":true,"favorites":[],"lastServerId":"","startMinimized":false})"},
        {R"({"theme":"dark","favorites":[],"lastServerID":"x"})",
         R"({"closeToTray":true,"favorites":[],"startMinimized":false})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DesktopPreferences::sanitized(nlohmann::json::parse(c.arguments)).dump(), c.stored) << c.arguments;
}

// Defaults kept in memory only: saving reports that no file was written.
TEST(DesktopPreferencesTest, SavingReplacesTheWholeRecord) {
    UserDefaults defaults(std::nullopt);
    DesktopPreferences preferences(defaults);
    (void)(preferences.save({{"lastServerId", "de-1"}, {"startMinimized", true}, {"closeToTray", false}}));
    EXPECT_TRUE(preferences.startsMinimized());
    EXPECT_TRUE(preferences.closeQuits());
    EXPECT_EQ(preferences.read()["lastServerId"], "de-1");
    (void)(preferences.save({{"lastServerId", repeat("x", 129)}}));
    EXPECT_EQ(preferences.read().dump(), R"({"closeToTray":true,"favorites":[],"startMinimized":false})");
}

// Values written straight to UserDefaults bypass sanitized(). read() returns them with no defaults
// added, and the accessors treat the string "yes" and the number 0 as not set, so both answer
// false.
TEST(DesktopPreferencesTest, ReadingNeitherChecksNorRepairs) {
    UserDefaults defaults(std::nullopt);
    (void)(defaults.set(DesktopPreferences::kKey, {{"startMinimized", "yes"}, {"closeToTray", 0}}));
    DesktopPreferences preferences(defaults);
    EXPECT_EQ(preferences.read().dump(), R"({"closeToTray":0,"startMinimized":"yes"})");
    EXPECT_FALSE(preferences.startsMinimized());
    EXPECT_FALSE(preferences.closeQuits());
}

class DesktopAutostartTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Each test gets its own directory under the system temp dir, named by process id and test
        // name so concurrent runs do not share files. It is wiped before and after the test.
        // /bin/sh serves as an executable that exists on the system.
        dir_ = std::filesystem::temp_directory_path() /
               ("halvo-desktop-autostart-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
        config_.autostartDirectory = dir_ / "autostart";
        config_.command = {"/bin/sh"};
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    void writeEntry(const std::string& text) {
        std::filesystem::create_directories(*config_.autostartDirectory);
        std::ofstream(entry()) << text;
    }
    std::filesystem::path entry() const { return *config_.autostartDirectory / "HalvoVPN.desktop"; }

    std::filesystem::path dir_;
    LoginItemConfiguration config_;
};

TEST_F(DesktopAutostartTest, StatesAndSwitching) {
    const std::string on = "[Desktop Entry]\nType=Application\nExec=/bin/sh\n";
    const std::string off = "[Desktop Entry]\nType=Application\nExec=/bin/sh\nHidden=true\n";
    const std::string offInGnome = "[Desktop Entry]\nExec=/bin/sh\nX-GNOME-Autostart-enabled=false\n";
    const std::string stale = "[Desktop Entry]\nType=Application\nExec=/opt/old/HalvoVPNMac\n";
    struct Case {
        const char* label;
        std::optional<std::string> entry;  // nullopt: none
        bool wanted;
        const char* answer;
        bool entryAfter;
    };
    // Every case ends with requiresApproval false, because set() settles a switched-off entry one
    // way or the other. An entry switched off by Hidden=true or by the GNOME key is present but
    // off. Every off case ends with the file removed, not just hidden.
    const Case cases[] = {
        {"not registered, on", std::nullopt, true, R"({"enabled":true,"requiresApproval":false,"supported":true})",
         true},
        {"not registered, off", std::nullopt, false, R"({"enabled":false,"requiresApproval":false,"supported":true})",
         false},
        {"enabled, on", on, true, R"({"enabled":true,"requiresApproval":false,"supported":true})", true},
        {"enabled, off", on, false, R"({"enabled":false,"requiresApproval":false,"supported":true})", false},
        // Asking for it is the user's approval: the entry is switched on again.
        {"requires approval, on", off, true, R"({"enabled":true,"requiresApproval":false,"supported":true})", true},
        {"switched off in GNOME, on", offInGnome, true, R"({"enabled":true,"requiresApproval":false,"supported":true})",
         true},
        // An entry for another executable is not ours: rewritten, or removed.
        {"stale, on", stale, true, R"({"enabled":true,"requiresApproval":false,"supported":true})", true},
        {"stale, off", stale, false, R"({"enabled":false,"requiresApproval":false,"supported":true})", false},
        {"requires approval, off", off, false, R"({"enabled":false,"requiresApproval":false,"supported":true})",
         false},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(dir_);
        if (c.entry) writeEntry(*c.entry);
        AppService service(config_);
        DesktopAutostart autostart(service);
        // stateBefore limits the byte-for-byte check below to cases where set() had to switch the
        // entry on. When the entry was already enabled, its text is not compared.
        const bool stateBefore = service.status() == AppServiceStatus::enabled;
        auto answer = autostart.set(c.wanted);
        ASSERT_TRUE(answer) << c.label << ": " << answer.error().description;
        EXPECT_EQ(answer->dump(), c.answer) << c.label;
        EXPECT_EQ(std::filesystem::exists(entry()), c.entryAfter) << c.label;
        EXPECT_EQ(autostart.status().dump(), c.answer) << c.label;
        // What is switched on is exactly our entry for this executable.
        if (c.wanted && !stateBefore) {
            std::ifstream in(entry());
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), *service.entryText()) << c.label;
        }
    }
}

TEST_F(DesktopAutostartTest, NotFoundAndRefusals) {
    auto missing = config_;
    // The command points at a path that does not exist. Status still reports supported and off,
    // and switching off succeeds because nothing changes. Switching on is refused with an error in
    // the service-management domain.
    missing.command = {(dir_ / "gone").string()};
    AppService service(missing);
    DesktopAutostart autostart(service);
    EXPECT_EQ(autostart.status().dump(), R"({"enabled":false,"requiresApproval":false,"supported":true})");
    EXPECT_TRUE(autostart.set(false));  // no change needed, no failure
    auto refused = autostart.set(true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().domain, kServiceManagementErrorDomain);

    // Nothing on PATH can open the settings: that is an error, not a success.
    const char* path = std::getenv("PATH");
    const std::string savedPath = path ? path : "";
    ::setenv("PATH", "", 1);
    auto opened = autostart.openSettings();
    path ? ::setenv("PATH", savedPath.c_str(), 1) : ::unsetenv("PATH");
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->code, kServiceManagementNoOpener);
}

}  // namespace
}  // namespace halvo
