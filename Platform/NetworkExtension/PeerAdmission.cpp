/*
 * Decides who may use the tunnel service and gathers the facts that decision needs.
 * readPeerCredentials takes a connected socket's pid, uid, gid and supplementary groups from the
 * kernel, while lookUpGroup and lookUpUserGroups read the group and account databases. admitPeer
 * combines them, checking in this order: credentials present, root, group exists, membership. Each
 * reader retries with a larger buffer a bounded number of times and answers nullopt when it still
 * fails.
 */
#include "Platform/NetworkExtension/PeerAdmission.h"

#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace halvo {

PeerAdmission admitPeer(const std::optional<PeerCredentials>& peer, std::optional<gid_t> tunnelGroup,
                        const std::string& groupName, const std::optional<std::vector<gid_t>>& userGroups) {
    PeerAdmission admission;
    // Without credentials there is no uid to judge, so the refusal keeps uid 0 with admitted
    // false.
    if (!peer) {
        admission.reason = "unknown_peer";
        admission.message = "The tunnel service could not tell who is connecting.";
        return admission;
    }
    admission.uid = peer->uid;
    // Root is checked before the group, so it is admitted even when the group does not exist.
    if (peer->uid == 0) {
        admission.admitted = true;
        admission.privileged = true;
        admission.reason = "root";
        return admission;
    }
    if (!tunnelGroup) {
        admission.reason = "no_group";
        admission.message = "The group " + groupName +
                            " does not exist on this machine: install the HalvoVPN tunnel service again.";
        return admission;
    }
    // Database groups, when given, replace the process's own; the process's primary gid is checked
    // only in that fallback, because a list from lookUpUserGroups already holds the user's primary
    // group.
    const auto& groups = userGroups ? *userGroups : peer->groups;
    const bool member = (!userGroups && peer->gid == *tunnelGroup) ||
                        std::find(groups.begin(), groups.end(), *tunnelGroup) != groups.end();
    if (!member) {
        admission.reason = "not_in_group";
        admission.message = "This user is not a member of the group " + groupName +
                            ": allow the VPN in HalvoVPN (an administrator approves it), or ask an administrator to "
                            "add the user to the group.";
        return admission;
    }
    admission.admitted = true;
    admission.reason = "member";
    return admission;
}

std::optional<PeerCredentials> readPeerCredentials(int socket) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials)
        return std::nullopt;
    PeerCredentials peer;
    peer.pid = credentials.pid;
    peer.uid = credentials.uid;
    peer.gid = credentials.gid;
    // The kernel answers ERANGE with the size it needs.
    std::vector<gid_t> groups(32);
    // Starting at 32 entries, at most four calls; each ERANGE resizes to the kernel's byte count
    // plus one entry, e.g. 200 bytes with 4-byte gids become 51 slots.
    for (int attempt = 0; attempt < 4; ++attempt) {
        socklen_t bytes = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
        if (::getsockopt(socket, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &bytes) == 0) {
            // On success `bytes` holds what was written, so the vector shrinks to the real count.
            groups.resize(bytes / sizeof(gid_t));
            peer.groups = std::move(groups);
            return peer;
        }
        // Any other error gives no credentials at all, never credentials without groups.
        if (errno != ERANGE) return std::nullopt;
        groups.resize(bytes / sizeof(gid_t) + 1);
    }
    return std::nullopt;
}

std::optional<gid_t> lookUpGroup(const std::string& name) {
    long suggested = ::sysconf(_SC_GETGR_R_SIZE_MAX);
    // sysconf answers -1 when it has no suggestion; 4096 bytes is then the first size.
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 4096);
    for (int attempt = 0; attempt < 8; ++attempt) {
        group entry{};
        group* found = nullptr;
        const int error = ::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
        // The buffer doubles on ERANGE for up to eight tries; a missing group and a failed lookup
        // both give nullopt.
        if (error == ERANGE) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (error != 0 || !found) return std::nullopt;
        return found->gr_gid;
    }
    return std::nullopt;
}

std::optional<std::vector<gid_t>> lookUpUserGroups(uid_t uid) {
    long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 4096);
    passwd entry{};
    passwd* found = nullptr;
    for (int attempt = 0;; ++attempt) {
        const int error = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
        // After eight doublings an ERANGE falls through and gives nullopt.
        if (error == ERANGE && attempt < 8) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (error != 0 || !found) return std::nullopt;
        break;
    }
    // getgrouplist answers -1 with the count it needs.
    constexpr int kMaximumGroups = 65536;
    int count = 64;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    for (int attempt = 0; attempt < 4; ++attempt) {
        int wanted = count;
        // getgrouplist succeeds only when the list fits; `wanted` then holds the count written.
        if (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &wanted) >= 0) {
            groups.resize(static_cast<std::size_t>(wanted));
            return groups;
        }
        // A needed count no larger than the buffer, or above kMaximumGroups, ends the retries.
        if (wanted <= count || wanted > kMaximumGroups) break;
        count = wanted;
        groups.resize(static_cast<std::size_t>(count));
    }
    // Too many to list: only the primary group can be vouched for.
    return std::vector<gid_t>{found->pw_gid};
}

}  // namespace halvo
