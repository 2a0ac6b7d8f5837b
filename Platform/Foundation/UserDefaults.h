#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

namespace halvo {

// The application's user defaults: one JSON object kept in one file, by
// default `$XDG_CONFIG_HOME/HalvoVPN/defaults.json` (`$HOME/.config/...` when
// XDG_CONFIG_HOME is unset, empty or relative).
//
// Values keep their JSON types. The file is read once, when the object is
// made; every change rewrites it atomically (folder 0700, file 0600). The
// folder is our own: it is opened without following a symbolic link, so a
// folder replaced by a link fails the write (ELOOP) instead of writing
// elsewhere. A file that cannot be read or parsed (also one nested deeper than
// parseOutsideJson allows), or holds no JSON object, reads as empty and is
// reported by loadedCorruptFile(); it stays on disk as it is, and the next
// change first moves it aside ("defaults.json.damaged-<seconds>", 0600, bytes
// untouched; see damagedFileCopy()) before writing the new file. When it
// cannot be moved aside nothing is written and the change fails.
//
// Thread-safe; reads never touch the disk.
class UserDefaults {
public:
    // Defaults backed by `file`; nullopt keeps them in memory only (no
    // configuration folder could be found).
    explicit UserDefaults(std::optional<std::filesystem::path> file);
    UserDefaults(const UserDefaults&) = delete;
    UserDefaults& operator=(const UserDefaults&) = delete;

    // The process's defaults at defaultFilePath().
    static UserDefaults& standard();
    // Replaces the standard defaults (tests): backed by `file`, or by
    // defaultFilePath() again when nullopt.
    static void setStandardForTesting(std::optional<std::filesystem::path> file);
    // Where the standard defaults live under the current environment.
    [[nodiscard]] static std::optional<std::filesystem::path> defaultFilePath();

    [[nodiscard]] const std::optional<std::filesystem::path>& filePath() const { return file_; }
    // True when the file existed but could not be used when it was loaded,
    // until a change has set it aside and written a new file.
    [[nodiscard]] bool loadedCorruptFile() const;
    // Where the unusable file was moved by the first change after loading it
    // (same folder); nullopt when nothing was moved.
    [[nodiscard]] std::optional<std::filesystem::path> damagedFileCopy() const;

    // The value stored under `key`, of any JSON type.
    [[nodiscard]] std::optional<nlohmann::json> object(std::string_view key) const;
    // The value under `key` when it is a JSON object.
    [[nodiscard]] std::optional<nlohmann::json> dictionary(std::string_view key) const;
    // The value under `key` when it is a string.
    [[nodiscard]] std::optional<std::string> string(std::string_view key) const;
    // Every key and value.
    [[nodiscard]] nlohmann::json dictionaryRepresentation() const;

    // Stores `value` under `key` and rewrites the file. The value stays set in
    // memory when only the write fails (the error says so). A value that cannot
    // be written as JSON (a string that is not UTF-8) is refused with EILSEQ and
    // changes nothing.
    [[nodiscard]] std::error_code set(std::string_view key, nlohmann::json value);
    // Like set(), all or nothing: when the file cannot be written, the value in
    // memory stays what is on disk and the error is returned. Defaults kept in
    // memory only (no file) take the value and succeed.
    [[nodiscard]] std::error_code setAndSave(std::string_view key, nlohmann::json value);
    // Removes `key` and rewrites the file; removing a missing key writes nothing.
    [[nodiscard]] std::error_code removeObject(std::string_view key);

private:
    std::error_code saveLocked();
    [[nodiscard]] static std::error_code checkWritable(std::string_view key, const nlohmann::json& value);

    const std::optional<std::filesystem::path> file_;
    mutable std::mutex mutex_;
    nlohmann::json values_ = nlohmann::json::object();  // GUARDED_BY(mutex_)
    bool corrupt_ = false;                              // GUARDED_BY(mutex_)
    std::optional<std::filesystem::path> damagedCopy_;  // GUARDED_BY(mutex_)
};

}  // namespace halvo
