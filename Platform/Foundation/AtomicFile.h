#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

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

}  // namespace halvo
