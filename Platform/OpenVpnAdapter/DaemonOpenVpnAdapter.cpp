/*
 * Runs OpenVPN sessions by spawning the openvpn daemon once per session. Each daemon is driven
 * through a management socket, an up-helper socket and its captured output, all inside a private
 * temporary folder. The adapter's public calls forward to an Engine whose work runs on one loop;
 * sessions queue in a deque and only the front one runs, started by startNext and ended through
 * requestEnd, daemonExited, finish and disconnected. When the up-helper connects, the engine turns
 * its variables plus the pushed options into network settings, hands them to the delegate and
 * sends the delegate's answer back to the helper; at the end of the session the delegate is asked
 * to tear the settings down before disconnected is reported. The delegate, the profile and the
 * statistics are shared with other threads under one mutex.
 */
#include "Platform/OpenVpnAdapter/DaemonOpenVpnAdapter.h"

#include <fcntl.h>
#include <net/if.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "Platform/OpenVpnAdapter/DaemonNetworkSettings.h"
#include "Platform/OpenVpnAdapter/DaemonProcess.h"
#include "Platform/OpenVpnAdapter/ManagementClient.h"
#include "Platform/OpenVpnAdapter/PacketCapture.h"
#include "Platform/OpenVpnAdapter/UpHelperProtocol.h"

namespace halvo {
namespace {

// Names inside the session's private folder: the profile written for --config and the two
// listening sockets.
constexpr const char* kProfileFileName = "profile.ovpn";
constexpr const char* kManagementSocketName = "management";
constexpr const char* kUpSocketName = "up";

// Paths go into the daemon's --up command line, which it splits at blanks.
bool isSafeCommandPath(const std::string& path) {
    // Only absolute paths without blanks, control characters, quotes or backslashes pass: "/tmp/x"
    // passes, while "tmp/x" and "/a b" do not.
    if (path.empty() || path.front() != '/') return false;
    for (unsigned char c : path) {
        if (c <= 0x20 || c == 0x7f || c == '"' || c == '\'' || c == '\\') return false;
    }
    return true;
}

std::string defaultRuntimeDirectory() {
    // Tries the two variables in order and skips any value that would not survive the daemon's
    // command line.
    for (const char* name : {"RUNTIME_DIRECTORY", "XDG_RUNTIME_DIR"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && isSafeCommandPath(value)) return value;
    }
    return "/tmp";
}

// Maps the management interface's state names to adapter events. The two end states map to
// unknown, so the disconnected event comes only from disconnected().
OpenVpnAdapterEvent eventForState(const std::string& state) {
    if (state == "CONNECTING" || state == "AUTH") return OpenVpnAdapterEvent::connecting;
    if (state == "WAIT" || state == "TCP_CONNECT") return OpenVpnAdapterEvent::wait;
    // The end of a session is reported once the daemon has been reaped.
    if (state == "EXITING" || state == "DISCONNECTED") return OpenVpnAdapterEvent::unknown;
    // RESOLVE, AUTH_PENDING, GET_CONFIG, ASSIGN_IP, ADD_ROUTES, CONNECTED,
    // RECONNECTING carry the core's names.
    return openVpnAdapterEventNamed(state);
}

// The parent process of `pid`, from /proc/<pid>/stat ("pid (comm) state ppid ...";
// comm may hold blanks and parentheses, so read after the last ')').
pid_t parentOf(pid_t pid) {
    // A missing process gives empty text and so -1, which never equals a daemon's pid.
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(text.substr(close + 1));
    std::string state;
    long parent = -1;
    // After the ')' come the state letter and then the parent pid. A failed read also gives -1.
    rest >> state >> parent;
    return rest ? static_cast<pid_t>(parent) : -1;
}

std::optional<ucred> peerCredentials(int fd) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    // SO_PEERCRED gives the pid, uid and gid of the process at the other end of this Unix socket.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return std::nullopt;
    return credentials;
}

Result<UniqueFd> listenAt(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path needs room for the terminating zero, which the zero-initialised address supplies.
    if (path.size() >= sizeof address.sun_path) {
        return failure(PlatformError{kOpenVpnAdapterErrorDomain, ENAMETOOLONG, "socket path too long"});
    }
    std::memcpy(address.sun_path, path.data(), path.size());
    // Non-blocking, so an accept4 after a readiness event that has gone away returns at once
    // instead of stalling the loop.
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) return failure(PlatformError{kOpenVpnAdapterErrorDomain, errno, std::strerror(errno)});
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd.get(), 4) != 0) {
        return failure(PlatformError{kOpenVpnAdapterErrorDomain, errno, std::strerror(errno)});
    }
    return fd;
}

// Interface counters of `device` as the kernel keeps them, from the
// /proc/<pid>/net/dev table of the daemon's network namespace.
std::optional<OpenVpnInterfaceStatistics> readDeviceCounters(pid_t pid, const std::string& device) {
    // Reading through the daemon's /proc entry shows the devices of the daemon's namespace rather
    // than the reader's.
    std::ifstream in("/proc/" + std::to_string(pid) + "/net/dev");
    std::string line;
    while (std::getline(in, line)) {
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        name.erase(0, name.find_first_not_of(' '));
        if (name != device) continue;
        std::istringstream fields(line.substr(colon + 1));
        // The first eleven columns: received bytes, packets and errors at 0..2, five more receive
        // columns, then transmitted bytes, packets and errors at 8..10.
        std::int64_t v[11] = {};
        for (auto& value : v) fields >> value;
        // A truncated or non-numeric row counts as unreadable rather than as zeros.
        if (!fields) return std::nullopt;
        OpenVpnInterfaceStatistics s;
        s.bytesIn = v[0];
        s.packetsIn = v[1];
        s.errorsIn = v[2];
        s.bytesOut = v[8];
        s.packetsOut = v[9];
        s.errorsOut = v[10];
        return s;
    }
    return std::nullopt;
}

}  // namespace

