/*
 * Tests UserDefaults, a JSON object of settings loaded from one file and written back atomically.
 * A missing file reads as empty. An unparsable, non-object, too-deep or linked-folder file also
 * reads as empty and sets loadedCorruptFile, and its bytes stay until the next save copies them
 * aside as defaults.json.damaged-…. Saves create folders 0700 and the file 0600. set keeps a value
 * in memory even when the write fails, while setAndSave changes memory only if the write succeeds.
 * Failures are forced by a file in the folder's place or by a forked child under a low
 * RLIMIT_FSIZE.
 */
#include "Platform/Foundation/UserDefaults.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace halvo {
namespace {

class UserDefaultsTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("halvo-defaults-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        // Neither config nor HalvoVPN exists yet, so the first save must create both; the later
        // mode checks on both folders depend on this.
        file_ = dir_ / "config" / "HalvoVPN" / "defaults.json";
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    void writeRaw(const std::string& text) {
        std::filesystem::create_directories(file_.parent_path());
        // Plants exact bytes behind UserDefaults' back, including contents it would never write
        // itself.
        std::ofstream(file_, std::ios::binary) << text;
    }
    std::string readRaw() const {
        std::ifstream in(file_, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    static mode_t modeOf(const std::filesystem::path& p) {
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
        return st.st_mode & 07777;
    }

    std::filesystem::path dir_;
    std::filesystem::path file_;
};

TEST_F(UserDefaultsTest, MissingFileIsEmptyAndNotCorrupt) {
    UserDefaults defaults(file_);
    EXPECT_FALSE(defaults.loadedCorruptFile());
    EXPECT_EQ(defaults.object("k"), std::nullopt);
    EXPECT_EQ(defaults.dictionaryRepresentation(), nlohmann::json::object());
    // Constructing and reading leave the disk alone: neither the file nor its folders appear.
    EXPECT_FALSE(std::filesystem::exists(file_));  // reading writes nothing
}

TEST_F(UserDefaultsTest, ValuesKeepTheirJsonTypesAcrossReload) {
    const nlohmann::json record = {{"favorites", {"a", "b"}}, {"closeToTray", true}, {"n", nullptr}};
    {
        UserDefaults defaults(file_);
        ASSERT_FALSE(defaults.set("record", record));
        ASSERT_FALSE(defaults.set("int", 7));
        // Stored as a double, 1.0 comes back as a float after reload instead of collapsing into
        // the integer 1.
        ASSERT_FALSE(defaults.set("double", 1.0));
        ASSERT_FALSE(defaults.set("text", "é \U0001F44D"));
        ASSERT_FALSE(defaults.set("null", nullptr));
    }
    // The modes are checked on what the set calls wrote. They cover the file and both folders
    // created above it.
    EXPECT_EQ(modeOf(file_), 0600u);
    EXPECT_EQ(modeOf(file_.parent_path()), 0700u);
    EXPECT_EQ(modeOf(file_.parent_path().parent_path()), 0700u);

    UserDefaults reloaded(file_);
    EXPECT_EQ(reloaded.dictionary("record"), record);
    EXPECT_TRUE(reloaded.object("int")->is_number_integer());
    EXPECT_TRUE(reloaded.object("double")->is_number_float());
    EXPECT_EQ(reloaded.string("text"), "é \U0001F44D");
    ASSERT_TRUE(reloaded.object("null"));
    EXPECT_TRUE(reloaded.object("null")->is_null());
    // Typed getters answer nullopt on a type mismatch rather than converting the value.
    EXPECT_EQ(reloaded.dictionary("text"), std::nullopt);   // not an object
    EXPECT_EQ(reloaded.string("record"), std::nullopt);     // not a string

    ASSERT_FALSE(reloaded.removeObject("record"));
    EXPECT_FALSE(UserDefaults(file_).object("record"));
}

TEST_F(UserDefaultsTest, CorruptFileReadsEmptyAndStaysUntilTheNextSave) {
    // None of these is a usable settings object: broken syntax, an array, a bare string, empty
    // text, leading ill-formed UTF-8 and trailing text.
    const std::string contents[] = {"{not json", "[1,2]", "\"text\"", "", std::string("\xff\xfe{}", 4),
                                    "{\"a\":1} trailing"};
    for (const auto& bad : contents) {
        writeRaw(bad);
        {
            UserDefaults defaults(file_);
            EXPECT_TRUE(defaults.loadedCorruptFile()) << bad;
            EXPECT_EQ(defaults.dictionaryRepresentation(), nlohmann::json::object()) << bad;
            EXPECT_EQ(defaults.object("a"), std::nullopt);
            // Removing an absent key succeeds without writing, so the damaged bytes stay exactly
            // as planted.
            ASSERT_FALSE(defaults.removeObject("a"));  // nothing to remove: no write
            EXPECT_EQ(readRaw(), bad) << "reading must not repair the file";

            // The first successful set replaces the damaged file and clears the corrupt flag for
            // this instance.
            ASSERT_FALSE(defaults.set("k", "v"));
            EXPECT_FALSE(defaults.loadedCorruptFile());
        }
        UserDefaults after(file_);
        EXPECT_FALSE(after.loadedCorruptFile());
        EXPECT_EQ(after.dictionaryRepresentation(), nlohmann::json({{"k", "v"}})) << bad;
    }
}

TEST_F(UserDefaultsTest, FailedWriteKeepsTheOldFileWhole) {
    {
        UserDefaults defaults(file_);
        ASSERT_FALSE(defaults.set("k", "old"));
    }
    const std::string before = readRaw();
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        // Eight bytes is less than the JSON for the new 10000-character value, so the replacing
        // write fails in the child while the parent's file must stay whole.
        rlimit rl{8, 8};
        ::setrlimit(RLIMIT_FSIZE, &rl);
        UserDefaults defaults(file_);
        auto error = defaults.set("k", std::string(10000, 'n'));
        // The value is still set for this process even though the disk write failed.
        const bool ok = error == std::errc::file_too_large && defaults.string("k")->size() == 10000;
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(readRaw(), before);
    EXPECT_EQ(UserDefaults(file_).string("k"), "old");
    // Exactly one entry: the failed write left no temporary or copy next to defaults.json.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file_.parent_path()), {}), 1);
}

TEST_F(UserDefaultsTest, UnwritableFolderReportsButKeepsTheValue) {
    writeRaw("{}");
    // defaults.json is a regular file here, so using it as a folder makes every save fail with
    // not_a_directory.
    UserDefaults defaults(dir_ / "config" / "HalvoVPN" / "defaults.json" / "nested.json");
    EXPECT_EQ(defaults.set("k", 1), std::errc::not_a_directory);
    EXPECT_EQ(defaults.object("k"), nlohmann::json(1));

    UserDefaults memoryOnly(std::nullopt);
    // With no file path, set still returns an error, yet the value remains readable in memory.
    EXPECT_TRUE(memoryOnly.set("k", 1));
    EXPECT_EQ(memoryOnly.object("k"), nlohmann::json(1));
}

TEST_F(UserDefaultsTest, RefusesTextThatIsNotUtf8) {
    UserDefaults defaults(file_);
    ASSERT_FALSE(defaults.set("k", "good"));
    // Neither a value nor a key that is not well-formed UTF-8 is stored. Memory and disk both keep
    // the last good value.
    EXPECT_EQ(defaults.set("k", std::string("\xc3\x28", 2)), std::errc::illegal_byte_sequence);
    EXPECT_EQ(defaults.set(std::string("\xff", 1), 1), std::errc::illegal_byte_sequence);
    EXPECT_EQ(defaults.string("k"), "good");
    EXPECT_EQ(UserDefaults(file_).dictionaryRepresentation(), nlohmann::json({{"k", "good"}}));
}

// Sets and restores one environment variable.
class EnvVar {
public:
    // Same save-and-restore scheme as in the other tests: prior value or unset state is put back
    // on destruction.
    EnvVar(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        value ? ::setenv(name, value, 1) : ::unsetenv(name);
    }
    ~EnvVar() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST_F(UserDefaultsTest, DefaultPathFollowsXdgConfigHome) {
    // HOME is fixed so that the fallback path below is predictable.
    EnvVar home("HOME", "/home/tester");
    {
        EnvVar xdg("XDG_CONFIG_HOME", "/xdg/config");
        EXPECT_EQ(UserDefaults::defaultFilePath(), std::filesystem::path("/xdg/config/HalvoVPN/defaults.json"));
    }
    // An empty or relative XDG_CONFIG_HOME is ignored just like an unset one, and the path falls
    // back to HOME/.config.
    for (const char* ignored : {"", "relative/config"}) {
        EnvVar xdg("XDG_CONFIG_HOME", ignored);
        EXPECT_EQ(UserDefaults::defaultFilePath(), std::filesystem::path("/home/tester/.config/HalvoVPN/defaults.json"));
    }
    EnvVar xdg("XDG_CONFIG_HOME", nullptr);
    EXPECT_EQ(UserDefaults::defaultFilePath(), std::filesystem::path("/home/tester/.config/HalvoVPN/defaults.json"));
}

TEST_F(UserDefaultsTest, StandardCanBeReplacedForTests) {
    UserDefaults::setStandardForTesting(file_);
    ASSERT_FALSE(UserDefaults::standard().set("k", true));
    EXPECT_EQ(UserDefaults(file_).object("k"), nlohmann::json(true));
    // Pointing standard() at another file gives a fresh instance that does not carry over the
    // value set before.
    UserDefaults::setStandardForTesting(dir_ / "other.json");
    EXPECT_EQ(UserDefaults::standard().object("k"), std::nullopt);
}

TEST_F(UserDefaultsTest, AnUnusableFileIsKeptByteForByteBeforeTheNextSave) {
    // Three hundred thousand nested arrays make a file that may be well-formed yet is refused for
    // depth. The third case puts a usable key after the deep value, and nothing of it is
    // recovered.
    const std::string deep = std::string(300000, '[') + std::string(300000, ']');
    const std::string contents[] = {
        R"({"halvovpn.lastConnectedLocation": "de-1", "halvovpn.desktop.preferences.v1": {"favori)",  // cut short
        "{\"halvovpn.desktop.preferences.v1\": " + deep + "}",                                       // too deep
        "{\"other\": " + deep + ", \"halvovpn.lastConnectedLocation\": \"de-1\"}",
        R"({"halvovpn.lastConnectedLocation": "de-1", "n": 1e400})",                                 // no double
    };
    for (const auto& bad : contents) {
        SCOPED_TRACE(bad.substr(0, 60));
        std::filesystem::remove_all(file_.parent_path());
        writeRaw(bad);
        UserDefaults defaults(file_);
        EXPECT_TRUE(defaults.loadedCorruptFile());
        EXPECT_EQ(defaults.dictionaryRepresentation(), nlohmann::json::object());
        // No copy exists at load time; one appears only when a save is about to replace the
        // damaged file.
        EXPECT_EQ(defaults.damagedFileCopy(), std::nullopt);

        ASSERT_FALSE(defaults.set("k", "v"));
        const auto kept = defaults.damagedFileCopy();
        ASSERT_TRUE(kept.has_value());
        EXPECT_EQ(kept->parent_path(), file_.parent_path());
        // The copy sits beside the file with this prefix, holds the original bytes and is private
        // like the settings file.
        EXPECT_TRUE(kept->filename().string().starts_with("defaults.json.damaged-")) << *kept;
        std::ifstream in(*kept, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), bad);
        EXPECT_EQ(modeOf(*kept), 0600u);
        EXPECT_EQ(UserDefaults(file_).dictionaryRepresentation(), nlohmann::json({{"k", "v"}}));
        EXPECT_FALSE(defaults.loadedCorruptFile());
    }
}

TEST_F(UserDefaultsTest, AKeptCopyNeverReplacesAnEarlierOne) {
    writeRaw("{first");
    UserDefaults first(file_);
    ASSERT_FALSE(first.set("k", 1));
    writeRaw("{second");
    UserDefaults second(file_);
    ASSERT_FALSE(second.set("k", 2));
    // Two damaged files saved by different instances get different copy paths, so the second never
    // overwrites the first.
    ASSERT_TRUE(first.damagedFileCopy() && second.damagedFileCopy());
    EXPECT_NE(*first.damagedFileCopy(), *second.damagedFileCopy());
    std::ifstream a(*first.damagedFileCopy(), std::ios::binary), b(*second.damagedFileCopy(), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(a), {}), "{first");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(b), {}), "{second");
}

