/*
 * Test helpers for the diagnostics tests: a temporary folder that deletes itself, whole-file reads
 * and writes, conversions between text and byte spans, listing ".hvlog" files, splitting text into
 * lines, and a recipient with a freshly generated X25519 key. TempDir makes its folder in the
 * constructor and removes it with all content in the destructor, so its paths are usable only
 * while it lives. Recipient gives its public key as base64 text.
 */
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "Platform/Crypto/X25519.h"
#include "Platform/Foundation/Base64.h"

namespace halvo::testing {

// A fresh folder under the temporary directory, removed with its content.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "halvo-diag-XXXXXX").string();
        // mkdtemp replaces the trailing XXXXXX in place, so it needs the string's own mutable
        // buffer; the test cannot go on without a folder, hence the abort.
        if (!::mkdtemp(pattern.data())) std::abort();
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code overload keeps the destructor from throwing; a failed removal is silently
        // ignored.
        std::filesystem::remove_all(path_, ec);
    }
    // Copies are deleted so that only one object ever removes the folder.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

inline std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // Binary mode keeps every byte as stored; a missing file gives an empty string because the
    // failed stream yields nothing.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void writeFile(const std::filesystem::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// The span borrows the text's storage and must not outlive the string it views.
inline std::span<const std::uint8_t> bytesOf(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline std::string textOf(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The regular files of `folder` whose names end with ".hvlog", sorted by name.
inline std::vector<std::filesystem::path> logFiles(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    // With the error_code form, a missing folder yields an empty list instead of throwing.
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
        if (entry.is_regular_file() && entry.path().extension() == ".hvlog") files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

// Splits at LF, dropping the empty piece after a final LF.
inline std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        // For example "a\nb" gives {"a","b"}, "a\n" gives {"a"}, "a\n\nb" gives {"a","","b"}, and
        // empty text gives no lines.
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

struct Recipient {
    // Each Recipient gets its own key; the optional from generate() is dereferenced unchecked.
    X25519PrivateKey privateKey = *X25519PrivateKey::generate();
    std::string publicKeyText() const { return base64Encode(privateKey.publicKey().rawRepresentation()); }
};

}  // namespace halvo::testing
