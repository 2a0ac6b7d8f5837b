/*
 * Tests for icon loading. Small helpers build single-colour PNGs and pack them into icns
 * containers, and these bytes are fed to decodeIcns. The tests check which members become
 * representations, and that malformed containers yield no image. A fixture gives each test its own
 * temporary bundle directory with a Resources folder, so loadTrayTemplate and loadApplicationIcon
 * read only the files each test writes there.
 */
#include "App/Desktop/ApplicationIcon.h"
#include "App/Desktop/TrayPresentation.h"

#include <gtest/gtest.h>

#include <fstream>

#include <unistd.h>

#include "Platform/AppKit/Png.h"
#include "Platform/Foundation/Bundle.h"

namespace halvo {
namespace {

// Every pixel gets the same colour, so any pixel of any representation tells which member it came
// from. Encoding is assumed to succeed; the optional is dereferenced unchecked.
std::string pngOf(int side, Rgba8 colour) {
    Bitmap bitmap(side, side);
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x) bitmap.setPixel(x, y, colour);
    return *encodePng(bitmap);
}

// The member length counts its own 8-byte header, so 100 bytes of data are written as 108, or 00
// 00 00 6C.
void appendMember(std::string& file, const char* type, const std::string& data) {
    file += type;
    const std::uint32_t length = static_cast<std::uint32_t>(data.size() + 8);
    // The length is written big-endian: the most significant byte first, taken by shifts of 24,
    // 16, 8 and 0.
    for (int shift = 24; shift >= 0; shift -= 8) file += static_cast<char>((length >> shift) & 0xFF);
    file += data;
}

std::string icns(const std::vector<std::pair<const char*, std::string>>& members) {
    std::string body;
    for (const auto& [type, data] : members) appendMember(body, type, data);
    // The file header uses the same layout as a member: a four-letter tag, then a big-endian
    // length that includes its own 8 bytes.
    std::string file = "icns";
    const std::uint32_t length = static_cast<std::uint32_t>(body.size() + 8);
    for (int shift = 24; shift >= 0; shift -= 8) file += static_cast<char>((length >> shift) & 0xFF);
    return file + body;
}

// The span views the string's buffer without copying it, so the string must outlive the span.
std::span<const std::uint8_t> bytes(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(ApplicationIconTest, PngMembersBecomeRepresentations) {
    const std::string file = icns({{"ic10", pngOf(64, {1, 2, 3, 255})},
                                   {"is32", std::string(100, 'x')},  // an old RLE member: skipped
                                   {"ic07", pngOf(16, {4, 5, 6, 255})}});
    auto image = decodeIcns(bytes(file));
    ASSERT_TRUE(image);
    // The image's size comes from the 16 px member, while the 64 px member is expected second and
    // supplies the pixel that render reads.
    EXPECT_EQ(image->size(), (Size{16, 16}));
    ASSERT_EQ(image->representations().size(), 2u);
    EXPECT_EQ(image->representations()[1].bitmap.width(), 64);
    EXPECT_EQ(image->render(4).pixel(0, 0), (Rgba8{1, 2, 3, 255}));
}

TEST(ApplicationIconTest, MalformedFilesGiveNoIcon) {
    const std::string good = icns({{"ic07", pngOf(16, {4, 5, 6, 255})}});
    std::string badLength = good;
    // The first member starts at offset 8, so offset 12 is the high byte of its length. 0x7F there
    // makes the length at least 0x7F000000.
    badLength[12] = static_cast<char>(0x7F);  // the member claims more than the file holds
    std::string tinyLength = good;
    // Offset 15 is the low byte of the first member's length.
    tinyLength[8 + 4 + 3] = 4;  // a member shorter than its own header
    const std::string cases[] = {
        "",
        "icns",
        "ICNS" + good.substr(4),
        good.substr(0, 40),
        badLength,
        tinyLength,
        icns({{"ic07", "\x89PNG\r\n\x1a\n garbage"}}),
        icns({}),
    };
    // The file size is printed so that a failing case can be identified.
    for (const auto& file : cases) EXPECT_FALSE(decodeIcns(bytes(file))) << file.size();
}

class BundleResourceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name keep parallel runs and separate tests out of each
        // other's directories. Removing the directory first clears anything a crashed run left
        // behind.
        dir_ = std::filesystem::temp_directory_path() / ("halvo-desktop-icons-" + std::to_string(::getpid()) + "-" +
                                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_ / "Resources");
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    void write(const std::string& name, const std::string& data) {
        std::ofstream(dir_ / "Resources" / name, std::ios::binary) << data;
    }
    std::filesystem::path dir_;
};

TEST_F(BundleResourceTest, TheTrayTemplateTakesWhatItCanRead) {
    // A bundle with no template images still yields an image, just one with no representations.
    EXPECT_TRUE(loadTrayTemplate(Bundle(dir_))->representations().empty());
    write("TrayTemplate@2x.png", pngOf(44, {0, 0, 0, 255}));
    auto one = loadTrayTemplate(Bundle(dir_));
    ASSERT_EQ(one->representations().size(), 1u);
    // A 44-pixel @2x file gives a 22 by 22 representation, half its pixel width.
    EXPECT_EQ(one->representations()[0].size, (Size{22, 22}));
    write("TrayTemplate.png", "not a png");
    // The unreadable 1x file is skipped, and the @2x representation is kept.
    EXPECT_EQ(loadTrayTemplate(Bundle(dir_))->representations().size(), 1u);
    write("TrayTemplate.png", pngOf(22, {0, 0, 0, 255}));
    auto both = loadTrayTemplate(Bundle(dir_));
    ASSERT_EQ(both->representations().size(), 2u);
    EXPECT_EQ(both->representations()[0].bitmap.width(), 22);  // in that order
    EXPECT_EQ(both->size(), (Size{22, 22}));
}

TEST_F(BundleResourceTest, TheApplicationIconComesFromHalvoVpnIcns) {
    // When HalvoVPN.icns is missing, no icon is returned at all, unlike the tray template.
    EXPECT_FALSE(loadApplicationIcon(Bundle(dir_)));
    write("HalvoVPN.icns", icns({{"ic08", pngOf(32, {9, 9, 9, 255})}}));
    auto icon = loadApplicationIcon(Bundle(dir_));
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->size(), (Size{32, 32}));
}

}  // namespace
}  // namespace halvo
