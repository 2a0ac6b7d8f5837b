/*
 * Checks graphemeClusterCount and hasAtMostGraphemeClusters on combining marks, emoji modifier and
 * ZWJ sequences, flags, CR LF, Hangul jamo and ill-formed bytes. Each case is also probed one
 * below its count. The limit check is inclusive and must give up early on long text.
 */
#include "Platform/Foundation/TextMetrics.h"

#include <gtest/gtest.h>

#include <string>

namespace halvo {
namespace {

std::string repeat(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

struct ClusterCase {
    const char* label;
    std::string text;
    std::size_t clusters;
};

TEST(TextMetrics, CountsUserPerceivedCharacters) {
    const ClusterCase cases[] = {
        {"empty", "", 0},
        {"ascii", "abc", 3},
        {"precomposed e acute", "\u00e9", 1},
        {"e + combining acute", "e\u0301", 1},
        {"a + two combining marks", "a\u0301\u0323", 1},
        {"128 letters with combining marks", repeat("e\u0301", 128), 128},
        {"thumbs up with skin tone", "\U0001F44D\U0001F3FD", 1},
        {"family joined with ZWJ", "\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466", 1},
        {"regional indicator flag", "\U0001F1E9\U0001F1EA", 1},
        {"two flags", "\U0001F1E9\U0001F1EA\U0001F1EB\U0001F1F7", 2},
        {"mixed", "a\U0001F44D\U0001F3FDb", 3},
        {"CR LF is one", "\r\n", 1},
        {"decomposed hangul syllable", "\u1100\u1161\u11A8", 1},
        {"ill-formed bytes count one each", std::string("a\xff\xfe", 3), 3},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(graphemeClusterCount(c.text), c.clusters) << c.label;
        EXPECT_TRUE(hasAtMostGraphemeClusters(c.text, c.clusters)) << c.label;
        // Skipped at zero, where clusters - 1 would wrap the unsigned size_t around to its maximum
        // and pass trivially.
        if (c.clusters > 0) {
            EXPECT_FALSE(hasAtMostGraphemeClusters(c.text, c.clusters - 1)) << c.label;
        }
    }
}

TEST(TextMetrics, LimitCheckAtTheBoundary) {
    // 128 accented letters are 384 bytes but 128 characters.
    EXPECT_TRUE(hasAtMostGraphemeClusters(repeat("e\u0301", 128), 128));
    EXPECT_FALSE(hasAtMostGraphemeClusters(repeat("e\u0301", 129), 128));
    // Each thumbs-up-with-skin-tone pair is two 4-byte code points, so this is 1024 bytes but
    // exactly 128 clusters.
    EXPECT_TRUE(hasAtMostGraphemeClusters(repeat("\U0001F44D\U0001F3FD", 128), 128));
    EXPECT_FALSE(hasAtMostGraphemeClusters(repeat("x", 129), 128));
    EXPECT_TRUE(hasAtMostGraphemeClusters(repeat("x", 128), 128));
    // A large text over the limit is answered without counting it whole.
    EXPECT_FALSE(hasAtMostGraphemeClusters(std::string(8 * 1024 * 1024, 'x'), 128));
}

}  // namespace
}  // namespace halvo