// The helper is expected beside the running executable. If /proc/self/exe cannot be read, the bare
// name comes back, and launch refuses it because it is not absolute.
std::string defaultOpenVpnUpHelperPath() {
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return "halvo-openvpn-up";
    return (self.parent_path() / "halvo-openvpn-up").string();
}

// ---------------------------------------------------------------------------
// The engine: everything the adapter does, on its loop. Posted work holds it
// weakly, so nothing runs once the adapter is gone.

class DaemonOpenVpnAdapter::Engine : public std::enable_shared_from_this<Engine> {
public:
    // `ownedLoop`, when given, is `loop` and lives as long as the engine, so
    // a completion that still holds the engine can always post to it.
    Engine(OpenVpnAdapter& owner, Options options, MainLoop& loop, std::shared_ptr<MainLoop> ownedLoop)
        : ownedLoop_(std::move(ownedLoop)), owner_(owner), options_(std::move(options)), loop_(loop) {}

    // ---- any thread ------------------------------------------------------
    void setDelegate(std::weak_ptr<OpenVpnAdapterDelegate> delegate) {
        std::lock_guard lock(mutex_);
        delegate_ = std::move(delegate);
    }

    Result<OpenVpnAdapterEvaluation, OpenVpnAdapterError> apply(const OpenVpnAdapterConfiguration& configuration) {
        const auto& bytes = configuration.fileContent;
        // Only the bytes before the first zero byte form the profile text, so nothing after a NUL
        // reaches evaluateProfile.
        const auto zero = std::find(bytes.begin(), bytes.end(), std::uint8_t{0});
        const std::string text(bytes.begin(), zero);
        auto evaluated = evaluateProfile(text);
        std::lock_guard lock(mutex_);
        if (!evaluated) {
            // A later connect must not fall back on an older profile.
            profile_.reset();
            lastRefusal_ = evaluated.error();
            return failure(OpenVpnAdapterError::make(kOpenVpnConfigurationFailure, true,
                                                     "profile refused: " + evaluated.error().reason));
        }
        // A successful apply clears the refusal and replaces the profile, tick interval and
        // tun-persist flag that later connect() calls copy.
        lastRefusal_.reset();
        const bool autologin = evaluated->autologin;
        profile_ = std::move(*evaluated);
        clockTickMs_ = configuration.clockTickIntervalMs;
        tunPersist_ = configuration.tunPersist;
        return OpenVpnAdapterEvaluation{autologin};
    }

    OpenVpnSessionId connect(std::shared_ptr<PacketFlow> flow) {
        // Each session copies the applied profile and settings when connect is called, so a later
        // apply does not change a session already queued.
        auto session = std::make_unique<Session>();
        // Ids come from an atomic counter starting at 1, so connect can be called from any thread
        // and 0 is never an id.
        session->id = nextSession_.fetch_add(1);
        session->flow = std::move(flow);
        {
            std::lock_guard lock(mutex_);
            session->profile = profile_;
            session->tickMs = clockTickMs_;
            session->tunPersist = tunPersist_;
        }
        const OpenVpnSessionId id = session->id;
        // The session is only queued here. If another session is running, startNext does nothing
        // and this one waits behind it.
        post([s = std::shared_ptr<Session>(std::move(session))](Engine& e) mutable {
            e.sessions_.push_back(std::move(s));
            e.startNext();
        });
        return id;
    }

    void disconnect() {
        post([](Engine& e) {
            // A queued session that has not started is only marked; startNext will finish it
            // without launching a daemon.
            for (auto& s : e.sessions_) {
                if (s->started) e.requestEnd(*s);
                else s->endRequested = true;
            }
        });
    }

    OpenVpnInterfaceStatistics interfaceStatistics() const {
        // The lock also keeps the daemon from being reaped meanwhile, so the
        // pid read here is still the daemon's.
        std::lock_guard lock(mutex_);
        // Counters are read live only while a daemon pid is known and the up-helper has named a
        // device. Otherwise the last values read are returned, which are zero after a new session
        // starts.
        if (statisticsPid_ > 0 && !device_.empty()) {
            if (auto counters = readDeviceCounters(statisticsPid_, device_)) lastInterface_ = *counters;
        }
        return lastInterface_;
    }

    OpenVpnTransportStatistics transportStatistics() const {
        std::lock_guard lock(mutex_);
        return transport_;
    }

    std::optional<ProfileRefusal> lastRefusal() const {
        std::lock_guard lock(mutex_);
        return lastRefusal_;
    }

    // ---- loop thread -----------------------------------------------------
    // Ends everything at once, without callbacks.
    void shutdown() {
        // Set before anything is released, so posted work and timers that still fire see shutDown_
        // and do nothing.
        shutDown_ = true;
        for (auto& s : sessions_) release(*s, /*kill=*/true);
        sessions_.clear();
    }

private:
    // One connect() call. Its flags record how far the session got and what its end must undo.
    struct Session {
        OpenVpnSessionId id = 0;
        std::shared_ptr<PacketFlow> flow;
        std::optional<AcceptedProfile> profile;
        std::int32_t tickMs = 0;
        bool tunPersist = true;

        // Set once startNext takes the session. Before that, disconnect can only set endRequested.
        bool started = false;
        bool endRequested = false;
        // Keeps finish from running twice for a session.
        bool finishing = false;
        bool fatalReported = false;
        // Settings were (or may have been) applied, so the end tears them down.
        bool settingsApplied = false;