TEST_F(UserDefaultsTest, AFolderReplacedByALinkIsNeitherReadNorWritten) {
    const auto elsewhere = dir_ / "elsewhere";
    std::filesystem::create_directories(elsewhere);
    std::ofstream(elsewhere / "defaults.json") << R"({"k": "theirs"})";
    std::filesystem::create_directories(file_.parent_path().parent_path());
    // The HalvoVPN folder becomes a symlink to another folder holding a valid file. It is reported
    // as unreadable, and both kinds of save are refused with too_many_symbolic_link_levels.
    std::filesystem::create_directory_symlink(elsewhere, file_.parent_path());

    UserDefaults defaults(file_);
    EXPECT_TRUE(defaults.loadedCorruptFile());
    EXPECT_EQ(defaults.object("k"), std::nullopt);
    EXPECT_EQ(defaults.set("k", "ours"), std::errc::too_many_symbolic_link_levels);
    EXPECT_EQ(defaults.setAndSave("k", "ours"), std::errc::too_many_symbolic_link_levels);
    std::ifstream in(elsewhere / "defaults.json");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), R"({"k": "theirs"})");
    // The linked folder still holds only its own file; no temporary or copy was made there.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(elsewhere), {}), 1);
}

TEST_F(UserDefaultsTest, SetAndSaveKeepsMemoryEqualToDiskWhenTheWriteFails) {
    {
        UserDefaults defaults(file_);
        ASSERT_FALSE(defaults.setAndSave("k", "old"));
    }
    // The folder's place is taken by a file: every write fails.
    UserDefaults blocked(dir_ / "config" / "HalvoVPN" / "defaults.json" / "nested.json");
    EXPECT_EQ(blocked.setAndSave("k", "new"), std::errc::not_a_directory);
    // A failed setAndSave leaves memory untouched, so the key is still absent here.
    EXPECT_EQ(blocked.object("k"), std::nullopt) << "a value that never reached the disk";

    UserDefaults defaults(file_);
    const std::string before = readRaw();
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit rl{8, 8};
        ::setrlimit(RLIMIT_FSIZE, &rl);
        const bool refused = defaults.setAndSave("k", std::string(10000, 'n')) == std::errc::file_too_large;
        // Both an update to an existing key and a new key fail. Memory must still hold "old" and
        // lack "added", matching the unchanged disk.
        const bool gone = defaults.setAndSave("added", std::string(10000, 'n')) == std::errc::file_too_large;
        ::_exit(refused && gone && defaults.string("k") == "old" && !defaults.object("added") ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(readRaw(), before);

    UserDefaults memoryOnly(std::nullopt);
    // With no file, setAndSave reports success and keeps the value in memory, unlike set above.
    EXPECT_FALSE(memoryOnly.setAndSave("k", 1));
    EXPECT_EQ(memoryOnly.object("k"), nlohmann::json(1));
}

}  // namespace
}  // namespace halvo
