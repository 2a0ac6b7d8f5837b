/*
 * Reads and writes the desktop preference record in UserDefaults. read returns the stored
 * dictionary unchecked. save rebuilds the record key by key through sanitized, so malformed
 * arguments fall back to defaults instead of failing. The two flag getters re-read the record on
 * each call and treat any non-Boolean value as the default behaviour.
 */
#include "App/Desktop/DesktopPreferences.h"

#include "Platform/Foundation/TextMetrics.h"
#include "Platform/Foundation/UserDefaults.h"

namespace halvo {

namespace {

bool fitsTextLimit(const std::string& text) {
    // Counts grapheme clusters, not bytes, so 128 single-emoji characters fit even though their
    // UTF-8 text is about 512 bytes.
    return hasAtMostGraphemeClusters(text, DesktopPreferences::kTextLimit);
}

nlohmann::json favoritesFrom(const nlohmann::json& value) {
    auto kept = nlohmann::json::array();
    if (!value.is_array()) return kept;
    // One member of another type makes the whole value count as no array.
    for (const auto& member : value)
        if (!member.is_string()) return kept;
    for (const auto& member : value) {
        // The cap counts kept strings only, so over-long entries do not use up slots. For example,
        // 250 strings with 10 too long keep the first 200 of the 240 valid ones.
        if (kept.size() == DesktopPreferences::kFavoriteLimit) break;
        if (fitsTextLimit(member.get_ref<const std::string&>())) kept.push_back(member);
    }
    return kept;
}

const nlohmann::json* member(const nlohmann::json& arguments, const char* key) {
    // A non-object finds no keys, so sanitized of any JSON value yields at least the default
    // record.
    if (!arguments.is_object()) return nullptr;
    auto it = arguments.find(key);
    return it == arguments.end() ? nullptr : &*it;
}

}  // namespace

nlohmann::json DesktopPreferences::defaults() {
    return {{"favorites", nlohmann::json::array()}, {"startMinimized", false}, {"closeToTray", true}};
}

nlohmann::json DesktopPreferences::read() const {
    if (auto stored = defaults_.dictionary(kKey)) return std::move(*stored);
    return defaults();
}

nlohmann::json DesktopPreferences::sanitized(const nlohmann::json& arguments) {
    nlohmann::json record = nlohmann::json::object();
    const auto* closeToTray = member(arguments, "closeToTray");
    // A missing or non-Boolean value falls back per key, to the same values defaults() holds:
    // closeToTray true, startMinimized false.
    record["closeToTray"] = closeToTray && closeToTray->is_boolean() ? closeToTray->get<bool>() : true;
    const auto* startMinimized = member(arguments, "startMinimized");
    record["startMinimized"] = startMinimized && startMinimized->is_boolean() ? startMinimized->get<bool>() : false;
    const auto* favorites = member(arguments, "favorites");
    record["favorites"] = favorites ? favoritesFrom(*favorites) : nlohmann::json::array();
    const auto* lastServerId = member(arguments, "lastServerId");
    // An invalid lastServerId is dropped rather than defaulted, so the saved record simply lacks
    // the key.
    if (lastServerId && lastServerId->is_string() && fitsTextLimit(lastServerId->get_ref<const std::string&>()))
        record["lastServerId"] = *lastServerId;
    return record;
}

std::error_code DesktopPreferences::save(const nlohmann::json& arguments) {
    return defaults_.setAndSave(kKey, sanitized(arguments));
}

bool DesktopPreferences::startsMinimized() const {
    const auto record = read();
    auto it = record.find("startMinimized");
    // Because read() is unchecked, a stored non-Boolean value counts as not set.
    return it != record.end() && it->is_boolean() && it->get<bool>();
}

bool DesktopPreferences::closeQuits() const {
    const auto record = read();
    auto it = record.find("closeToTray");
    return it != record.end() && it->is_boolean() && !it->get<bool>();
}

}  // namespace halvo
