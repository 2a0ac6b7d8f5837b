#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "Platform/Foundation/Expected.h"
#include "Platform/Foundation/UniqueFd.h"

namespace halvo {

// Creates `directory` and every missing parent with `mode`. Folders that
// already exist are left as they are (also their mode); a path component
// that exists but is no directory fails with ENOTDIR.
[[nodiscard]] std::error_code createDirectories(const std::filesystem::path& directory, mode_t mode = 0700);

// Replaces `file` with `bytes` so that a reader sees either the old or the
// new content, never a mix, also after a crash: a temporary file in the same
// folder with `mode` is written, flushed to disk and renamed over `file`, then
// the folder is flushed. The folder must exist. On failure `file` is
// untouched and the temporary file is removed.
[[nodiscard]] std::error_code writeFileAtomically(const std::filesystem::path& file, std::string_view bytes,
                                                  mode_t mode = 0600);

// The whole content of a regular file of at most `maxBytes` bytes. ENOENT when
// it does not exist, EFBIG when it is larger.
struct FileReadResult {
    std::optional<std::string> bytes;
    std::error_code error;
};
[[nodiscard]] FileReadResult readSmallFile(const std::filesystem::path& file, std::size_t maxBytes);

// ---- files inside a folder of our own ------------------------------------
// A folder the program made for itself (configuration, diagnostics) is opened
// once without following a symbolic link at its last component, and its files
// are then reached relative to that descriptor: a folder replaced by a link
// can never make us create, replace or delete anything elsewhere. The
// folder's parents may be links (a user's ~/.config often is).

// Opens `folder`, creating it and its missing parents with `mode` first when
// `create` is set. ELOOP when the folder is a symbolic link, ENOTDIR when it
// is no folder, ENOENT when it is missing and `create` is not set.
[[nodiscard]] Expected<UniqueFd, std::error_code> openOwnFolder(const std::filesystem::path& folder, bool create,
                                                               mode_t mode = 0700);

// writeFileAtomically for the file `name` in the open folder `folder`.
[[nodiscard]] std::error_code writeFileAtomicallyAt(int folder, const std::string& name, std::string_view bytes,
                                                    mode_t mode = 0600);

// readSmallFile for the file `name` in the open folder `folder`; a symbolic
// link in its place is not followed (ELOOP).
[[nodiscard]] FileReadResult readSmallFileAt(int folder, const std::string& name, std::size_t maxBytes);

// Keeps a file that could not be used before anything replaces it: renames
// `name` in `folder` to "<name>.damaged-<unix seconds>" (with "-2", "-3", ...
// when taken), never over an existing entry, so its bytes stay exactly as they
// were, and makes it mode 0600. Answers the new name; ENOENT when there is
// nothing to keep.
[[nodiscard]] Expected<std::string, std::error_code> moveDamagedFileAside(int folder, const std::string& name);

}  // namespace halvo
