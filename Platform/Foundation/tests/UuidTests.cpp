/*
 * Checks that 64 generated identifiers are each 36 characters of upper-case hex with hyphens at
 * the canonical places, carry version 4, and are all distinct.
 */
#include "Platform/Foundation/Uuid.h"

#include <gtest/gtest.h>

#include <set>

namespace halvo {
namespace {

TEST(Uuid, CanonicalUpperCaseVersion4Form) {
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        const std::string uuid = makeUuidString();
        ASSERT_EQ(uuid.size(), 36u);
        for (std::size_t j = 0; j < uuid.size(); ++j) {
            if (j == 8 || j == 13 || j == 18 || j == 23) {
                EXPECT_EQ(uuid[j], '-') << uuid;
            } else {
                EXPECT_TRUE((uuid[j] >= '0' && uuid[j] <= '9') || (uuid[j] >= 'A' && uuid[j] <= 'F')) << uuid;
            }
        }
        EXPECT_EQ(uuid[14], '4') << uuid;
        // The first character of the fourth group must be 8, 9, A or B: the hex digits whose top
        // two bits are 10, the standard UUID variant.
        EXPECT_NE(std::string("89AB").find(uuid[19]), std::string::npos) << uuid;
        seen.insert(uuid);
    }
    EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace halvo
