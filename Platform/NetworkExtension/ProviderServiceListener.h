#pragma once

// ProviderServiceListener: the tunnel service's listening socket. Every
// connection it accepts is judged on its peer's credentials (PeerAdmission)
// and handed to the provider host, which greets it and serves it or closes
// it. The tunnel group is looked up at each connection, so a group made
// after the service started counts at once.
//
// Loop thread only. Destroying it stops accepting; connections already
// handed over stay with the host.

#include <memory>
#include <string>

#include "Platform/Foundation/UniqueFd.h"
#include "Platform/NetworkExtension/ExtensionProviderHost.h"
#include "Platform/NetworkExtension/PeerAdmission.h"
#include "Platform/Runtime/MainLoop.h"

namespace halvo {

class ProviderServiceListener {
public:
    struct Options {
        MainLoop* loop = nullptr;  // MainLoop::main() when null
        std::string groupName = std::string(tunnelservice::kGroup);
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
};

}  // namespace halvo
