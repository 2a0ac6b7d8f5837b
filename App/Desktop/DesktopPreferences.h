#pragma once

#include <cstddef>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

namespace halvo {

class UserDefaults;

// The desktop preference record: one dictionary in the user defaults under
// kKey with "favorites" (strings), "startMinimized", "closeToTray" and, when
// valid, "lastServerId". Reading answers what is stored, unchecked; saving
// rebuilds the record from an argument dictionary, falling back per key
// instead of failing. Text lengths count user-perceived characters.
class DesktopPreferences {
public:
    static constexpr std::string_view kKey = "halvovpn.desktop.preferences.v1";
    static constexpr std::size_t kFavoriteLimit = 200;
    static constexpr std::size_t kTextLimit = 128;

    explicit DesktopPreferences(UserDefaults& defaults) : defaults_(defaults) {}

    // The stored record exactly as stored, or defaults() when nothing (or no
    // dictionary) is stored.
    [[nodiscard]] nlohmann::json read() const;
    // {"favorites": [], "startMinimized": false, "closeToTray": true}
    [[nodiscard]] static nlohmann::json defaults();
    // The record a save of `arguments` stores (any JSON value is accepted).
    [[nodiscard]] static nlohmann::json sanitized(const nlohmann::json& arguments);
    // Replaces the stored record with sanitized(arguments), all or nothing:
    // when the file cannot be written the error is returned and the record in
    // effect stays the one on disk.
    [[nodiscard]] std::error_code save(const nlohmann::json& arguments);

    // "startMinimized" is present and the Boolean true.
    [[nodiscard]] bool startsMinimized() const;
    // "closeToTray" is present and the Boolean false.
    [[nodiscard]] bool closeQuits() const;

private:
    UserDefaults& defaults_;
};

}  // namespace halvo
