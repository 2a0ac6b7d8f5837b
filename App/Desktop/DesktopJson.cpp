/*
 * Converts between the desktop action table's JSON texts and values. Arguments are parsed through
 * parseOutsideJson and narrowed to an object. Answers are checked for non-finite numbers before
 * they are dumped, and two helpers format latency text and check IPv4 dotted text.
 */
#include "App/Desktop/DesktopJson.h"

#include <charconv>
#include <cmath>

#include "Platform/Foundation/OutsideJson.h"

namespace halvo {

namespace {

// Non-finite numbers have no JSON form; nlohmann would quietly write null.
bool allNumbersFinite(const nlohmann::json& value) {
    // Only floats can be non-finite, so integers pass unchecked; the recursion walks both objects
    // and arrays.
    if (value.is_number_float()) return std::isfinite(value.get<double>());
    if (value.is_structured()) {
        for (const auto& member : value)
            if (!allNumbersFinite(member)) return false;
    }
    return true;
}

}  // namespace

std::optional<nlohmann::json> parseDesktopArguments(std::string_view text) {
    auto parsed = parseOutsideJson(text);
    if (!parsed) return std::nullopt;
    if (parsed->is_object()) return std::move(*parsed);
    // The array's elements are dropped, so it counts as an action with no arguments.
    if (parsed->is_array()) return nlohmann::json::object();
    return std::nullopt;
}

std::optional<std::string> writeDesktopAnswer(const nlohmann::json& value) {
    if (!allNumbersFinite(value)) return std::nullopt;
    try {
        return value.dump();
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;  // a string that is not UTF-8
    }
}

std::string latencyAnswer(std::optional<double> milliseconds) {
    if (!milliseconds || !std::isfinite(*milliseconds)) return "null";
    char buffer[64];
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, *milliseconds);
    if (error != std::errc()) return "null";
    std::string text(buffer, end);
    // to_chars writes 3.0 as "3" and 1e21 as "1e+21". Only a text made of digits and minus gets
    // ".0", so "3" becomes "3.0" while "1e+21" and "2.5" are left as they are.
    if (text.find_first_not_of("-0123456789") == std::string::npos) text += ".0";
    return text;
}

bool isDottedQuad(std::string_view text) {
    int groups = 0;
    std::size_t i = 0;
    while (true) {
        int digits = 0;
        int value = 0;
        // Reading stops at a fourth digit, so "1234" fails the digits > 3 test instead of growing
        // value. "256" reads fully and fails the 255 test.
        while (i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 4) {
            value = value * 10 + (text[i] - '0');
            ++digits;
            ++i;
        }
        if (digits == 0 || digits > 3 || value > 255) return false;
        ++groups;
        // "1.2.3" ends after three groups and fails. "1.2.3.4." meets a dot after the fourth group
        // and fails below. "1.2.3." fails on its empty last group.
        if (i == text.size()) return groups == 4;
        if (text[i] != '.' || groups == 4) return false;
        ++i;
    }
}

}  // namespace halvo
