/*
 * Keeps the defaults in memory as one JSON object under a mutex. The constructor loads the object
 * once, and saveLocked rewrites the whole file after each change. The constructor sets corrupt_
 * from the results of opening the folder, reading the file and parsing it. saveLocked, called with
 * mutex_ held by set, setAndSave and removeObject, first moves a corrupt file aside, then writes
 * atomically and clears the flag. standard() creates a process-wide instance on first use, and
 * tests can swap it.
 */
#include "Platform/Foundation/UserDefaults.h"

#include <cstdlib>
#include <memory>
#include <vector>

#include "Platform/Foundation/AtomicFile.h"
#include "Platform/Foundation/ConfigDirectory.h"
#include "Platform/Foundation/OutsideJson.h"

namespace halvo {

namespace {

// The read cap passed to readSmallFileAt for the defaults file.
constexpr std::size_t kMaxFileBytes = 16 * 1024 * 1024;

std::mutex standardMutex;
std::unique_ptr<UserDefaults> standardDefaults;  // GUARDED_BY(standardMutex)

}  // namespace

UserDefaults::UserDefaults(std::optional<std::filesystem::path> file) : file_(std::move(file)) {
    // A memory-only store starts empty, with corrupt_ false.
    if (!file_) return;
    auto folder = openOwnFolder(file_->parent_path(), /*create=*/false);
    if (!folder) {
        // No folder yet is no file yet; a folder we cannot use is reported,
        // and every save fails until it is usable again.
        corrupt_ = folder.error() != std::errc::no_such_file_or_directory;
        return;
    }
    auto read = readSmallFileAt(folder->get(), file_->filename().string(), kMaxFileBytes);
    if (!read.bytes) {
        // A missing file is a fresh start; any other read failure marks the store corrupt.
        corrupt_ = read.error != std::errc::no_such_file_or_directory;
        return;
    }
    auto parsed = parseOutsideJson(*read.bytes);
    // Valid JSON that is not an object, such as "[1,2]" or "42", counts as corrupt, and values_
    // stays empty.
    if (!parsed || !parsed->is_object()) {
        corrupt_ = true;
        return;
    }
    values_ = std::move(*parsed);
}

UserDefaults& UserDefaults::standard() {
    std::lock_guard lock(standardMutex);
    // Created on the first call, under standardMutex; a nullopt path (no configuration directory)
    // gives a memory-only store.
    if (!standardDefaults) standardDefaults = std::make_unique<UserDefaults>(defaultFilePath());
    return *standardDefaults;
}

void UserDefaults::setStandardForTesting(std::optional<std::filesystem::path> file) {
    std::lock_guard lock(standardMutex);
    // Callers may still hold a reference to the previous instance.
    static std::vector<std::unique_ptr<UserDefaults>> retired;
    // The retired vector is never cleared, so replaced instances live until the process exits.
    if (standardDefaults) retired.push_back(std::move(standardDefaults));
    // A nullopt argument falls back to defaultFilePath().
    standardDefaults = std::make_unique<UserDefaults>(file ? file : defaultFilePath());
}

std::optional<std::filesystem::path> UserDefaults::defaultFilePath() {
    auto base = userConfigDirectory();
    if (!base) return std::nullopt;
    // A base of /x gives /x/HalvoVPN/defaults.json.
    return *base / "HalvoVPN" / "defaults.json";
}

bool UserDefaults::loadedCorruptFile() const {
    std::lock_guard lock(mutex_);
    return corrupt_;
}

std::optional<std::filesystem::path> UserDefaults::damagedFileCopy() const {
    std::lock_guard lock(mutex_);
    return damagedCopy_;
}

std::optional<nlohmann::json> UserDefaults::object(std::string_view key) const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    // Returns a copy, so later changes do not alter what the caller holds.
    return *it;
}

std::optional<nlohmann::json> UserDefaults::dictionary(std::string_view key) const {
    // Locks only through object(); taking mutex_ here as well would lock it twice.
    auto value = object(key);
    if (!value || !value->is_object()) return std::nullopt;
    return value;
}

std::optional<std::string> UserDefaults::string(std::string_view key) const {
    auto value = object(key);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

nlohmann::json UserDefaults::dictionaryRepresentation() const {
    std::lock_guard lock(mutex_);
    return values_;
}

std::error_code UserDefaults::checkWritable(std::string_view key, const nlohmann::json& value) {
    try {
        // Refuse now what could never be saved, keeping the store writable.
        (void)value.dump();
        (void)nlohmann::json(std::string(key)).dump();
    } catch (const nlohmann::json::exception&) {
        return std::make_error_code(std::errc::illegal_byte_sequence);
    }
    return {};
}

std::error_code UserDefaults::set(std::string_view key, nlohmann::json value) {
    if (auto error = checkWritable(key, value)) return error;
    std::lock_guard lock(mutex_);
    // Stored before the save, so when saveLocked fails the new value stays in memory.
    values_[std::string(key)] = std::move(value);
    return saveLocked();
}

std::error_code UserDefaults::setAndSave(std::string_view key, nlohmann::json value) {
    if (auto error = checkWritable(key, value)) return error;
    std::lock_guard lock(mutex_);
    const std::string name(key);
    auto it = values_.find(name);
    std::optional<nlohmann::json> previous;
    // Moved out so the old value can be put back if the save fails; no previous value means the
    // key is erased instead.
    if (it != values_.end()) previous = std::move(*it);
    values_[name] = std::move(value);
    // A memory-only store skips saveLocked, which would otherwise report ENOENT.
    if (!file_) return {};
    auto error = saveLocked();
    if (error) {
        if (previous) {
            values_[name] = std::move(*previous);
        } else {
            values_.erase(name);
        }
    }
    return error;
}

std::error_code UserDefaults::removeObject(std::string_view key) {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    // Removing a missing key succeeds without touching the disk.
    if (it == values_.end()) return {};
    values_.erase(it);
    return saveLocked();
}

std::error_code UserDefaults::saveLocked() {
    // Without a file, set and removeObject return ENOENT while keeping the change in memory.
    if (!file_) return std::make_error_code(std::errc::no_such_file_or_directory);
    // Creates the folder with mode 0700 if it is missing.
    auto folder = openOwnFolder(file_->parent_path(), /*create=*/true, 0700);
    if (!folder) return folder.error();
    const std::string name = file_->filename().string();
    if (corrupt_) {
        // The file we could not use is kept, byte for byte, before anything
        // replaces it; a file that is gone since needs no keeping.
        auto kept = moveDamagedFileAside(folder->get(), name);
        if (kept) {
            damagedCopy_ = file_->parent_path() / *kept;
        } else if (kept.error() != std::errc::no_such_file_or_directory) {
            // Any other failure stops before writing; corrupt_ stays true, so the next change
            // tries to move the file aside again.
            return kept.error();
        }
    }
    // Written with two-space indentation and a trailing newline.
    std::string text = values_.dump(2);
    text += '\n';
    if (auto error = writeFileAtomicallyAt(folder->get(), name, text, 0600)) return error;
    // Cleared only after a successful write.
    corrupt_ = false;
    return {};
}

}  // namespace halvo
