#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

namespace halvo {
namespace {

// The replacement decision compares these with the installed copy's, so
// they must follow the build's version rather than stay fixed.
TEST(BundleVersionTest, BothBundlesCarryTheProjectVersion) {
    for (const char* file : {HALVO_APP_INFO, HALVO_TUNNEL_INFO}) {
        SCOPED_TRACE(file);
        std::ifstream in(file);
        ASSERT_TRUE(in) << "not built";
        const auto info = nlohmann::json::parse(in, nullptr, false);
        ASSERT_TRUE(info.is_object());
        EXPECT_EQ(info.value("CFBundleShortVersionString", ""), HALVO_PROJECT_VERSION);
        EXPECT_EQ(info.value("CFBundleVersion", ""), HALVO_BUILD_VERSION);
    }
}

}  // namespace
}  // namespace halvo
