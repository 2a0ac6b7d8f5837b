#pragma once

// Test helpers for the country index: builders for the two range-table
// layouts, a temporary resource directory, and a tiny ready-made set of
// resources that other components' tests can load.
//
// Header-only; include it from any test:
//   #include "AtlasModel/tests/AtlasFixtures.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "AtlasModel/AtlasCountryIndex.h"

namespace halvo::atlas_fixtures {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t ipv4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    return (std::uint32_t{a} << 24) | (std::uint32_t{b} << 16) | (std::uint32_t{c} << 8) | d;
}

// Writes `value` big-endian into `width` bytes at `offset`, growing `bytes`
// when needed. Tests use it to corrupt single header fields.
inline void putBigEndian(Bytes& bytes, std::size_t offset, std::uint64_t value, unsigned width) {
    if (bytes.size() < offset + width) bytes.resize(offset + width);
    for (unsigned i = 0; i < width; ++i) bytes[offset + width - 1 - i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// An IPv4 range table in the Sypex Geo 2.2 country layout: 40-byte header,
// pack description, first-octet index, second index, 4-byte records.
//
// Records are kept sorted by address. First-octet index entry k is the
// number of records whose first octet is at most k, so the block of octet o
// is [entry o-1, entry o). Records for octets at or above the prefix count
// are still written (behind the last indexed block) but never indexed.
class SypexBuilder {
public:
    struct Record {
        std::uint32_t firstAddress;
        std::uint8_t id;
    };

    // A range starting at `firstAddress` (its block is firstAddress >> 24).
    SypexBuilder& range(std::uint32_t firstAddress, std::uint8_t id) {
        records_.push_back({firstAddress, id});
        return *this;
    }
    SypexBuilder& prefixCount(std::uint8_t count) {
        prefixCount_ = count;
        return *this;
    }
    SypexBuilder& packDescription(std::string text) {
        pack_ = std::move(text);
        return *this;
    }
    // Writes `count` zero entries as the (unused) second index.
    SypexBuilder& secondIndexCount(std::uint16_t count) {
        secondIndexCount_ = count;
        return *this;
    }

    [[nodiscard]] Bytes build() const {
        auto records = records_;
        std::stable_sort(records.begin(), records.end(),
                         [](const Record& a, const Record& b) { return a.firstAddress < b.firstAddress; });
        Bytes out(40, 0);
        out[0] = 0x53;  // "SxG"
        out[1] = 0x78;
        out[2] = 0x47;
        out[3] = 22;  // version
        out[8] = 1;   // country database
        out[10] = prefixCount_;
        putBigEndian(out, 11, secondIndexCount_, 2);
        putBigEndian(out, 15, records.size(), 4);
        out[19] = 1;  // one-byte IDs
        putBigEndian(out, 38, pack_.size(), 2);
        // Grown and then filled: GCC 12's -O2 range-insert path into a
        // vector it just sized reports a false out-of-bounds copy.
        const std::size_t packAt = out.size();
        out.resize(packAt + pack_.size());
        std::copy(pack_.begin(), pack_.end(), out.begin() + static_cast<std::ptrdiff_t>(packAt));
        for (unsigned k = 0; k < prefixCount_; ++k) {
            auto count = std::count_if(records.begin(), records.end(),
                                       [k](const Record& r) { return (r.firstAddress >> 24) <= k; });
            putBigEndian(out, out.size(), static_cast<std::uint64_t>(count), 4);
        }
        out.resize(out.size() + 4 * std::size_t{secondIndexCount_}, 0);
        for (const auto& r : records) {
            putBigEndian(out, out.size(), r.firstAddress & 0xFFFFFF, 3);
            out.push_back(r.id);
        }
        return out;
    }

    // Offset of first-octet index entry `k` in the built file.
    [[nodiscard]] std::size_t indexEntryOffset(unsigned k) const { return 40 + pack_.size() + 4 * std::size_t{k}; }
    // Offset of the first range record in the built file.
    [[nodiscard]] std::size_t recordsOffset() const {
        return 40 + pack_.size() + 4 * (std::size_t{prefixCount_} + secondIndexCount_);
    }

private:
    std::vector<Record> records_;
    std::uint8_t prefixCount_ = 224;  // octets 1 to 223
    std::string pack_;
    std::uint16_t secondIndexCount_ = 0;
};

// An IPv6 range table in our own layout: magic 41 54 36 01, then 18-byte
// records (start high half, start low half, two code bytes) in the order
// they were added.
class IPv6TableBuilder {
public:
    IPv6TableBuilder& range(std::uint64_t high, std::uint64_t low, std::string_view code) {
        records_.push_back({high, low, std::string(code.substr(0, 2))});
        return *this;
    }
    [[nodiscard]] Bytes build() const {
        Bytes out = {0x41, 0x54, 0x36, 0x01};
        for (const auto& r : records_) {
            putBigEndian(out, out.size(), r.high, 8);
            putBigEndian(out, out.size(), r.low, 8);
            out.push_back(r.code.size() > 0 ? static_cast<std::uint8_t>(r.code[0]) : 0);
            out.push_back(r.code.size() > 1 ? static_cast<std::uint8_t>(r.code[1]) : 0);
        }
        return out;
    }

private:
    struct Record {
        std::uint64_t high;
        std::uint64_t low;
        std::string code;
    };
    std::vector<Record> records_;
};

// A country-list member: ID text and location.
struct CountryEntry {
    std::string id;
    AtlasCountryIndex::Location location;
};

inline std::string countryListJSON(const std::vector<CountryEntry>& entries) {
    nlohmann::ordered_json list = nlohmann::ordered_json::object();
    for (const auto& entry : entries) list[entry.id] = entry.location.toJSON();
    return list.dump();
}

// A fresh directory under the system's temporary folder, removed with
// everything in it on destruction.
class TemporaryDirectory {
public:
    TemporaryDirectory() {
        std::string pattern = (std::filesystem::temp_directory_path() / "halvo-atlas-XXXXXX").string();
        if (::mkdtemp(pattern.data())) path_ = pattern;
    }
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
    ~TemporaryDirectory() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

inline void writeFile(const std::filesystem::path& path, const Bytes& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline void writeFile(const std::filesystem::path& path, std::string_view text) {
    writeFile(path, Bytes(text.begin(), text.end()));
}

// The tiny resource set, for tests that need an index with known answers.
// Countries (ID, code): 1 US, 2 DE, 3 JP, 4 AU, 5 FR.
//   IPv4: 8.0.0.0/8 -> US, 1.1.1.0/24 -> AU, 192.0.2.0/24 -> DE,
//         198.51.100.0/24 -> JP, 203.0.113.0/24 -> FR; nothing else.
//   IPv6: 2001:4860::/32 -> US, 2606:4700::/32 -> AU, 3fff::/20 -> DE;
//         nothing else.
namespace tiny {
inline const AtlasCountryIndex::Location kUnitedStates{"US", "United States", 38.8951, -77.0364};
inline const AtlasCountryIndex::Location kGermany{"DE", "Germany", 52.52, 13.405};
inline const AtlasCountryIndex::Location kJapan{"JP", "Japan", 35.6895, 139.6917};
inline const AtlasCountryIndex::Location kAustralia{"AU", "Australia", -33.8688, 151.2093};
inline const AtlasCountryIndex::Location kFrance{"FR", "France", 48.8566, 2.3522};
}  // namespace tiny

inline std::string tinyCountryList() {
    return countryListJSON({{"1", tiny::kUnitedStates},
                            {"2", tiny::kGermany},
                            {"3", tiny::kJapan},
                            {"4", tiny::kAustralia},
                            {"5", tiny::kFrance}});
}

inline Bytes tinyIPv4Table() {
    return SypexBuilder()
        .range(ipv4(1, 0, 0, 0), 0)
        .range(ipv4(1, 1, 1, 0), 4)
        .range(ipv4(1, 1, 2, 0), 0)
        .range(ipv4(8, 0, 0, 0), 1)
        .range(ipv4(192, 0, 0, 0), 0)
        .range(ipv4(192, 0, 2, 0), 2)
        .range(ipv4(192, 0, 3, 0), 0)
        .range(ipv4(198, 0, 0, 0), 0)
        .range(ipv4(198, 51, 100, 0), 3)
        .range(ipv4(198, 51, 101, 0), 0)
        .range(ipv4(203, 0, 0, 0), 0)
        .range(ipv4(203, 0, 113, 0), 5)
        .range(ipv4(203, 0, 114, 0), 0)
        .build();
}

inline Bytes tinyIPv6Table() {
    return IPv6TableBuilder()
        .range(0x2000000000000000ULL, 0, "--")
        .range(0x2001486000000000ULL, 0, "US")
        .range(0x2001486100000000ULL, 0, "--")
        .range(0x2606470000000000ULL, 0, "AU")
        .range(0x2606470100000000ULL, 0, "--")
        .range(0x3fff000000000000ULL, 0, "DE")
        .range(0x3fff100000000000ULL, 0, "--")
        .build();
}

// Writes AtlasCountries.json, AtlasIPv4.dat and AtlasIPv6.dat of the tiny
// set into `directory` (for a bundle, pass its Resources folder).
inline void writeTinyResources(const std::filesystem::path& directory) {
    writeFile(directory / "AtlasCountries.json", tinyCountryList());
    writeFile(directory / "AtlasIPv4.dat", tinyIPv4Table());
    writeFile(directory / "AtlasIPv6.dat", tinyIPv6Table());
}

}  // namespace halvo::atlas_fixtures
