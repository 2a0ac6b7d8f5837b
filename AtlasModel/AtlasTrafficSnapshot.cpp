/*
 * Decodes and encodes AtlasTrafficSnapshot and its nested records as JSON. Each record's fromJSON
 * reads its keys through the strict member readers and returns no value if any key is missing or
 * mistyped. The top-level fromJSON chains these and stops at the first failure, so one bad element
 * anywhere discards the whole snapshot. Encoding mirrors decoding key for key into ordered
 * objects, and the two list helpers apply a record's fromJSON or toJSON to each array element.
 */
#include "AtlasModel/AtlasTrafficSnapshot.h"

#include "AtlasModel/StrictJson.h"
#include "Platform/Foundation/OutsideJson.h"

namespace halvo {

namespace {

using Location = AtlasCountryIndex::Location;

// Shared by every record that nests a Location; a missing or null "location" key and a malformed
// location object both give no value.
std::optional<Location> locationMember(const nlohmann::json& object) {
    const auto* value = strict_json::member(object, "location");
    if (!value) return std::nullopt;
    return Location::fromJSON(*value);
}

// Decodes every element of a JSON array; no value when it is not an array
// or any element fails.
template <typename Record>
std::optional<std::vector<Record>> recordList(const nlohmann::json& list) {
    // A non-array value fails here, so a "traffic" or "destinations" key holding an object or a
    // string rejects the document rather than reading as empty. Reserving list.size() avoids
    // regrowth; on an early failure the partial vector is discarded.
    if (!list.is_array()) return std::nullopt;
    std::vector<Record> records;
    records.reserve(list.size());
    for (const auto& element : list) {
        auto record = Record::fromJSON(element);
        if (!record) return std::nullopt;
        records.push_back(std::move(*record));
    }
    return records;
}

// Writes records in vector order; an empty vector writes [] rather than omitting the key.
template <typename Record>
nlohmann::ordered_json recordArray(const std::vector<Record>& records) {
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (const auto& record : records) array.push_back(record.toJSON());
    return array;
}

}  // namespace

// bytes and packets must be JSON integers within the signed 64-bit range; a value such as 12.0 or
// "12" is refused.
std::optional<AtlasTrafficSnapshot::Country> AtlasTrafficSnapshot::Country::fromJSON(const nlohmann::json& value) {
    auto location = locationMember(value);
    auto bytes = strict_json::integer(value, "bytes");
    auto packets = strict_json::integer(value, "packets");
    if (!location || !bytes || !packets) return std::nullopt;
    return Country{std::move(*location), *bytes, *packets};
}

nlohmann::ordered_json AtlasTrafficSnapshot::Country::toJSON() const {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    object["location"] = location.toJSON();
    object["bytes"] = bytes;
    object["packets"] = packets;
    return object;
}

std::optional<AtlasTrafficSnapshot::Destination> AtlasTrafficSnapshot::Destination::fromJSON(
    const nlohmann::json& value) {
    auto address = strict_json::string(value, "address");
    auto location = locationMember(value);
    auto bytes = strict_json::integer(value, "bytes");
    auto packets = strict_json::integer(value, "packets");
    if (!address || !location || !bytes || !packets) return std::nullopt;
    return Destination{std::move(*address), std::move(*location), *bytes, *packets};
}

nlohmann::ordered_json AtlasTrafficSnapshot::Destination::toJSON() const {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    object["address"] = address;
    object["location"] = location.toJSON();
    object["bytes"] = bytes;
    object["packets"] = packets;
    return object;
}

std::optional<AtlasTrafficSnapshot::Probe> AtlasTrafficSnapshot::Probe::fromJSON(const nlohmann::json& value) {
    auto address = strict_json::string(value, "address");
    auto source = strict_json::string(value, "source");
    auto location = locationMember(value);
    if (!address || !source || !location) return std::nullopt;
    return Probe{std::move(*address), std::move(*source), std::move(*location)};
}

nlohmann::ordered_json AtlasTrafficSnapshot::Probe::toJSON() const {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    object["address"] = address;
    object["source"] = source;
    object["location"] = location.toJSON();
    return object;
}

std::optional<AtlasTrafficSnapshot::Activity> AtlasTrafficSnapshot::Activity::fromJSON(const nlohmann::json& value) {
    auto packets = strict_json::integer(value, "packets");
    auto addresses = strict_json::integer(value, "addresses");
    auto limitReached = strict_json::boolean(value, "addressLimitReached");
    auto countries = strict_json::integer(value, "countries");
    if (!packets || !addresses || !limitReached || !countries) return std::nullopt;
    return Activity{*packets, *addresses, *limitReached, *countries};
}

nlohmann::ordered_json AtlasTrafficSnapshot::Activity::toJSON() const {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    object["packets"] = packets;
    object["addresses"] = addresses;
    object["addressLimitReached"] = addressLimitReached;
    object["countries"] = countries;
    return object;
}

// Checks the keys in the order traffic, probe, unlocatedPackets, activity, destinations, and
// returns at the first fault, leaving the partly filled snapshot unused.
std::optional<AtlasTrafficSnapshot> AtlasTrafficSnapshot::fromJSON(const nlohmann::json& value) {
    if (!value.is_object()) return std::nullopt;
    AtlasTrafficSnapshot snapshot;

    const auto* traffic = strict_json::member(value, "traffic");
    if (!traffic) return std::nullopt;
    auto countries = recordList<Country>(*traffic);
    if (!countries) return std::nullopt;
    snapshot.traffic = std::move(*countries);

    // probe is optional: a missing or null key leaves it absent, but a present value that fails to
    // decode fails the whole snapshot.
    if (const auto* probe = strict_json::member(value, "probe")) {
        snapshot.probe = Probe::fromJSON(*probe);
        if (!snapshot.probe) return std::nullopt;
    }

    auto unlocated = strict_json::integer(value, "unlocatedPackets");
    if (!unlocated) return std::nullopt;
    snapshot.unlocatedPackets = *unlocated;

    const auto* activityValue = strict_json::member(value, "activity");
    if (!activityValue) return std::nullopt;
    auto activity = Activity::fromJSON(*activityValue);
    if (!activity) return std::nullopt;
    snapshot.activity = *activity;

    // An explicit empty array here gives an engaged empty vector, which compares unequal to the
    // absent case.
    if (const auto* destinations = strict_json::member(value, "destinations")) {
        snapshot.destinations = recordList<Destination>(*destinations);
        if (!snapshot.destinations) return std::nullopt;
    }
    return snapshot;
}

// Text that parseOutsideJson does not turn into a value gives no snapshot; otherwise the strict
// decode above decides.
std::optional<AtlasTrafficSnapshot> AtlasTrafficSnapshot::fromJSONText(std::string_view text) {
    auto value = parseOutsideJson(text);
    if (!value) return std::nullopt;
    return fromJSON(*value);
}

nlohmann::ordered_json AtlasTrafficSnapshot::toJSON() const {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    object["traffic"] = recordArray(traffic);
    // Absent optionals omit their keys entirely, which the reader treats the same as a null key.
    if (probe) object["probe"] = probe->toJSON();
    object["unlocatedPackets"] = unlocatedPackets;
    object["activity"] = activity.toJSON();
    if (destinations) object["destinations"] = recordArray(*destinations);
    return object;
}

// An indent of -1 gives compact output, ensure_ascii=false keeps non-ASCII text as raw UTF-8, and
// the replace handler swaps invalid UTF-8 bytes for U+FFFD instead of throwing.
std::string AtlasTrafficSnapshot::toJSONText() const {
    return toJSON().dump(-1, ' ', /*ensure_ascii=*/false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace halvo
