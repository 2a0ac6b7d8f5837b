// Checks the atlas page the build made: the map the tool embedded decodes
// into the countries of Natural Earth's data set, in the page's own layout.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "Platform/Foundation/Base64.h"

namespace halvo {
namespace {

const std::filesystem::path kPage = std::filesystem::path(HALVO_BUNDLE_RESOURCES_DIR) / "ConnectionAtlas.html";

struct Country {
    std::size_t rings = 0;
    std::size_t points = 0;
    double west = 1e9, east = -1e9, south = 1e9, north = -1e9;
};

// The decoder of the page, in C++: varints, zigzag deltas in tenths of a degree.
class MapReader {
public:
    explicit MapReader(const std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}
    std::uint64_t varint() {
        std::uint64_t value = 0;
        for (int shift = 0; shift < 35; shift += 7) {
            if (at_ >= bytes_.size()) throw std::runtime_error("cut short");
            const std::uint8_t byte = bytes_[at_++];
            value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
            if (!(byte & 0x80)) return value;
        }
        throw std::runtime_error("varint too long");
    }
    std::int64_t signedValue() {
        const auto v = varint();
        return (v & 1) ? -static_cast<std::int64_t>((v + 1) / 2) : static_cast<std::int64_t>(v / 2);
    }
    std::string code() {
        if (at_ + 2 > bytes_.size()) throw std::runtime_error("cut short");
        std::string out(bytes_.begin() + static_cast<std::ptrdiff_t>(at_), bytes_.begin() + static_cast<std::ptrdiff_t>(at_ + 2));
        at_ += 2;
        return out;
    }
    [[nodiscard]] bool atEnd() const { return at_ == bytes_.size(); }

private:
    const std::vector<std::uint8_t>& bytes_;
    std::size_t at_ = 0;
};

TEST(AtlasMapResourceTest, ThePageCarriesTheCountriesOfTheWorld) {
    std::ifstream in(kPage, std::ios::binary);
    ASSERT_TRUE(in) << kPage;
    const std::string page((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(page.find("@ATLAS_MAP@"), std::string::npos);  // the placeholder was filled
    const std::string marker = "const ATLAS_MAP = \"";
    const auto start = page.find(marker);
    ASSERT_NE(start, std::string::npos);
    const auto end = page.find('"', start + marker.size());
    ASSERT_NE(end, std::string::npos);
    const std::string text = page.substr(start + marker.size(), end - start - marker.size());
    EXPECT_LT(text.size(), 64u * 1024);  // compact
    const auto bytes = base64Decode(text);
    ASSERT_TRUE(bytes);

    std::map<std::string, Country> countries;
    MapReader reader(*bytes);
    const auto count = reader.varint();
    for (std::uint64_t c = 0; c < count; ++c) {
        const std::string code = reader.code();
        Country& country = countries[code];
        const auto rings = reader.varint();
        country.rings += rings;
        for (std::uint64_t r = 0; r < rings; ++r) {
            const auto points = reader.varint();
            EXPECT_GE(points, 3u);
            country.points += points;
            std::int64_t lon = 0, lat = 0;
            for (std::uint64_t i = 0; i < points; ++i) {
                lon += reader.signedValue();
                lat += reader.signedValue();
                ASSERT_LE(std::abs(lon), 1800);
                ASSERT_LE(std::abs(lat), 900);
                country.west = std::min(country.west, lon / 10.0);
                country.east = std::max(country.east, lon / 10.0);
                country.south = std::min(country.south, lat / 10.0);
                country.north = std::max(country.north, lat / 10.0);
            }
        }
    }
    EXPECT_TRUE(reader.atEnd());
    EXPECT_EQ(count, 177u);  // the admin-0 countries of the 1:110m set

    // Outlines where the countries are, under the codes the atlas uses.
    struct Expect {
        const char* code;
        double lon, lat;  // a point inside the country's bounds
    };
    for (const Expect& e : {Expect{"DE", 10, 51}, Expect{"US", -97, 38}, Expect{"FR", 2, 47}, Expect{"NO", 9, 61},
                            Expect{"AU", 134, -25}, Expect{"JP", 138, 36}, Expect{"BR", -52, -10}}) {
        ASSERT_TRUE(countries.count(e.code)) << e.code;
        const Country& country = countries[e.code];
        EXPECT_GT(country.points, 10u) << e.code;
        EXPECT_TRUE(country.west <= e.lon && e.lon <= country.east && country.south <= e.lat && e.lat <= country.north)
            << e.code;
    }
}

}  // namespace
}  // namespace halvo
