// The application's side of the machine's tunnel service, against the
// service's own listener and host in this process (a recording provider
// behind them) or against a stand-in that says what a test needs.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "Platform/Foundation/NotificationCenter.h"
#include "Platform/NetworkExtension/ExtensionProcessSession.h"
#include "Platform/NetworkExtension/ExtensionProviderHost.h"
#include "Platform/NetworkExtension/ProviderServiceListener.h"
#include "Platform/NetworkExtension/ServiceJournal.h"
#include "Platform/NetworkExtension/TunnelServiceAdmission.h"
#include "Platform/NetworkExtension/TunnelServiceNotice.h"

namespace halvo {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Keeps the start and stop completions instead of calling them, so a test decides when the tunnel
// connects or finishes stopping; app messages are answered at once with 'o','k'.
class StartRecordingProvider : public PacketTunnelProviderBase {
public:
    using PacketTunnelProviderBase::PacketTunnelProviderBase;
    void startTunnel(std::optional<ProviderStartOptions>, StartCompletion completion) override {
        starts.push_back(std::move(completion));
    }
    void stopTunnel(ProviderStopReason, StopCompletion completion) override { stops.push_back(std::move(completion)); }
    void handleAppMessage(std::vector<std::uint8_t>, MessageCompletion completion) override {
        if (completion) completion(std::vector<std::uint8_t>{'o', 'k'});
    }
    std::vector<StartCompletion> starts;
    std::vector<StopCompletion> stops;
};

// Returns an empty descriptor if creating, binding or listening fails, so callers only test the
// result.
UniqueFd listenAt(const fs::path& path) {
    UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The copy leaves the last byte of sun_path untouched, and the zeroed address keeps that byte
    // as the terminator.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (!socket || ::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(socket.get(), 8) != 0)
        return UniqueFd();
    return socket;
}

class TunnelServiceSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A separate folder per process and test keeps socket paths from colliding across runs.
        dir_ = fs::temp_directory_path() / ("halvo-service-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        socketPath_ = dir_ / "tunnel.sock";
        // Records the reason of each service notice posted while the test runs; tests compare the
        // list afterwards.
        notices_ = ScopedObservation(
            NotificationCenter::defaultCenter(),
            NotificationCenter::defaultCenter().addObserver(
                kTunnelServiceNoticeNotification, nullptr,
                [this](const Notification& n) { reasons_.push_back(n.userInfo.value("reason", "")); }));
    }
    void TearDown() override {
        // The session goes before the listener and the host, and the loop is drained so work they
        // posted runs before the folder is removed.
        session_.reset();
        listener_.reset();
        host_.reset();
        loop.runUntilIdle();
        fs::remove_all(dir_);
    }

    // The real service side: listener and host, with a recording provider.
    void serve() {
        ExtensionProviderHost::Options options;
        options.loop = &loop;
        // The host runs the recording provider; the listener then passes accepted connections to
        // it.
        host_ = ExtensionProviderHost::make(options);
        provider_ = std::make_shared<StartRecordingProvider>(host_);
        host_->run(provider_, nullptr);
        ProviderServiceListener::Options listen;
        listen.loop = &loop;
        // This process's own group stands for the tunnel group, so a run
        // as an ordinary user is admitted too.
        if (const group* own = ::getgrgid(::getgid())) listen.groupName = own->gr_name;
        // If listenAt failed, the listener is expected to be null and the assertion stops the
        // test.
        listener_ = ProviderServiceListener::make(listenAt(socketPath_), host_, listen);
        ASSERT_NE(listener_, nullptr);
    }

    // Replaces any earlier session; the reference stays valid while session_ holds it.
    ExtensionProcessSession& session() {
        ExtensionProcessSession::Options options;
        options.serviceSocket = socketPath_;
        options.loop = &loop;
        session_ = ExtensionProcessSession::make(std::move(options));
        return *session_;
    }

    // Bounded by five seconds of the virtual clock, so a missing event fails the test instead of
    // hanging it.
    bool runUntil(const std::function<bool()>& done) { return loop.runUntil(done, 5s); }

    MainLoop loop{MainLoop::Mode::virtualClock};
    fs::path dir_;
    fs::path socketPath_;
    std::shared_ptr<ExtensionProviderHost> host_;
    std::shared_ptr<StartRecordingProvider> provider_;
    std::unique_ptr<ProviderServiceListener> listener_;
    std::shared_ptr<ExtensionProcessSession> session_;
    ScopedObservation notices_;
    std::vector<std::string> reasons_;
};

