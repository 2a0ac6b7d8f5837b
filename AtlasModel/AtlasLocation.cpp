/*
 * Converts a Location to and from JSON. Decoding reads the four keys through the strict member
 * readers, so a missing, null or mistyped key, or a value that is not an object, gives no value.
 * Encoding writes the keys into an ordered object in a fixed order.
 */
#include "AtlasModel/AtlasCountryIndex.h"
#include "AtlasModel/StrictJson.h"

namespace halvo {

std::optional<AtlasCountryIndex::Location> AtlasCountryIndex::Location::fromJSON(const nlohmann::json& value) {
    auto countryCode = strict_json::string(value, "countryCode");
    auto country = strict_json::string(value, "country");
    // A JSON integer such as 52 passes the number check and reads as 52.0.
    auto latitude = strict_json::number(value, "latitude");
    auto longitude = strict_json::number(value, "longitude");
    if (!countryCode || !country || !latitude || !longitude) return std::nullopt;
    return Location{std::move(*countryCode), std::move(*country), *latitude, *longitude};
}

nlohmann::ordered_json AtlasCountryIndex::Location::toJSON() const {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    object["countryCode"] = countryCode;
    object["country"] = country;
    object["latitude"] = latitude;
    object["longitude"] = longitude;
    return object;
}

}  // namespace halvo
