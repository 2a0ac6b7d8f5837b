/*
 * Checks Bundle against a temporary folder holding an Info.json and a Resources subfolder. Each
 * test writes Info.json before it builds a Bundle. Missing, unparsable or non-object contents read
 * as an empty info dictionary. setMainForTesting points Bundle::main at such a folder, and passing
 * nullopt resets it so later tests see the normal main bundle.
 */
#include "Platform/Foundation/Bundle.h"

#include <gtest/gtest.h>

#include <fstream>

namespace halvo {
namespace {

class BundleTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("halvo-bundle-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_ / "Resources");
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    // The ofstream truncates, so a second write in the same test replaces the earlier contents
    // entirely.
    void write(const std::filesystem::path& rel, const std::string& text) {
        std::ofstream(dir_ / rel, std::ios::binary) << text;
    }
    std::filesystem::path dir_;
};

TEST_F(BundleTest, ReadsInfoDictionaryAndResources) {
    write("Info.json", R"({"CFBundleIdentifier":"com.example.app","HalvoVPNDirectMode":true})");
    write("Resources/AtlasIPv4.dat", "x");
    Bundle bundle(dir_);
    EXPECT_EQ(bundle.bundleIdentifier(), "com.example.app");
    ASSERT_NE(bundle.objectForInfoKey("HalvoVPNDirectMode"), nullptr);
    // The key exists with a boolean value, so objectForInfoKey finds it while the string accessor
    // answers nullopt.
    EXPECT_EQ(bundle.stringForInfoKey("HalvoVPNDirectMode"), std::nullopt);  // present, not text
    EXPECT_EQ(bundle.urlForResource("AtlasIPv4", "dat"), dir_ / "Resources" / "AtlasIPv4.dat");
    EXPECT_EQ(bundle.urlForResource("AtlasIPv6", "dat"), std::nullopt);
    // A name that climbs out of Resources with ".." is refused, even though Info.json exists at
    // the place it would name.
    EXPECT_EQ(bundle.urlForResource("../Info", "json"), std::nullopt);
}

TEST_F(BundleTest, MalformedOrMissingInfoReadsAsEmpty) {
    EXPECT_TRUE(Bundle(dir_).infoDictionary().empty());
    write("Info.json", "{not json");
    EXPECT_TRUE(Bundle(dir_).infoDictionary().empty());
    write("Info.json", "[1,2]");
    // Valid JSON that is an array rather than an object is also treated as no dictionary.
    EXPECT_TRUE(Bundle(dir_).infoDictionary().empty());
}

TEST_F(BundleTest, MainCanBeReplacedForTests) {
    write("Info.json", R"({"CFBundleIdentifier":"com.example.main"})");
    Bundle::setMainForTesting(dir_);
    EXPECT_EQ(Bundle::main().bundleIdentifier(), "com.example.main");
    Bundle::setMainForTesting(std::nullopt);
}

}  // namespace
}  // namespace halvo