TEST_F(TunnelServiceSessionTest, OneConnectionCarriesOneSession) {
    serve();
    auto& tunnel = session();
    ASSERT_TRUE(tunnel.startTunnel(ProviderStartOptions{}).ok());
    // The status turns to connecting as soon as the start is sent, before the provider hears of
    // it.
    EXPECT_EQ(tunnel.status(), VpnStatus::connecting);
    ASSERT_TRUE(runUntil([&] { return provider_->starts.size() == 1; }));
    EXPECT_EQ(host_->clientCount(), 1u);
    // Completing the start without an error is what makes the session report connected.
    provider_->starts[0](std::nullopt);
    ASSERT_TRUE(runUntil([&] { return tunnel.status() == VpnStatus::connected; }));

    std::optional<std::vector<std::uint8_t>> reply;
    // The reply comes from the provider's handleAppMessage through the service connection.
    ASSERT_TRUE(tunnel.sendProviderMessage({'q'}, [&](auto data) { reply = std::move(data); }).ok());
    ASSERT_TRUE(runUntil([&] { return reply.has_value(); }));
    EXPECT_EQ(*reply, (std::vector<std::uint8_t>{'o', 'k'}));

    tunnel.stopTunnel();
    ASSERT_TRUE(runUntil([&] { return provider_->stops.size() == 1; }));
    // The status reaches disconnected only after the provider's stop completion runs.
    provider_->stops[0]();
    ASSERT_TRUE(runUntil([&] { return tunnel.status() == VpnStatus::disconnected; }));
    // The session's connection goes with it; the next start makes another.
    ASSERT_TRUE(runUntil([&] { return host_->clientCount() == 0; }));
    ASSERT_TRUE(tunnel.startTunnel(ProviderStartOptions{}).ok());
    ASSERT_TRUE(runUntil([&] { return provider_->starts.size() == 2; }));
    // The listener accepted two connections: the second start could not reuse the first.
    EXPECT_EQ(listener_->accepted(), 2u);
    // No notice was posted on this successful path.
    EXPECT_TRUE(reasons_.empty());
}

TEST_F(TunnelServiceSessionTest, ClosingTheApplicationsEndStopsItsTunnel) {
    serve();
    auto& tunnel = session();
    ASSERT_TRUE(tunnel.startTunnel(ProviderStartOptions{}).ok());
    ASSERT_TRUE(runUntil([&] { return provider_->starts.size() == 1; }));
    provider_->starts[0](std::nullopt);
    ASSERT_TRUE(runUntil([&] { return tunnel.status() == VpnStatus::connected; }));
    session_.reset();  // as a killed application's socket closes
    // The service sees the closed connection and stops the provider even though no stop was
    // requested.
    ASSERT_TRUE(runUntil([&] { return provider_->stops.size() == 1; }));
}

TEST_F(TunnelServiceSessionTest, NobodyListeningFailsTheStartAndSaysWhy) {
    // With no listener on the path, the start fails at once rather than later through the status.
    auto& tunnel = session();
    auto started = tunnel.startTunnel(ProviderStartOptions{});
    ASSERT_FALSE(started.ok());
    EXPECT_NE(started.error().description.find("not installed or not running"), std::string::npos)
        << started.error().description;
    // The failure is also announced as a notice with reason not_running.
    EXPECT_EQ(reasons_, (std::vector<std::string>{"not_running"}));
    EXPECT_EQ(tunnel.status(), VpnStatus::disconnected);
}

