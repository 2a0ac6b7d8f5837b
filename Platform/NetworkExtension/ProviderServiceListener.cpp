/*
 * Accepts connections on the service's listening socket from the main loop, judges each peer by
 * its credentials and group membership, and hands every connection, admitted or refused, to the
 * host together with the verdict. make() rejects an empty socket or a null host. The constructor
 * makes the socket non-blocking and registers a readability watch that calls acceptPending().
 * Refusals reach the journal only as often as the rate limit allows.
 */
#include "Platform/NetworkExtension/ProviderServiceListener.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>

namespace halvo {

std::unique_ptr<ProviderServiceListener> ProviderServiceListener::make(UniqueFd listening,
                                                                       std::shared_ptr<ExtensionProviderHost> host,
                                                                       Options options) {
    if (!listening || !host) return nullptr;
    return std::unique_ptr<ProviderServiceListener>(
        new ProviderServiceListener(std::move(listening), std::move(host), std::move(options)));
}

ProviderServiceListener::ProviderServiceListener(UniqueFd listening, std::shared_ptr<ExtensionProviderHost> host,
                                                 Options options)
    : listening_(std::move(listening)), host_(std::move(host)), options_(std::move(options)) {
    // Non-blocking is needed so the accept loop ends on EAGAIN instead of stalling the loop thread
    // once the queue is empty.
    const int flags = ::fcntl(listening_.get(), F_GETFL);
    if (flags >= 0) ::fcntl(listening_.get(), F_SETFL, flags | O_NONBLOCK);
    ::fcntl(listening_.get(), F_SETFD, FD_CLOEXEC);
    MainLoop& loop = options_.loop ? *options_.loop : MainLoop::main();
    // The listener outlives its watch (member order), so `this` is safe.
    watch_ = loop.watchFd(listening_.get(), kFdReadable, [this](std::uint32_t) { acceptPending(); });
}

void ProviderServiceListener::acceptPending() {
    // Drains every pending connection in one readiness callback; the first failed accept ends the
    // loop.
    for (;;) {
        UniqueFd connection(::accept4(listening_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!connection) {
            // EAGAIN: nothing more now. Anything else (a peer that left
            // before we took it, a descriptor limit) is retried on the next
            // readiness rather than ending the service.
            return;
        }
        ++accepted_;
        const auto peer = readPeerCredentials(connection.get());
        std::optional<std::vector<gid_t>> userGroups;
        // Root (uid 0) and peers whose credentials could not be read skip the group lookup, so
        // userGroups stays empty for them.
        if (peer && peer->uid != 0)
            userGroups = options_.userGroups ? options_.userGroups(peer->uid) : lookUpUserGroups(peer->uid);
        // The tunnel group is looked up again for each connection.
        auto admission = admitPeer(peer, lookUpGroup(options_.groupName), options_.groupName, userGroups);
        if (!admission.admitted) {
            MainLoop& loop = options_.loop ? *options_.loop : MainLoop::main();
            // Every peer without credentials is counted under uid -1, so all of them share one
            // rate-limit slot.
            const uid_t uid = peer ? peer->uid : static_cast<uid_t>(-1);
            if (refusals_.allow(uid, loop.uptimeSeconds())) {
                journalLine("refused a connection" +
                            (peer ? " of uid " + std::to_string(peer->uid) + " (pid " + std::to_string(peer->pid) + ")"
                                  : std::string(" of an unknown peer")) +
                            ": " + admission.reason + ": " + admission.message);
            }
        }
        // Refused connections are handed over too, and the admission carries the reason and
        // message.
        host_->addClient(std::move(connection), std::move(admission));
    }
}

}  // namespace halvo
