/*
 * Parses passwd and group text into lists of users and groups, skipping blank lines, comment lines
 * and lines without exactly the expected number of ':' fields. read loads both files from a root
 * folder, and parse can be fed text directly. Lookups scan the lists in file order and return the
 * first match. isMember combines a user's primary group with a group's listed member names.
 * parseAccountId and isSafeAccountName check ids and names independently of the lists.
 */
#include "Platform/SystemExtensions/SystemAccounts.h"

#include <algorithm>
#include <cstdint>

#include "Platform/Foundation/AtomicFile.h"

namespace halvo {

namespace {

// Each account file is capped at 64 MiB.
constexpr std::size_t kMaxAccountFileBytes = 64u << 20;

// The ':'-separated fields of one line; nullopt when there are not exactly
// `count` of them.
std::optional<std::vector<std::string_view>> fields(std::string_view line, std::size_t count) {
    std::vector<std::string_view> out;
    out.reserve(count);
    std::size_t start = 0;
    while (true) {
        const auto colon = line.find(':', start);
        // Empty fields are kept, so "a::c" with count 3 gives "a", "" and "c".
        out.push_back(line.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
        // The scan stops as soon as there are more fields than expected, so a line with many
        // colons is not split to its end.
        if (out.size() > count) return std::nullopt;
        if (colon == std::string_view::npos) break;
        start = colon + 1;
    }
    // "a:b" with count 3 gives two fields and is rejected; a line with no colon at all is one
    // field.
    if (out.size() != count) return std::nullopt;
    return out;
}

template <class F>
void forEachLine(std::string_view text, F&& f) {
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        // A last line without a trailing newline is still handled, and start then moves past the
        // text's end, which ends the loop.
        if (end == std::string_view::npos) end = text.size();
        auto line = text.substr(start, end - start);
        // A trailing carriage return is removed, so files with CRLF line endings parse like
        // ordinary ones.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.empty() && line.front() != '#') f(line);
        start = end + 1;
    }
}

Result<std::string> readAccountFile(const std::filesystem::path& file) {
    auto read = readSmallFile(file, kMaxAccountFileBytes);
    if (read.bytes) return std::move(*read.bytes);
    // A missing file reads as empty text, so it yields no users or groups rather than an error.
    if (read.error == std::errc::no_such_file_or_directory) return std::string();
    // The error keeps the numeric error value as its code and names the file in its description.
    return failure(PlatformError{"HalvoSystemAccounts", read.error.value(),
                                 "cannot read " + file.string() + ": " + read.error.message()});
}

}  // namespace

std::optional<std::uint32_t> parseAccountId(std::string_view text) {
    // At most 10 digits means the value, at most 9999999999, cannot overflow the 64-bit sum.
    if (text.empty() || text.size() > 10) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    // "4294967295" is rejected and "4294967294" is accepted; larger values such as "9999999999"
    // are rejected here too.
    if (value >= 0xFFFFFFFFu) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

bool isSafeAccountName(std::string_view name) {
    if (name.empty() || name.size() > 32 || name.front() == '-') return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '_' || c == '-' || (c == '$' && i + 1 == name.size());
        if (!ok) return false;
    }
    return true;
}

SystemAccounts SystemAccounts::parse(std::string_view passwd, std::string_view group) {
    SystemAccounts accounts;
    forEachLine(passwd, [&](std::string_view line) {
        auto f = fields(line, 7);
        if (!f) return;
        auto uid = parseAccountId((*f)[2]);
        auto gid = parseAccountId((*f)[3]);
        // A passwd line needs a non-empty name (field 0) and numeric uid and gid (fields 2 and 3);
        // duplicate entries are all kept.
        if ((*f)[0].empty() || !uid || !gid) return;
        accounts.users_.push_back(SystemUser{std::string((*f)[0]), *uid, *gid});
    });
    forEachLine(group, [&](std::string_view line) {
        auto f = fields(line, 4);
        if (!f) return;
        auto gid = parseAccountId((*f)[2]);
        // A group line needs a non-empty name (field 0) and a numeric gid (field 2); field 3 holds
        // the comma-separated members.
        if ((*f)[0].empty() || !gid) return;
        SystemGroup g{std::string((*f)[0]), *gid, {}};
        std::string_view members = (*f)[3];
        std::size_t start = 0;
        while (!members.empty()) {
            auto comma = members.find(',', start);
            auto member = members.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
            // Empty names between commas are dropped, so "a,,b," gives the members "a" and "b",
            // and an empty field gives none.
            if (!member.empty()) g.members.emplace_back(member);
            if (comma == std::string_view::npos) break;
            start = comma + 1;
        }
        accounts.groups_.push_back(std::move(g));
    });
    return accounts;
}

Result<SystemAccounts> SystemAccounts::read(const std::filesystem::path& root) {
    auto passwd = readAccountFile(root / "etc/passwd");
    // Both files must read; a failure on passwd returns before group is touched.
    if (!passwd) return failure(passwd.error());
    auto group = readAccountFile(root / "etc/group");
    if (!group) return failure(group.error());
    return parse(*passwd, *group);
}

std::optional<SystemUser> SystemAccounts::userById(uid_t uid) const {
    // The first entry wins, as for getpwuid.
    auto it = std::find_if(users_.begin(), users_.end(), [&](const SystemUser& u) { return u.uid == uid; });
    if (it == users_.end()) return std::nullopt;
    return *it;
}

std::optional<SystemGroup> SystemAccounts::group(std::string_view name) const {
    // Duplicate group names resolve to the first one in the file.
    auto it = std::find_if(groups_.begin(), groups_.end(), [&](const SystemGroup& g) { return g.name == name; });
    if (it == groups_.end()) return std::nullopt;
    return *it;
}

bool SystemAccounts::isMember(uid_t uid, std::string_view groupName) const {
    auto user = userById(uid);
    auto g = group(groupName);
    if (!user || !g) return false;
    // The primary group counts even when the group's line does not list the user; the membership
    // check otherwise goes by the user's name, not the uid.
    if (user->primaryGroup == g->gid) return true;
    return std::find(g->members.begin(), g->members.end(), user->name) != g->members.end();
}

}  // namespace halvo
