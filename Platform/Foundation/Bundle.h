#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace halvo {

// An application or extension bundle: a directory holding the information
// dictionary `Info.json` and a `Resources/` folder.
class Bundle {
public:
    // Opens the bundle at `path`. A missing Info.json gives an empty
    // information dictionary; an unreadable or malformed one also reads as
    // empty, so a broken bundle behaves like one without settings.
    explicit Bundle(std::filesystem::path path);

    // The process's own bundle: the directory named by HALVO_BUNDLE, else the
    // directory that holds the running executable.
    static const Bundle& main();
    // Replaces the main bundle (tests, tools); nullopt restores the default.
    static void setMainForTesting(std::optional<std::filesystem::path> path);

    [[nodiscard]] const std::filesystem::path& bundlePath() const { return path_; }
    [[nodiscard]] std::filesystem::path resourcesPath() const { return path_ / "Resources"; }

    // The path of resource `name`.`type` (type without the dot; empty for
    // none) when it exists as a regular file.
    [[nodiscard]] std::optional<std::filesystem::path> urlForResource(std::string_view name,
                                                                      std::string_view type) const;

    [[nodiscard]] const nlohmann::json& infoDictionary() const { return info_; }
    // The value of `key` when it is present; any JSON type.
    [[nodiscard]] const nlohmann::json* objectForInfoKey(std::string_view key) const;
    // The value of `key` when it is present and a string.
    [[nodiscard]] std::optional<std::string> stringForInfoKey(std::string_view key) const;
    // "CFBundleIdentifier", or nullopt.
    [[nodiscard]] std::optional<std::string> bundleIdentifier() const;

private:
    std::filesystem::path path_;
    nlohmann::json info_;
};

}  // namespace halvo
