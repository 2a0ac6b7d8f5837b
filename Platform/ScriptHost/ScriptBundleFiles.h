#pragma once

// The files the interface page may read: the bundle's own folder and
// nothing outside it. A request path is taken apart component by component;
// empty, ".", ".." and hidden components are refused, and each component is
// opened below the previous one without following links, so neither a path
// nor a link placed in the folder reaches another file. Files are read whole,
// up to a size limit.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "Platform/Foundation/Expected.h"

namespace halvo {

inline constexpr std::size_t kMaxScriptBundleFileBytes = 64u << 20;

struct ScriptBundleFile {
    std::string bytes;
    std::string mimeType;
};

class ScriptBundleFiles {
public:
    explicit ScriptBundleFiles(std::filesystem::path folder) : folder_(std::move(folder)) {}

    // `requestPath` as the page asked for it ("/main.jsbundle",
    // "/images/a.png"), percent-encoding already undone. The error is a
    // sentence saying what was refused or could not be read.
    [[nodiscard]] Expected<ScriptBundleFile, std::string> read(std::string_view requestPath) const;

    [[nodiscard]] const std::filesystem::path& folder() const { return folder_; }

    [[nodiscard]] static std::string mimeTypeFor(std::string_view name);

private:
    std::filesystem::path folder_;
};

}  // namespace halvo