// A stand-in service that greets every peer with `greeting` (or says
// nothing when none) and keeps the connection open.
class GreetingService {
public:
    GreetingService(MainLoop& loop, const fs::path& path, std::optional<ServiceGreeting> greeting)
        : listening_(listenAt(path)), greeting_(std::move(greeting)) {
        // On each readable event, accepts one peer, sends at most one greeting frame and keeps the
        // peer open, so the application never sees the connection close.
        watch_ = loop.watchFd(listening_.get(), kFdReadable, [this](std::uint32_t) {
            UniqueFd peer(::accept4(listening_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!peer) return;
            if (greeting_) {
                auto frame = encodeFrame(ExtensionToAppMessage{*greeting_});
                (void)!::write(peer.get(), frame->data(), frame->size());
            }
            peers_.push_back(std::move(peer));
        });
    }

private:
    UniqueFd listening_;
    std::optional<ServiceGreeting> greeting_;
    // Declared after listening_, so it is destroyed first and the watch ends before the listening
    // socket closes.
    FdWatch watch_;
    std::vector<UniqueFd> peers_;
};

TEST_F(TunnelServiceSessionTest, ARefusalFailsTheStartWithTheServicesReason) {
    GreetingService service(loop, socketPath_,
                            ServiceGreeting{false, "not_in_group", "This user is not a member.", false});
    auto& tunnel = session();
    // The call itself succeeds; the refusal arrives as the greeting and only then ends the
    // session.
    ASSERT_TRUE(tunnel.startTunnel(ProviderStartOptions{}).ok());
    ASSERT_TRUE(runUntil([&] { return tunnel.status() == VpnStatus::disconnected; }));
    ASSERT_TRUE(tunnel.lastError().has_value());
    EXPECT_EQ(tunnel.lastError()->domain, kTunnelServiceErrorDomain);
    // The session keeps the service's message as its error and posts the service's reason as a
    // notice.
    EXPECT_EQ(tunnel.lastError()->description, "This user is not a member.");
    EXPECT_EQ(reasons_, (std::vector<std::string>{"not_in_group"}));
}

TEST_F(TunnelServiceSessionTest, AdmissionIsAskedWithoutStartingAnything) {
    struct Case {
        const char* what;
        int service;  // 0 none, 1 the real one, 2 a refusal, 3 silence, 4 a socket nobody listens on
        bool admitted;
        const char* reason;
    };
    const Case cases[] = {
        {"nobody listens", 0, false, "not_running"},
        {"the service admits", 1, true, "root"},
        {"the service refuses", 2, false, "not_in_group"},
        {"the service says nothing", 3, false, "no_answer"},
        // Installed, but systemd is not listening now (restarting): not a
        // refusal of this user.
        {"the socket is there, nobody listens", 4, false, "no_answer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts without a socket file, so the next bind to the path does not fail on a
        // leftover.
        fs::remove(socketPath_);
        std::unique_ptr<GreetingService> standIn;
        listener_.reset();
        if (c.service == 1) serve();
        if (c.service == 2)
            standIn = std::make_unique<GreetingService>(loop, socketPath_,
                                                        ServiceGreeting{false, "not_in_group", "No.", false});
        if (c.service == 3) standIn = std::make_unique<GreetingService>(loop, socketPath_, std::nullopt);
        // Binds the path but never listens, so the file exists while connecting to it is refused;
        // the socket closes at the end of the case.
        if (c.service == 4) {
            UniqueFd bound(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::memcpy(address.sun_path, socketPath_.c_str(), socketPath_.string().size() + 1);
            ASSERT_EQ(::bind(bound.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        }
        // Shared with the probe: a failed case must not leave it a dangling answer.
        auto answer = std::make_shared<std::optional<TunnelServiceAdmission>>();
        checkTunnelServiceAdmission(loop, socketPath_, [answer](TunnelServiceAdmission a) { *answer = std::move(a); });
        EXPECT_FALSE(answer->has_value()) << "never inside the call";
        // A silent service: drain so the probe connects, then move the virtual clock past the
        // greeting timeout so the probe gives up.
        if (c.service == 3) {
            loop.runUntilIdle();
            loop.advance(kTunnelServiceGreetingTimeout + 1s);
        }
        ASSERT_TRUE(loop.runUntil([&] { return answer->has_value(); }, 10s));
        EXPECT_EQ((*answer)->admitted, c.admitted);
        if (c.service == 1) {
            // This test runs as root in CI and as a user elsewhere.
            EXPECT_EQ((*answer)->reason, ::getuid() == 0 ? "root" : "member");
        } else {
            EXPECT_EQ((*answer)->reason, c.reason);
        }
        // Once any case has called serve, the provider stays set; it must never have been asked to
        // start, since the probe only asks for admission.
        if (provider_) {
            EXPECT_TRUE(provider_->starts.empty());
        }
        loop.runUntilIdle();
    }
}

// A real peer of another user, as an application of a person whose login
// session began before the approved installer added them to the group: the
// service asks the group database, not the session's groups, so it is
// admitted at once; without the database's word it is refused, and the
// journal hears of it.
TEST_F(TunnelServiceSessionTest, AUserAddedToTheGroupDuringTheSessionIsAdmittedWithoutANewLogin) {
    // Only root can switch the child to another user.
    if (::getuid() != 0) GTEST_SKIP() << "needs root, to connect as another user";
    constexpr uid_t kNobody = 65534;
    struct Case {
        const char* what;
        std::vector<gid_t> databaseGroups;  // the user's groups in the group database
        const char* reason;
    };
    const Case cases[] = {
        {"added to the group while logged in", {kNobody, 0}, "member"},
        {"not in the group", {kNobody}, "not_in_group"},
    };
    std::vector<std::string> journal;
    // The sink collects journal lines written by the listener across both cases.
    setJournalSinkForTesting([&](const std::string& line) { journal.push_back(line); });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(socketPath_);
        ExtensionProviderHost::Options options;
        options.loop = &loop;
        host_ = ExtensionProviderHost::make(options);
        provider_ = std::make_shared<StartRecordingProvider>(host_);
        host_->run(provider_, nullptr);
        ProviderServiceListener::Options listen;
        listen.loop = &loop;
        listen.groupName = "root";  // gid 0 stands for the tunnel group
        // Stands in for the group database: it knows only the nobody user, with the case's group
        // list; gid 0 in that list is what admits.
        listen.userGroups = [&c](uid_t uid) -> std::optional<std::vector<gid_t>> {
            if (uid != kNobody) return std::nullopt;
            return c.databaseGroups;
        };
        listener_ = ProviderServiceListener::make(listenAt(socketPath_), host_, listen);
        ASSERT_NE(listener_, nullptr);
        ::chmod(socketPath_.c_str(), 0666);
        ::chmod(dir_.c_str(), 0755);

        // The peer: nobody, holding none of gid 0 in its own credentials.
        int out[2];
        // The pipe carries the greeting the child hears back to the parent.
        ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(out[0]);
            const gid_t none = kNobody;
            // Groups and gid are dropped while still root, and uid last, since after setuid the
            // child can no longer change them; exit codes 3, 4 and 5 tell which step failed.
            if (::setgroups(1, &none) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(3);
            int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::strncpy(address.sun_path, socketPath_.c_str(), sizeof address.sun_path - 1);
            if (::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(4);
            // A five-second receive timeout keeps the child from waiting for ever if no greeting
            // comes.
            timeval wait{5, 0};
            ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
            char greeting[4096];
            const ssize_t got = ::recv(socket, greeting, sizeof greeting, 0);
            if (got <= 0) ::_exit(5);
            (void)!::write(out[1], greeting, static_cast<std::size_t>(got));
            ::_exit(0);
        }
        ::close(out[1]);
        UniqueFd heard(out[0]);
        int status = -1;
        // waitpid is polled without blocking inside the loop, so the listener keeps accepting and
        // answering while the child waits for its greeting.
        ASSERT_TRUE(loop.runUntil([&] { return ::waitpid(child, &status, WNOHANG) == child; }, 10s));
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_EQ(WEXITSTATUS(status), 0) << "the peer could not connect or heard nothing";
        char bytes[4096];
        const ssize_t got = ::read(heard.get(), bytes, sizeof bytes);
        // The greeting must be longer than the frame header, which is stripped before decoding the
        // message.
        ASSERT_GT(got, static_cast<ssize_t>(kExtensionFrameHeaderBytes));
        auto greeting = decodeExtensionToApp(std::span<const std::uint8_t>(
            reinterpret_cast<const std::uint8_t*>(bytes) + kExtensionFrameHeaderBytes,
            static_cast<std::size_t>(got) - kExtensionFrameHeaderBytes));
        ASSERT_TRUE(greeting.ok());
        const auto* said = std::get_if<ServiceGreeting>(&*greeting);
        ASSERT_NE(said, nullptr);
        EXPECT_EQ(said->reason, c.reason);
        // Only the member reason counts as admitted.
        EXPECT_EQ(said->admitted, std::string(c.reason) == "member");
        listener_.reset();
        host_.reset();
        loop.runUntilIdle();
    }
    // Clears the sink before the captured journal vector goes out of scope.
    setJournalSinkForTesting(nullptr);
    // The admitted connection wrote no journal line; the refusal wrote exactly one, naming the
    // user and the reason.
    ASSERT_EQ(journal.size(), 1u) << "only the refusal is told";
    EXPECT_NE(journal[0].find("refused a connection of uid 65534"), std::string::npos) << journal[0];
    EXPECT_NE(journal[0].find("not_in_group"), std::string::npos) << journal[0];
}

}  // namespace
}  // namespace halvo
