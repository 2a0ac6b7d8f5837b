#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "AtlasModel/AtlasCountryIndex.h"

namespace halvo {

// One interval of atlas traffic, exchanged as JSON between the tunnel
// extension (writer) and the application (reader).
//
// Writing: compact JSON; "probe" and "destinations" are left out when
// absent, every other key is always written; integers as JSON integers.
// Reading is strict: every key but "probe" and "destinations" is required
// at every level with its JSON type (integers must be written as integers
// within the signed 64-bit range); any fault fails the whole document.
// Unknown keys are ignored. A missing or null list reads as absent, which
// is not the same value as an empty list.
struct AtlasTrafficSnapshot {
    struct Country {
        AtlasCountryIndex::Location location;
        std::int64_t bytes = 0;
        std::int64_t packets = 0;

        [[nodiscard]] static std::optional<Country> fromJSON(const nlohmann::json& value);
        [[nodiscard]] nlohmann::ordered_json toJSON() const;
        friend bool operator==(const Country&, const Country&) = default;
    };

    struct Destination {
        std::string address;  // AtlasCountryIndex::Address::numeric()
        AtlasCountryIndex::Location location;
        std::int64_t bytes = 0;
        std::int64_t packets = 0;

        [[nodiscard]] static std::optional<Destination> fromJSON(const nlohmann::json& value);
        [[nodiscard]] nlohmann::ordered_json toJSON() const;
        friend bool operator==(const Destination&, const Destination&) = default;
    };

    struct Probe {
        std::string address;  // remote address whose route is traced
        std::string source;   // local IPv4 address, dotted decimal
        AtlasCountryIndex::Location location;

        [[nodiscard]] static std::optional<Probe> fromJSON(const nlohmann::json& value);
        [[nodiscard]] nlohmann::ordered_json toJSON() const;
        friend bool operator==(const Probe&, const Probe&) = default;
    };

    struct Activity {
        std::int64_t packets = 0;
        std::int64_t addresses = 0;
        bool addressLimitReached = false;
        std::int64_t countries = 0;

        [[nodiscard]] static std::optional<Activity> fromJSON(const nlohmann::json& value);
        [[nodiscard]] nlohmann::ordered_json toJSON() const;
        friend bool operator==(const Activity&, const Activity&) = default;
    };

    std::vector<Country> traffic;
    std::optional<Probe> probe;
    std::int64_t unlocatedPackets = 0;
    Activity activity;
    std::optional<std::vector<Destination>> destinations;

    [[nodiscard]] static std::optional<AtlasTrafficSnapshot> fromJSON(const nlohmann::json& value);
    // Parses and decodes; malformed JSON also gives no value.
    [[nodiscard]] static std::optional<AtlasTrafficSnapshot> fromJSONText(std::string_view text);
    [[nodiscard]] nlohmann::ordered_json toJSON() const;
    // The compact JSON text. Invalid UTF-8 in a text field is written as
    // U+FFFD rather than failing the write.
    [[nodiscard]] std::string toJSONText() const;

    friend bool operator==(const AtlasTrafficSnapshot&, const AtlasTrafficSnapshot&) = default;
};

}  // namespace halvo