        std::filesystem::path folder;
        UniqueFd managementListener;
        FdWatch managementListenWatch;
        UniqueFd upListener;
        FdWatch upListenWatch;

        std::unique_ptr<DaemonProcess> daemon;
        FdWatch exitWatch;
        FdWatch outputWatch;
        ManagementLineBuffer outputLines;
        PushReplyCollector pushes;
        std::unique_ptr<ManagementClient> management;

        UniqueFd helper;
        FdWatch helperWatch;
        std::string helperRequest;
        bool helperAwaitingDelegate = false;
        // Bumped for each helper connection and each abandoned request, so answers and timers that
        // belong to an older request are ignored.
        std::uint64_t settingsGeneration = 0;
        WorkItem settingsTimer;

        std::unique_ptr<PacketCapture> capture;
        FdWatch captureWatch;
        // True while a readPackets call on the flow is outstanding.
        bool readArmed = false;

        WorkItem tickTimer;
        WorkItem managementTimer;
        WorkItem terminateTimer;
        WorkItem killTimer;

        // Totals from the daemon's earlier connections. lastBytes* hold the latest counts the
        // daemon reported.
        std::int64_t bytesInBase = 0;
        std::int64_t bytesOutBase = 0;
        std::int64_t lastBytesIn = 0;
        std::int64_t lastBytesOut = 0;
    };

    template <typename F>
    void post(F work) {
        // Holds the engine weakly and checks shutDown_, so work queued before destruction or
        // shutdown never runs.
        loop_.post([weak = weak_from_this(), work = std::move(work)]() mutable {
            if (auto engine = weak.lock(); engine && !engine->shutDown_) work(*engine);
        });
    }

    template <typename F>
    WorkItem postAfter(std::chrono::milliseconds delay, F work) {
        return loop_.postAfter(delay, [weak = weak_from_this(), work = std::move(work)]() mutable {
            if (auto engine = weak.lock(); engine && !engine->shutDown_) work(*engine);
        });
    }

    // Only the running front session resolves. Callbacks for a session that has ended or not
    // started get null and return.
    Session* current(OpenVpnSessionId id) {
        if (sessions_.empty() || sessions_.front()->id != id || !sessions_.front()->started) return nullptr;
        return sessions_.front().get();
    }

    std::shared_ptr<OpenVpnAdapterDelegate> delegate() const {
        std::lock_guard lock(mutex_);
        return delegate_.lock();
    }

    void emitEvent(const Session& s, OpenVpnAdapterEvent event, std::optional<std::string> message = std::nullopt) {
        if (auto d = delegate()) d->onAdapterEvent(owner_, s.id, event, std::move(message));
    }

    // A fatal error is remembered, so a later exit status or auth-failure state does not report a
    // second one.
    void emitError(Session& s, std::int64_t code, bool fatal, std::string description) {
        if (fatal) s.fatalReported = true;
        if (auto d = delegate()) d->onAdapterError(owner_, s.id, OpenVpnAdapterError::make(code, fatal, std::move(description)));
    }

    // ---- session start ---------------------------------------------------

    void startNext() {
        // Acts only when the front session has not started, so extra posts of startNext do
        // nothing.
        if (sessions_.empty() || sessions_.front()->started) return;
        Session& s = *sessions_.front();
        s.started = true;
        {
            std::lock_guard lock(mutex_);
            // Statistics are cleared for each session, so readers never see the previous session's
            // counts.
            transport_ = OpenVpnTransportStatistics{};
            lastInterface_ = OpenVpnInterfaceStatistics{};
            device_.clear();
        }
        // A disconnect that arrived before the start ends the session without a daemon. finish
        // then reports disconnected, since no settings were applied.
        if (s.endRequested) return finish(s);
        if (!s.profile) {
            emitError(s, kOpenVpnConfigurationFailure, true, "no profile applied");
            return finish(s);
        }
        // On a launch failure, whatever was already made, such as the folder or the sockets, is
        // released before finishing.
        if (auto failed = launch(s); !failed.empty()) {
            emitError(s, kDaemonNotStarted, true, failed);
            release(s, /*kill=*/true);
            return finish(s);
        }
        scheduleTick(s);
    }

