#pragma once

// The local account files of a root folder (<root>/etc/passwd and
// <root>/etc/group), read as text from outside: each file is bounded in
// size, lines are split on ':' and malformed lines are skipped. Only what
// the tunnel service's installation needs: user names by uid, primary
// groups, and a group's id and members. Plain values; any thread.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Runtime/Result.h"

namespace halvo {

struct SystemUser {
    std::string name;
    uid_t uid = 0;
    gid_t primaryGroup = 0;
};

struct SystemGroup {
    std::string name;
    gid_t gid = 0;
    std::vector<std::string> members;  // supplementary members, by name
};

class SystemAccounts {
public:
    // Reads <root>/etc/passwd and <root>/etc/group. A missing file reads as
    // empty; a file that cannot be read (or is larger than 64 MiB) fails.
    [[nodiscard]] static Result<SystemAccounts> read(const std::filesystem::path& root);
    // From the two files' texts (tests).
    [[nodiscard]] static SystemAccounts parse(std::string_view passwd, std::string_view group);

    [[nodiscard]] std::optional<SystemUser> userById(uid_t uid) const;
    [[nodiscard]] std::optional<SystemGroup> group(std::string_view name) const;
    // True when `uid` names a user whose primary group is `groupName` or who
    // is listed as its member.
    [[nodiscard]] bool isMember(uid_t uid, std::string_view groupName) const;

private:
    std::vector<SystemUser> users_;
    std::vector<SystemGroup> groups_;
};

// A decimal id as in the account files and PKEXEC_UID: digits only, no sign,
// no spaces, below 2^32 - 1 (that value means "no id").
[[nodiscard]] std::optional<std::uint32_t> parseAccountId(std::string_view text);

// A name usermod and groupadd take as one argument: 1 to 32 characters of
// [A-Za-z0-9._-] (a trailing '$' allowed), not starting with '-'.
[[nodiscard]] bool isSafeAccountName(std::string_view name);

}  // namespace halvo
