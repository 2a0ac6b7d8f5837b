#pragma once

// ProviderServiceListener: the tunnel service's listening socket. Every
// connection it accepts is judged on its peer (PeerAdmission) and handed to
// the provider host, which greets it and serves it or closes it. The tunnel
// group and the peer user's groups are looked up in the group database at
// each connection, so a group made, or a user added to it, after the
// service started (or after the user logged in) counts at once. A refused
// peer is told to the journal (ServiceJournal.h), at most once a minute per
// user.
//
// Loop thread only. Destroying it stops accepting; connections already
// handed over stay with the host.

#include <functional>
#include <memory>
#include <optional>
#include <vector>
#include <string>

#include "Platform/Foundation/UniqueFd.h"
#include "Platform/NetworkExtension/ExtensionProviderHost.h"
#include "Platform/NetworkExtension/PeerAdmission.h"
#include "Platform/NetworkExtension/ServiceJournal.h"
#include "Platform/Runtime/MainLoop.h"

namespace halvo {

class ProviderServiceListener {
public:
    struct Options {
        MainLoop* loop = nullptr;  // MainLoop::main() when null
        std::string groupName = std::string(tunnelservice::kGroup);
        // A user's groups in the group database; lookUpUserGroups when empty.
        std::function<std::optional<std::vector<gid_t>>(uid_t)> userGroups;
    };

    // `listening` is a listening Unix stream socket (made non-blocking here).
    [[nodiscard]] static std::unique_ptr<ProviderServiceListener> make(UniqueFd listening,
                                                                      std::shared_ptr<ExtensionProviderHost> host,
                                                                      Options options);
    ProviderServiceListener(const ProviderServiceListener&) = delete;
    ProviderServiceListener& operator=(const ProviderServiceListener&) = delete;

    [[nodiscard]] std::size_t accepted() const { return accepted_; }

private:
    ProviderServiceListener(UniqueFd listening, std::shared_ptr<ExtensionProviderHost> host, Options options);
    void acceptPending();

    UniqueFd listening_;
    std::shared_ptr<ExtensionProviderHost> host_;
    Options options_;
    FdWatch watch_;
    std::size_t accepted_ = 0;
    JournalRateLimit refusals_;
};

}  // namespace halvo