    // Sets up the folder, the sockets and the daemon; an error text on failure.
    std::string launch(Session& s) {
        // Options win over defaults. Both paths must pass isSafeCommandPath because they end up in
        // the --up string, which the daemon splits at blanks.
        const std::string runtime = options_.runtimeDirectory.empty() ? defaultRuntimeDirectory() : options_.runtimeDirectory;
        const std::string helper = options_.upHelperProgram.empty() ? defaultOpenVpnUpHelperPath() : options_.upHelperProgram;
        if (!isSafeCommandPath(runtime)) return "runtime directory unusable";
        if (!isSafeCommandPath(helper)) return "up-helper path unusable";

        // mkdtemp replaces the six X's in place, which is why the string's own buffer is passed.
        std::string pattern = runtime + "/halvo-openvpn-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) return std::string("private folder: ") + std::strerror(errno);
        s.folder = pattern;  // mode 0700, made by mkdtemp

        const std::string profilePath = (s.folder / kProfileFileName).string();
        {
            // O_EXCL and O_NOFOLLOW refuse any file or link already at the path, and mode 0600
            // keeps the profile to this user.
            UniqueFd file(::open(profilePath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
            if (!file) return std::string("profile file: ") + std::strerror(errno);
            std::string_view text = s.profile->text;
            // Loops because write may take only part of the text. EINTR retries; a zero or failed
            // write stops with the error.
            while (!text.empty()) {
                const ssize_t n = ::write(file.get(), text.data(), text.size());
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return std::string("profile file: ") + std::strerror(errno);
                text.remove_prefix(static_cast<std::size_t>(n));
            }
            // The close is checked because a failed close can mean the profile did not fully reach
            // the file.
            if (file.close() != 0) return "profile file: close failed";
        }

        const std::string managementPath = (s.folder / kManagementSocketName).string();
        const std::string upPath = (s.folder / kUpSocketName).string();
        // Both sockets listen before the daemon starts, so its connections have somewhere to go
        // from the first moment.
        auto management = listenAt(managementPath);
        if (!management) return "management socket: " + management.error().description;
        auto up = listenAt(upPath);
        if (!up) return "up socket: " + up.error().description;
        s.managementListener = std::move(*management);
        s.upListener = std::move(*up);

        DaemonProcessSpec spec;
        spec.program = options_.openvpnProgram;
        // The daemon applies no addresses or routes itself and waits on hold until the management
        // client releases it. The up command runs the helper with the up socket's path as its one
        // argument.
        spec.arguments = {
            "--config", profilePath,
            "--management", managementPath, "unix",
            "--management-client",
            "--management-hold",
            "--management-query-passwords",
            "--auth-nocache",
            "--ifconfig-noexec",
            "--route-noexec",
            "--dev", "tun",
            "--disable-dco",
            "--script-security", "2",
            "--up", helper + " " + upPath,
            // The pushed options must reach our output reader (see DaemonNetworkSettings).
            "--verb", "3",
        };
        // Keep the device (and the settings on it) across reconnections.
        if (s.tunPersist) spec.arguments.push_back("--persist-tun");
        spec.environment = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
        spec.workingDirectory = s.folder.string();
        spec.captureOutput = true;
        auto daemon = DaemonProcess::spawn(spec);
        if (!daemon) return daemon.error().description;
        s.daemon = std::move(*daemon);
        {
            std::lock_guard lock(mutex_);
            // Published under the mutex so that interfaceStatistics can read the daemon's /proc
            // entries from any thread.
            statisticsPid_ = s.daemon->pid();
        }

        const OpenVpnSessionId id = s.id;
        // Each watch captures only the session id and resolves it through current(), so an event
        // that arrives after the session ended does nothing.
        s.exitWatch = loop_.watchFd(s.daemon->exitFd(), kFdReadable, [this, id](std::uint32_t) {
            if (Session* session = current(id)) daemonExited(*session);
        });
        s.outputWatch = loop_.watchFd(s.daemon->outputFd(), kFdReadable, [this, id](std::uint32_t) {
            if (Session* session = current(id)) readOutput(*session);
        });
        s.managementListenWatch = loop_.watchFd(s.managementListener.get(), kFdReadable, [this, id](std::uint32_t) {
            if (Session* session = current(id)) acceptManagement(*session);
        });
        s.upListenWatch = loop_.watchFd(s.upListener.get(), kFdReadable, [this, id](std::uint32_t) {
            if (Session* session = current(id)) acceptHelper(*session);
        });
        // If the daemon has not connected to management when the timeout fires, the session fails
        // and is ended.
        s.managementTimer = postAfter(options_.managementTimeout, [id](Engine& e) {
            Session* session = e.current(id);
            if (session == nullptr || session->management) return;
            e.emitError(*session, kDaemonManagementFailure, true, "management channel not opened");
            e.requestEnd(*session);
        });
        return {};
    }

    void scheduleTick(Session& s) {
        // A zero or negative interval means no clock ticks.
        if (s.tickMs <= 0) return;
        const OpenVpnSessionId id = s.id;
        s.tickTimer = postAfter(std::chrono::milliseconds(s.tickMs), [id](Engine& e) {
            Session* session = e.current(id);
            if (session == nullptr || session->finishing) return;
            // Rescheduled before the delegate is called, so the delegate's own time does not
            // stretch the interval.
            e.scheduleTick(*session);
            if (auto d = e.delegate()) d->onAdapterClockTick(e.owner_, id);
        });
    }

    // ---- the daemon's output ---------------------------------------------

    void readOutput(Session& s) {
        // The output may already be closed after end of file.
        if (!s.daemon || s.daemon->outputFd() < 0) return;
        char buffer[8192];
        while (true) {
            const ssize_t n = ::read(s.daemon->outputFd(), buffer, sizeof buffer);
            if (n > 0) {
                // Only complete lines come out. A partial line stays in outputLines until the rest
                // arrives.
                for (const std::string& line : s.outputLines.feed(std::string_view(buffer, static_cast<std::size_t>(n)))) {
                    s.pushes.addOutputLine(line);
                }
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            // Nothing more for now; the watch fires again when more output comes.
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            // End of file or a read error: the output is closed and not watched again.
            s.outputWatch.cancel();
            s.daemon->closeOutput();
            return;
        }
    }

    // ---- management --------------------------------------------------------

    void acceptManagement(Session& s) {
        // A failed accept, such as a connection already gone, just waits for the next event.
        UniqueFd fd(::accept4(s.managementListener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!fd) return;
        const auto peer = peerCredentials(fd.get());
        // Only the daemon itself, matched by pid, may hold the management channel. Once it does,
        // the listener closes and the timeout is cancelled.
        if (!peer || !s.daemon || peer->pid != s.daemon->pid()) return;  // not our daemon: dropped
        s.managementListenWatch.cancel();
        s.managementListener.reset();
        s.managementTimer.cancel();
        const OpenVpnSessionId id = s.id;
        s.management = std::make_unique<ManagementClient>(
            loop_, std::move(fd),
            [this, id](const ManagementMessage& m) {
                if (Session* session = current(id)) onManagement(*session, m);
            },
            [] {});
        // State changes and byte counts at a one-second interval are turned on first. Then the
        // hold is released, unless an end was requested meanwhile, in which case the daemon is
        // told to stop.
        s.management->send("state on");
        s.management->send("bytecount 1");
        if (s.endRequested) s.management->send("signal SIGTERM");
        else s.management->send("hold release");
    }

    void onManagement(Session& s, const ManagementMessage& m) {
        using Kind = ManagementMessage::Kind;
        switch (m.kind) {
        case Kind::state: {
            const OpenVpnAdapterEvent event = eventForState(m.stateName);
            emitEvent(s, event, m.stateDescription.empty() ? std::nullopt : std::optional<std::string>(m.stateDescription));
            // CONNECTED with the description ERROR still counts as connected, with a non-fatal
            // error reported alongside.
            if (event == OpenVpnAdapterEvent::connected && m.stateDescription == "ERROR") {
                emitError(s, kDaemonConnectedWithErrors, false, "connected with errors");
            }
            // The server refused us (AUTH_FAILED): the daemon exits with
            // status 0, so this is the only sign of why.
            if (m.stateName == "EXITING" && m.stateDescription == "auth-failure" && !s.fatalReported) {
                emitError(s, kDaemonAuthenticationFailed, true, "authentication failed");
            }
            break;
        }
        case Kind::byteCount:
            countBytes(s, m.bytesIn, m.bytesOut);
            break;
        case Kind::fatal:
            emitError(s, kDaemonFatal, true, m.text);
            requestEnd(s);
            break;
        case Kind::password:
            if (m.passwordRequest == ManagementMessage::PasswordRequest::need) {
                // Passwords are never given: the profile must connect without one.
                emitError(s, kOpenVpnCredentialsFailure, true, "password requested: " + m.passwordType);
                requestEnd(s);
            } else if (m.passwordRequest == ManagementMessage::PasswordRequest::verificationFailed) {
                emitError(s, kDaemonAuthenticationFailed, true, "authentication failed: " + m.passwordType);
                requestEnd(s);
            }
            break;
        case Kind::hold:
            // The daemon may go on hold again. It is released each time unless the session is
            // ending.
            if (!s.endRequested && s.management) s.management->send("hold release");
            break;
        default:
            break;
        }
    }

    // Keeps totals across reconnections: if the daemon reports 500 after 1200, then 1200 goes into
    // the base and the total is 1700.
    void countBytes(Session& s, std::int64_t in, std::int64_t out) {
        // The daemon starts counting again after each reconnection.
        if (in < s.lastBytesIn) s.bytesInBase += s.lastBytesIn;
        if (out < s.lastBytesOut) s.bytesOutBase += s.lastBytesOut;
        s.lastBytesIn = in;
        s.lastBytesOut = out;
        // wallClock, when given, replaces the system clock.
        const auto now = options_.wallClock ? options_.wallClock() : std::chrono::system_clock::now();
        std::lock_guard lock(mutex_);
        const std::int64_t totalIn = s.bytesInBase + in;
        // lastPacketReceived moves only when the received total grows.
        if (totalIn > transport_.bytesIn) transport_.lastPacketReceived = now;
        transport_.bytesIn = totalIn;
        transport_.bytesOut = s.bytesOutBase + out;
    }

    // ---- the up-helper -----------------------------------------------------

    void acceptHelper(Session& s) {
        UniqueFd fd(::accept4(s.upListener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!fd) return;
        const auto peer = peerCredentials(fd.get());
        // Only a child of our daemon, running as we do, may hand us settings.
        if (!peer || !s.daemon || peer->uid != ::geteuid() || parentOf(peer->pid) != s.daemon->pid()) return;
        // A second helper while one is still pending is dropped, and its socket closes when fd
        // goes out of scope.
        if (s.helper || s.helperAwaitingDelegate) return;  // one at a time
        s.helper = std::move(fd);
        s.helperRequest.clear();
        const OpenVpnSessionId id = s.id;
        // Each accepted helper gets a new generation, which the timeout below checks before it
        // acts.
        const std::uint64_t generation = ++s.settingsGeneration;
        s.helperWatch = loop_.watchFd(s.helper.get(), kFdReadable, [this, id](std::uint32_t) {
            if (Session* session = current(id)) readHelper(*session);
        });
        s.settingsTimer = postAfter(options_.settingsTimeout, [id, generation](Engine& e) {
            Session* session = e.current(id);
            // The timer acts only if this same request is still waiting on an open helper socket.
            if (session == nullptr || session->settingsGeneration != generation || !session->helper) return;
            // A completion that comes later is ignored. Settings already
            // requested may have been applied all the same: the end still
            // tears them down (settingsApplied stays as requestSettings set it).
            ++session->settingsGeneration;
            e.answerHelper(*session, false);
            e.emitError(*session, kOpenVpnNetworkSettingsFailure, true, "network settings not applied in time");
        });
    }

    void readHelper(Session& s) {
        char buffer[4096];
        while (s.helper) {
            const ssize_t n = ::recv(s.helper.get(), buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) {
                // A request longer than kMaximumUpHelperRequest falls through to the refusal
                // below.
                if (s.helperRequest.size() + static_cast<std::size_t>(n) > kMaximumUpHelperRequest) break;
                s.helperRequest.append(buffer, static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            // The helper has closed its writing side, so the whole request is now in
            // helperRequest.
            if (n == 0) {
                s.helperWatch.cancel();
                return requestSettings(s);
            }
            break;
        }
        // Too long or broken.
        answerHelper(s, false);
        s.settingsTimer.cancel();
        emitError(s, kOpenVpnNetworkSettingsFailure, true, "network settings request unreadable");
    }

    void requestSettings(Session& s) {
        const auto request = decodeUpHelperRequest(s.helperRequest);
        s.helperRequest.clear();
        if (!request) {
            answerHelper(s, false);
            s.settingsTimer.cancel();
            emitError(s, kOpenVpnNetworkSettingsFailure, true, "network settings request unreadable");
            return;
        }
        // The daemon wrote its push reply before it ran the helper.
        readOutput(s);
        // Only options the profile lets through count, so a filtered redirect-gateway adds no
        // default route.
        const auto pushed = effectivePushedOptions(s.pushes.options(), *s.profile);
        PacketTunnelNetworkSettings settings = networkSettingsFromUpVariables(request->environment, *s.profile, pushed);

        const auto dev = request->environment.find("dev");
        const std::string device = dev == request->environment.end() ? std::string() : dev->second;
        // The MTU sizes the capture buffer; 1500 is used when the variables give none.
        attachDevice(s, device, settings.mtu.value_or(1500));

        const OpenVpnSessionId id = s.id;
        const std::uint64_t generation = s.settingsGeneration;
        s.helperAwaitingDelegate = true;
        s.settingsApplied = true;  // from here on the end tears settings down
        auto d = delegate();
        // Without a delegate the request is answered at once as refused, which fails the session
        // through settingsAnswered.
        if (!d) return settingsAnswered(s, generation, PlatformError{kOpenVpnAdapterErrorDomain, 0, "no delegate"});
        std::weak_ptr<Engine> weak = weak_from_this();
        // The flag makes the completion act only once, even if the delegate calls it twice or from
        // several threads.
        auto answered = std::make_shared<std::atomic<bool>>(false);
        d->onAdapterNetworkSettings(owner_, id, std::move(settings),
                                    [weak, id, generation, answered](std::optional<PlatformError> error) {
                                        if (answered->exchange(true)) return;  // exactly once
                                        if (auto e = weak.lock()) {
                                            // The answer is moved to the loop thread and applies
                                            // only if the same session is still running.
                                            e->post([id, generation, error](Engine& engine) {
                                                if (Session* session = engine.current(id)) {
                                                    engine.settingsAnswered(*session, generation, error);
                                                }
                                            });
                                        }
                                    });
    }

    void settingsAnswered(Session& s, std::uint64_t generation, const std::optional<PlatformError>& error) {
        // An answer for an abandoned generation, or one that comes after the helper was already
        // answered, is ignored.
        if (generation != s.settingsGeneration || !s.helperAwaitingDelegate) return;
        s.helperAwaitingDelegate = false;
        s.settingsTimer.cancel();
        // The helper gets the accept or refuse reply and its socket is closed. A refusal also
        // fails the session.
        answerHelper(s, !error);
        if (error) emitError(s, kOpenVpnNetworkSettingsFailure, true, "network settings not applied: " + error->description);
    }

    // Clears the waiting flag even when the helper's socket is already gone.
    void answerHelper(Session& s, bool accepted) {
        s.helperAwaitingDelegate = false;
        if (!s.helper) return;
        const std::string_view reply = accepted ? kUpHelperAccepted : kUpHelperRefused;
        (void)!::send(s.helper.get(), reply.data(), reply.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        s.helperWatch.cancel();
        s.helper.reset();
    }

    // ---- the device's packets ----------------------------------------------

    void attachDevice(Session& s, const std::string& device, std::int64_t mtu) {
        {
            std::lock_guard lock(mutex_);
            // The device name is stored even without a mirror, because interfaceStatistics needs
            // it.
            device_ = device;
        }
        if (!options_.mirror || device.empty()) return;
        const unsigned index = ::if_nametoindex(device.c_str());
        // A reconnection on the same device keeps the existing capture.
        if (s.capture && s.capture->interfaceIndex() == static_cast<int>(index)) return;
        s.captureWatch.cancel();
        s.capture.reset();
        // The mirror learns the device before the capture opens. An index of 0 means the name did
        // not resolve.
        options_.mirror->setDevice(TunnelDevice{device, static_cast<int>(index)});
        auto capture = index == 0 ? Result<std::unique_ptr<PacketCapture>>(failure(PlatformError{kPacketCaptureErrorDomain, ENODEV, "no such device"}))
                                  : PacketCapture::open(static_cast<int>(index), static_cast<std::size_t>(std::clamp<std::int64_t>(mtu + 256, 2048, 65536)));
        if (!capture) {
            // A capture failure is not fatal; the session goes on without capture.
            emitError(s, kOpenVpnPacketFlowSetupFailure, false, "packet capture: " + capture.error().description);
            return;
        }
        s.capture = std::move(*capture);
        const OpenVpnSessionId id = s.id;
        s.captureWatch = loop_.watchFd(s.capture->fd(), kFdReadable, [this, id](std::uint32_t events) {
            Session* session = current(id);
            if (session == nullptr) return;
            // The device going down (or not up yet) is reported as an error;
            // take it so the watch does not fire again, and read on.
            if (events & kFdError) session->capture->takeError();
            readCapture(*session);
        });
        armRead(s);
    }

    void readCapture(Session& s) {
        if (!s.capture) return;
        const std::shared_ptr<PacketFlow> flow = s.flow;
        const std::shared_ptr<TunnelDeviceMirror> mirror = options_.mirror;
        // Packets the device sent go to the mirror. Packets it received are written to the
        // session's flow.
        s.capture->readAvailable([&](bool sent, std::span<const PacketBytes> packets, std::span<const PacketProtocol> protocols) {
            if (sent) {
                // Through the mirror into the tap's pending read.
                mirror->deliverSent(packets, protocols);
            } else if (flow) {
                (void)flow->writePackets(packets, protocols);
            }
        });
    }

    // Keeps one read outstanding on the session's flow, so the tap sees the
    // packets the mirror hands over; what it reads is already on its way.
    void armRead(Session& s) {
        // Needs a flow and a mirror. readArmed keeps it to one outstanding read.
        if (!s.flow || s.readArmed || !options_.mirror) return;
        s.readArmed = true;
        std::weak_ptr<Engine> weak = weak_from_this();
        const OpenVpnSessionId id = s.id;
        s.flow->readPackets([weak, id](std::span<const PacketBytes>, std::span<const PacketProtocol>) {
            if (auto e = weak.lock()) {
                // Re-arming goes through the loop and current(), so a read that completes after
                // the session ended arms nothing.
                e->post([id](Engine& engine) {
                    Session* session = engine.current(id);
                    if (session == nullptr || session->finishing) return;
                    session->readArmed = false;
                    engine.armRead(*session);
                });
            }
        });
    }

    // ---- ending --------------------------------------------------------------

    void requestEnd(Session& s) {
        // A repeated request while the first request's terminate timer is pending does nothing.
        if (s.endRequested && s.terminateTimer.isPending()) return;
        s.endRequested = true;
        // With no daemon, or one that has already exited, only the flag is set.
        if (!s.daemon || s.daemon->exit()) return;
        if (s.terminateTimer.isPending() || s.killTimer.isPending()) return;
        // A daemon waiting for its up-helper cannot read management: let
        // the helper fail, which makes the daemon give up.
        if (s.helper || s.helperAwaitingDelegate) {
            ++s.settingsGeneration;
            answerHelper(s, false);
            s.settingsTimer.cancel();
        }
        // SIGTERM goes through management when that channel is open; otherwise the process is
        // signalled directly. After terminateAfter SIGTERM is sent again, and after killAfter
        // SIGKILL is sent, if the daemon is still there.
        if (s.management && s.management->isOpen()) s.management->send("signal SIGTERM");
        else s.daemon->signal(SIGTERM);
        const OpenVpnSessionId id = s.id;
        s.terminateTimer = postAfter(options_.terminateAfter, [id](Engine& e) {
            if (Session* session = e.current(id); session && session->daemon) session->daemon->signal(SIGTERM);
        });
        s.killTimer = postAfter(options_.killAfter, [id](Engine& e) {
            if (Session* session = e.current(id); session && session->daemon) session->daemon->signal(SIGKILL);
        });
    }

    void daemonExited(Session& s) {
        if (!s.daemon) return;
        std::optional<DaemonExit> exit;
        {
            // No statistics read may use the pid once it is reaped.
            std::lock_guard lock(mutex_);
            // When tryReap gives nothing, the statistics pid stays set and nothing else happens.
            exit = s.daemon->tryReap();
            if (exit) statisticsPid_ = 0;
        }
        if (!exit) return;
        // Takes the last output before release closes the pipe.
        readOutput(s);
        const bool requested = s.endRequested;
        release(s, /*kill=*/false);
        // An exit nobody asked for, with a failure status, is reported as fatal unless something
        // fatal was already reported. A clean exit that nobody asked for reports no error.
        if (!requested && !s.fatalReported && !exit->succeeded()) {
            emitError(s, kOpenVpnUnknownSessionError, true,
                      exit->signalled ? "openvpn ended by signal " + std::to_string(exit->status)
                                      : "openvpn ended with status " + std::to_string(exit->status));
        }
        finish(s);
    }

    // Closes everything the session holds; with `kill`, a daemon still
    // running is killed and reaped first.
    void release(Session& s, bool kill) {
        // Killing and reaping under the mutex means interfaceStatistics never reads from a pid
        // that has been reaped.
        if (s.daemon && kill) {
            std::lock_guard lock(mutex_);
            s.daemon->killAndReap();
            statisticsPid_ = 0;
        }
        s.tickTimer.cancel();
        s.managementTimer.cancel();
        s.terminateTimer.cancel();
        s.killTimer.cancel();
        s.settingsTimer.cancel();
        s.exitWatch.cancel();
        s.outputWatch.cancel();
        s.managementListenWatch.cancel();
        s.upListenWatch.cancel();
        s.helperWatch.cancel();
        s.captureWatch.cancel();
        s.management.reset();
        s.managementListener.reset();
        s.upListener.reset();
        s.helper.reset();
        s.helperAwaitingDelegate = false;
        s.capture.reset();
        s.daemon.reset();
        // The mirror forgets the device whenever a session is released.
        if (options_.mirror) options_.mirror->setDevice(std::nullopt);
        if (!s.folder.empty()) {
            std::error_code ec;
            // Removes the profile and the sockets. Errors are ignored.
            std::filesystem::remove_all(s.folder, ec);
            s.folder.clear();
        }
    }

    // The daemon is gone (or never ran): tear the settings down if they
    // were applied, then report DISCONNECTED and go on with the next session.
    void finish(Session& s) {
        if (s.finishing) return;
        s.finishing = true;
        s.tickTimer.cancel();
        // There is nothing to undo when settings were never requested.
        if (!s.settingsApplied) return disconnected(s.id);
        const OpenVpnSessionId id = s.id;
        auto d = delegate();
        if (!d) return disconnected(id);
        std::weak_ptr<Engine> weak = weak_from_this();
        auto answered = std::make_shared<std::atomic<bool>>(false);
        // A teardown slower than settingsTimeout fails the session. The shared flag lets whichever
        // comes first, the timer or the completion, act alone.
        s.settingsTimer = postAfter(options_.settingsTimeout, [id, answered](Engine& e) {
            if (answered->exchange(true)) return;
            if (Session* session = e.current(id)) {
                e.emitError(*session, kOpenVpnNetworkSettingsFailure, true, "network settings not torn down in time");
            }
            // disconnected runs even if the session no longer resolves; in that case it does
            // nothing.
            e.disconnected(id);
        });
        d->onAdapterNetworkSettings(owner_, id, std::nullopt, [weak, id, answered](std::optional<PlatformError> error) {
            if (answered->exchange(true)) return;
            if (auto e = weak.lock()) {
                e->post([id, error](Engine& engine) {
                    Session* session = engine.current(id);
                    if (session == nullptr) return;
                    session->settingsTimer.cancel();
                    if (error) {
                        engine.emitError(*session, kOpenVpnNetworkSettingsFailure, true,
                                         "network settings not torn down: " + error->description);
                    }
                    engine.disconnected(id);
                });
            }
        });
    }

    void disconnected(OpenVpnSessionId id) {
        Session* s = current(id);
        if (s == nullptr) return;
        // Release with kill also covers a session that ended before any daemon exit was seen.
        release(*s, /*kill=*/true);
        // The pointer is moved out before the pop, so the event can still use the session's id.
        std::shared_ptr<Session> done = std::move(sessions_.front());
        sessions_.pop_front();
        emitEvent(*done, OpenVpnAdapterEvent::disconnected);
        // Posted rather than called, so the next session starts after the current call chain
        // returns.
        post([](Engine& e) { e.startNext(); });
    }

    const std::shared_ptr<MainLoop> ownedLoop_;  // first: destroyed after everything watching it
    OpenVpnAdapter& owner_;
    const Options options_;
    MainLoop& loop_;

    // Guards everything below that other threads read.
    mutable std::mutex mutex_;
    std::weak_ptr<OpenVpnAdapterDelegate> delegate_;
    std::optional<AcceptedProfile> profile_;
    std::int32_t clockTickMs_ = 0;
    bool tunPersist_ = true;
    std::optional<ProfileRefusal> lastRefusal_;
    OpenVpnTransportStatistics transport_;
    // mutable because the const interfaceStatistics updates it.
    mutable OpenVpnInterfaceStatistics lastInterface_;
    pid_t statisticsPid_ = 0;
    std::string device_;

    std::atomic<OpenVpnSessionId> nextSession_{1};

    // Loop thread only. The front session is the one that runs.
    std::deque<std::shared_ptr<Session>> sessions_;
    bool shutDown_ = false;
};

// ---------------------------------------------------------------------------

std::shared_ptr<DaemonOpenVpnAdapter> DaemonOpenVpnAdapter::create(Options options) {
    return std::shared_ptr<DaemonOpenVpnAdapter>(new DaemonOpenVpnAdapter(std::move(options)));
}

std::shared_ptr<DaemonOpenVpnAdapter> DaemonOpenVpnAdapter::create() { return create(Options{}); }

// Without a loop in the options, the adapter makes its own loop and runs it on a thread it owns.
// ownLoop_ tells the destructor which case applies.
DaemonOpenVpnAdapter::DaemonOpenVpnAdapter(Options options) {
    MainLoop* loop = options.loop;
    std::shared_ptr<MainLoop> own;
    if (loop == nullptr) {
        own = std::make_shared<MainLoop>(MainLoop::Mode::real);
        loop = own.get();
    }
    ownLoop_ = own.get();
    engine_ = std::make_shared<Engine>(*this, std::move(options), *loop, std::move(own));
    if (ownLoop_ != nullptr) {
        // The daemon is forked from this thread (it dies with it), in the
        // network namespace the adapter was created in.
        thread_ = std::thread([loop] { loop->run(); });
    }
}

DaemonOpenVpnAdapter::~DaemonOpenVpnAdapter() {
    if (ownLoop_ != nullptr) {
        MainLoop* loop = ownLoop_;
        // Shutdown and stop run on the loop thread, so nothing on the loop runs alongside them,
        // and the join waits for both.
        loop->post([engine = engine_, loop] {
            engine->shutdown();
            loop->stop();
        });
        if (thread_.joinable()) thread_.join();
        engine_.reset();  // the loop goes with the engine's last holder
    } else {
        engine_->shutdown();
        engine_.reset();
    }
}

void DaemonOpenVpnAdapter::setDelegate(std::weak_ptr<OpenVpnAdapterDelegate> delegate) {
    engine_->setDelegate(std::move(delegate));
}

Result<OpenVpnAdapterEvaluation, OpenVpnAdapterError> DaemonOpenVpnAdapter::apply(const OpenVpnAdapterConfiguration& configuration) {
    return engine_->apply(configuration);
}

OpenVpnSessionId DaemonOpenVpnAdapter::connect(std::shared_ptr<PacketFlow> flow) { return engine_->connect(std::move(flow)); }

void DaemonOpenVpnAdapter::disconnect() { engine_->disconnect(); }

OpenVpnInterfaceStatistics DaemonOpenVpnAdapter::interfaceStatistics() const { return engine_->interfaceStatistics(); }

OpenVpnTransportStatistics DaemonOpenVpnAdapter::transportStatistics() const { return engine_->transportStatistics(); }

std::optional<ProfileRefusal> DaemonOpenVpnAdapter::lastRefusal() const { return engine_->lastRefusal(); }

DaemonOpenVpnAdapterSetup makeDaemonOpenVpnAdapterSetup(DaemonOpenVpnAdapter::Options options) {
    // One mirror is shared by the returned setup and every adapter the factory creates, since each
    // copy of the options holds the same pointer.
    auto mirror = std::make_shared<TunnelDeviceMirror>();
    options.mirror = mirror;
    return DaemonOpenVpnAdapterSetup{mirror, [options = std::move(options)]() -> std::shared_ptr<OpenVpnAdapter> {
                                         return DaemonOpenVpnAdapter::create(options);
                                     }};
}

}  // namespace halvo
