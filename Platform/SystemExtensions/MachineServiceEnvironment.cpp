#include "Platform/SystemExtensions/MachineServiceEnvironment.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <cstdlib>
#include <memory>
#include <system_error>

#include "Platform/Foundation/UniqueFd.h"
#include "Platform/Runtime/ChildProcess.h"
#include "Platform/SystemExtensions/TunnelServiceNames.h"

namespace halvo {
namespace {

constexpr std::size_t kMaximumHelperOutput = 64 * 1024;

// One running helper: its child, the watch on its end and what it said.
struct RunningHelper {
    std::unique_ptr<ChildProcess> child;
    FdWatch exitWatch;
    FdWatch outputWatch;
    std::string output;
    std::function<void(HelperExit)> done;

    void drainOutput() {
        if (!child || child->outputFd() < 0) return;
        char buffer[4096];
        for (;;) {
            const ssize_t got = ::read(child->outputFd(), buffer, sizeof buffer);
            if (got <= 0) return;
            if (output.size() < kMaximumHelperOutput) output.append(buffer, static_cast<std::size_t>(got));
        }
    }
};

void runHelper(MainLoop& loop, std::vector<std::string> argv, std::function<void(HelperExit)> done) {
    if (argv.empty()) {
        loop.post([done = std::move(done)] { done(HelperExit{}); });
        return;
    }
    ChildProcessSpec spec;
    spec.program = argv.front();
    spec.arguments.assign(argv.begin() + 1, argv.end());
    // The helper gets a plain environment of its own; pkexec finds the
    // person's authentication agent through their session, not through it.
    spec.environment = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    for (const char* name : {"LANG", "LC_ALL", "DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY"}) {
        if (const char* value = std::getenv(name)) spec.environment.push_back(std::string(name) + "=" + value);
    }
    spec.captureOutput = true;
    auto spawned = ChildProcess::spawn(spec);
    if (!spawned) {
        loop.post([done = std::move(done), text = spawned.error().description] { done(HelperExit{-1, text}); });
        return;
    }
    auto helper = std::make_shared<RunningHelper>();
    helper->child = std::move(*spawned);
    helper->done = std::move(done);
    if (helper->child->outputFd() >= 0) {
        helper->outputWatch = loop.watchFd(helper->child->outputFd(), kFdReadable,
                                           [raw = helper.get()](std::uint32_t) { raw->drainOutput(); });
    }
    // The watch's handler holds the helper until the child has ended.
    helper->exitWatch = loop.watchFd(helper->child->exitFd(), kFdReadable, [helper, &loop](std::uint32_t) {
        auto ended = helper->child->tryReap();
        if (!ended) return;
        helper->drainOutput();
        HelperExit exit{ended->signalled ? -1 : ended->status, std::move(helper->output)};
        auto done = std::move(helper->done);
        // The watches go in a later step: this handler is one of them.
        loop.post([helper] {
            helper->outputWatch.cancel();
            helper->exitWatch.cancel();
        });
        if (done) done(std::move(exit));
    });
}

// How long the service has to greet a probe: socket activation starts it
// first, and it puts the machine right before it greets anyone.
constexpr std::chrono::seconds kProbeTimeout{10};

// One probe of the service's socket: answered once, by the greeting's first
// byte, the end of the stream, an error or the time-out.
struct RunningProbe {
    UniqueFd socket;
    FdWatch watch;
    WorkItem timer;
    std::function<void(std::optional<std::string>)> done;

    void finish(std::optional<std::string> failure) {
        auto callback = std::move(done);
        done = nullptr;
        timer.cancel();
        if (callback) callback(std::move(failure));
    }
};

void probeService(MainLoop& loop, std::function<void(std::optional<std::string>)> done) {
    const std::string path(tunnelservice::kSocketPath);
    UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), std::min(path.size(), sizeof address.sun_path - 1));
    if (!socket || (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
                    errno != EINPROGRESS && errno != EAGAIN)) {
        const std::string why = path + ": " + std::strerror(errno);
        loop.post([done = std::move(done), why] { done(why); });
        return;
    }
    auto probe = std::make_shared<RunningProbe>();
    probe->socket = std::move(socket);
    probe->done = std::move(done);
    // The watch's handler holds the probe until it has answered.
    probe->watch = loop.watchFd(probe->socket.get(), kFdReadable, [probe, &loop, path](std::uint32_t) {
        char byte = 0;
        const ssize_t got = ::recv(probe->socket.get(), &byte, 1, MSG_DONTWAIT);
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
        const int error = errno;
        loop.post([probe] { probe->watch.cancel(); });
        probe->finish(got > 0 ? std::nullopt
                              : std::optional<std::string>(path + (got == 0 ? ": closed without a greeting"
                                                                            : ": " + std::string(std::strerror(error)))));
    });
    std::weak_ptr<RunningProbe> weak = probe;
    probe->timer = loop.postAfter(kProbeTimeout, [weak, path] {
        auto held = weak.lock();
        if (!held) return;
        held->watch.cancel();
        held->finish(path + ": no greeting within " + std::to_string(kProbeTimeout.count()) + " s");
    });
}

}  // namespace

ServiceSystemExtensionManager::Environment machineServiceEnvironment(MainLoop& loop) {
    ServiceSystemExtensionManager::Environment environment;
    environment.systemdRunning = [] {
        std::error_code error;
        return std::filesystem::is_directory("/run/systemd/system", error);
    };
    environment.findPkexec = []() -> std::optional<std::filesystem::path> {
        const std::filesystem::path pkexec = "/usr/bin/pkexec";
        if (::access(pkexec.c_str(), X_OK) != 0) return std::nullopt;
        return pkexec;
    };
    environment.findHelper = []() -> std::optional<std::filesystem::path> {
        // Root's, executable, and neither it nor a folder above it writable
        // by anyone else: what pkexec runs as root must be what was installed.
        std::filesystem::path path(tunnelservice::helperPath());
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & 0022) != 0 ||
            (st.st_mode & 0100) == 0)
            return std::nullopt;
        for (auto folder = path.parent_path(); !folder.empty(); folder = folder.parent_path()) {
            if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & 0022) != 0)
                return std::nullopt;
            if (folder == folder.root_path()) break;
        }
        return path;
    };
    environment.inspect = [](const SystemExtensionProperties& shipped) {
        return inspectInstalledTunnelService(shipped, "/", ::getuid());
    };
    environment.runHelper = [&loop](std::vector<std::string> argv, std::function<void(HelperExit)> done) {
        runHelper(loop, std::move(argv), std::move(done));
    };
    environment.probeService = [&loop](std::function<void(std::optional<std::string>)> done) {
        probeService(loop, std::move(done));
    };
    environment.installPrefixCarriesService = [] { return tunnelservice::installPrefixCarriesService(); };
    environment.serviceNamedByHand = [] {
        const char* socket = std::getenv("HALVO_TUNNEL_SERVICE_SOCKET");
        return socket && *socket;
    };
    return environment;
}

}  // namespace halvo
