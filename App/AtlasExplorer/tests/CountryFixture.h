#pragma once

// A small country index for tests, written in the resource layouts the index
// reads: every first octet from 1 to 223 is one range whose country is
// chosen by `countryOfOctet` (0: no country), and the list knows AU (1),
// US (2) and NL (3).
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "AtlasModel/AtlasCountryIndex.h"

namespace halvo::testing {

class CountryFixture {
public:
    explicit CountryFixture(std::function<std::uint8_t(int octet)> countryOfOctet) {
        dir_ = std::filesystem::temp_directory_path() /
               ("halvo-countries-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
        std::filesystem::create_directories(dir_);
        std::ofstream(dir_ / "AtlasCountries.json")
            << R"({"1":{"countryCode":"AU","country":"Australia","latitude":-25.0,"longitude":133.0},)"
            << R"("2":{"countryCode":"US","country":"United States","latitude":39.8,"longitude":-98.6},)"
            << R"("3":{"countryCode":"NL","country":"Netherlands","latitude":52.1,"longitude":5.3}})";

        constexpr int P = 224;
        std::vector<std::uint8_t> file(40, 0);
        file[0] = 'S', file[1] = 'x', file[2] = 'G', file[3] = 22, file[8] = 1, file[10] = P, file[19] = 1;
        const std::uint32_t n = P - 1;
        file[15] = static_cast<std::uint8_t>(n >> 24), file[16] = static_cast<std::uint8_t>(n >> 16);
        file[17] = static_cast<std::uint8_t>(n >> 8), file[18] = static_cast<std::uint8_t>(n);
        auto put32 = [&](std::uint32_t v) {
            for (int shift : {24, 16, 8, 0}) file.push_back(static_cast<std::uint8_t>(v >> shift));
        };
        for (std::uint32_t entry = 0; entry < P; ++entry) put32(entry);  // block of octet o: record o - 1
        for (int octet = 1; octet < P; ++octet) {
            file.insert(file.end(), {0, 0, 0, countryOfOctet(octet)});
        }
        std::ofstream(dir_ / "AtlasIPv4.dat", std::ios::binary)
            .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    }
    ~CountryFixture() { std::filesystem::remove_all(dir_); }

    [[nodiscard]] const std::filesystem::path& directory() const { return dir_; }
    [[nodiscard]] std::optional<AtlasCountryIndex> load() const { return AtlasCountryIndex::loadFromDirectory(dir_); }

private:
    static int& counter() {
        static int value = 0;
        return value;
    }
    std::filesystem::path dir_;
};

}  // namespace halvo::testing
