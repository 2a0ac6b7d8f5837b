// Checks the atlas page the build made: the map the tool embedded decodes
// into the countries of Natural Earth's data set, in the page's own layout,
// and the country list places each country inside its outline there.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "AtlasModel/AtlasCountryIndex.h"
#include "Platform/Foundation/Base64.h"

namespace halvo {
namespace {

const std::filesystem::path kPage = std::filesystem::path(HALVO_BUNDLE_RESOURCES_DIR) / "ConnectionAtlas.html";

using Ring = std::vector<std::pair<double, double>>;  // longitude, latitude

struct Country {
    std::vector<Ring> outline;  // every ring of every record with the code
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

// The map's countries by code, or none when the page holds no map.
std::optional<std::map<std::string, Country>> pageMap(std::uint64_t& count) {
    std::ifstream in(kPage, std::ios::binary);
    EXPECT_TRUE(in) << kPage;
    if (!in) return std::nullopt;
    const std::string page((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(page.find("@ATLAS_MAP@"), std::string::npos);  // the placeholder was filled
    const std::string marker = "const ATLAS_MAP = \"";
    const auto start = page.find(marker);
    EXPECT_NE(start, std::string::npos);
    if (start == std::string::npos) return std::nullopt;
    const auto end = page.find('"', start + marker.size());
    EXPECT_NE(end, std::string::npos);
    if (end == std::string::npos) return std::nullopt;
    const std::string text = page.substr(start + marker.size(), end - start - marker.size());
    EXPECT_LT(text.size(), 64u * 1024);  // compact
    const auto bytes = base64Decode(text);
    EXPECT_TRUE(bytes);
    if (!bytes) return std::nullopt;

    std::map<std::string, Country> countries;
    MapReader reader(*bytes);
    count = reader.varint();
    for (std::uint64_t c = 0; c < count; ++c) {
        const std::string code = reader.code();
        Country& country = countries[code];
        const auto rings = reader.varint();
        country.rings += rings;
        for (std::uint64_t r = 0; r < rings; ++r) {
            const auto points = reader.varint();
            EXPECT_GE(points, 3u);
            country.points += points;
            Ring& ring = country.outline.emplace_back();
            std::int64_t lon = 0, lat = 0;
            for (std::uint64_t i = 0; i < points; ++i) {
                lon += reader.signedValue();
                lat += reader.signedValue();
                ring.emplace_back(lon / 10.0, lat / 10.0);
                EXPECT_LE(std::abs(lon), 1800);
                EXPECT_LE(std::abs(lat), 900);
                country.west = std::min(country.west, lon / 10.0);
                country.east = std::max(country.east, lon / 10.0);
                country.south = std::min(country.south, lat / 10.0);
                country.north = std::max(country.north, lat / 10.0);
            }
        }
    }
    EXPECT_TRUE(reader.atEnd());
    return countries;
}

// Even-odd over every ring: holes (Lesotho in South Africa) are outside.
bool inside(const std::vector<Ring>& rings, double lon, double lat) {
    bool in = false;
    for (const Ring& ring : rings)
        for (std::size_t i = 0, j = ring.size() - 1; i < ring.size(); j = i++) {
            const auto [xi, yi] = ring[i];
            const auto [xj, yj] = ring[j];
            if ((yi > lat) != (yj > lat) && lon < (xj - xi) * (lat - yi) / (yj - yi) + xi) in = !in;
        }
    return in;
}

TEST(AtlasMapResourceTest, ThePageCarriesTheCountriesOfTheWorld) {
    std::uint64_t count = 0;
    const auto map = pageMap(count);
    ASSERT_TRUE(map);
    auto countries = *map;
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

// The country list places each country where the atlas draws it: inside its
// outline on the page's map, also where its first time zone lies on an
// island far off (Brazil, Australia), in an exclave (Russia) or at a coast
// (Canada, Chile), and where the outline has distant parts (France with
// French Guiana, Norway with Svalbard, the United States with Alaska).
TEST(AtlasMapResourceTest, CountryPointsLieInsideTheirOutlines) {
    std::uint64_t count = 0;
    const auto map = pageMap(count);
    ASSERT_TRUE(map);
    const auto index = AtlasCountryIndex::loadFromDirectory(HALVO_BUNDLE_RESOURCES_DIR);
    ASSERT_TRUE(index) << "no usable country resources in " << HALVO_BUNDLE_RESOURCES_DIR;

    for (const char* code : {"BR", "AU", "RU", "CA", "US", "FR", "NO", "ID", "CL", "NZ"}) {
        SCOPED_TRACE(code);
        const AtlasCountryIndex::Location* location = nullptr;
        for (const auto& candidate : index->locations())
            if (candidate.countryCode == code) location = &candidate;
        ASSERT_NE(location, nullptr);
        ASSERT_TRUE(map->count(code));
        const auto& outline = map->at(code).outline;
        EXPECT_TRUE(inside(outline, location->longitude, location->latitude))
            << location->latitude << ", " << location->longitude;
        // Well inside, not on a coast: half a degree's step in every
        // direction stays in the country.
        for (const auto& [dx, dy] : {std::pair{0.5, 0.0}, {-0.5, 0.0}, {0.0, 0.5}, {0.0, -0.5}})
            EXPECT_TRUE(inside(outline, location->longitude + dx, location->latitude + dy))
                << location->latitude + dy << ", " << location->longitude + dx;
    }
}

}  // namespace
}  // namespace halvo
