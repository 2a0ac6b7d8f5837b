#pragma once

// Who may use the tunnel service: the credentials of a connected peer and
// the decision taken on them when it connected.

#include <sys/types.h>

#include <optional>
#include <span>
#include <vector>

#include "Platform/SystemExtensions/TunnelServiceNames.h"
#include <string>

namespace halvo {


struct PeerCredentials {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    // Supplementary groups of the peer process when it connected.
    std::vector<gid_t> groups;
};

struct PeerAdmission {
    bool admitted = false;
    // Root may also stop and read the tunnel of another peer.
    bool privileged = false;
    uid_t uid = 0;
    std::string reason;   // "root", "member", "not_in_group", "no_group", "unknown_peer"
    std::string message;  // for the person; empty when admitted
};

// The decision for `peer`: root is admitted and privileged; a member of
// `tunnelGroup` is admitted; anyone else is refused with a sentence that says
// what to do. Without a group (nullopt) only root is admitted.
// Membership is the user's as the group database tells it now
// (`userGroups`, from lookUpUserGroups of the peer's uid), so a user added
// to the group a moment ago is admitted from a session that began before:
// no new login is needed, and a user taken out is refused at once. Only a
// uid the database does not know (nullopt) is judged by the groups its
// process holds.
[[nodiscard]] PeerAdmission admitPeer(const std::optional<PeerCredentials>& peer, std::optional<gid_t> tunnelGroup,
                                      const std::string& groupName = std::string(tunnelservice::kGroup),
                                      const std::optional<std::vector<gid_t>>& userGroups = std::nullopt);

// The credentials of the process at the other end of a connected Unix
// socket (SO_PEERCRED, SO_PEERGROUPS); nullopt when the kernel gives none.
[[nodiscard]] std::optional<PeerCredentials> readPeerCredentials(int socket);

// The group's id from the group database; nullopt when there is none.
[[nodiscard]] std::optional<gid_t> lookUpGroup(const std::string& name);

// The groups of the user `uid` in the account databases: its primary group
// and every group that lists it (getgrouplist); nullopt when no user has
// that uid. At most a few thousand groups.
[[nodiscard]] std::optional<std::vector<gid_t>> lookUpUserGroups(uid_t uid);

}  // namespace halvo
