#pragma once

// A web context whose website data (web storage above all) survives a
// restart, kept in a folder of the user's own (mode 0700), with its cache in
// a folder beneath. Main thread.

#include <filesystem>

typedef struct _WebKitWebContext WebKitWebContext;

namespace halvo {

// None when the folder cannot be made or is not a folder; the caller owns
// the result.
[[nodiscard]] WebKitWebContext* makePersistentWebContext(const std::filesystem::path& folder);

}  // namespace halvo
