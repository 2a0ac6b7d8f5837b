// The tunnel as the machine's service, end to end (root only):
// scripts/openvpn-test-server.sh runs Debian's openvpn in a server
// namespace; in the client namespace the shipped HalvoVpnSystemTunnel runs
// as root, socket-activated by systemd-socket-activate (the protocol
// systemd itself uses), and the built HalvoVPNMac runs on its console as
// unprivileged users made for the test: one in the tunnel group, one not.
// What is checked is what a person and the machine would see: the console's
// answers and notices, and the client namespace's devices, routes and
// resolv.conf.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "App/tests/TestServerSupport.h"

#include "Platform/Foundation/UniqueFd.h"

// Runs the shipped tunnel service and the console application as real processes and checks what
// they leave on the client namespace. SetUp brings up the test server, a system group, a member
// and an outsider user, and snapshots links, routes and resolv.conf into before_. Each test starts
// the service under systemd-socket-activate and one console per user through setpriv, both wrapped
// in Child. Child turns the console's standard output into JSON lines: requests carry "id" and
// "call", answers carry the id without "call", and notices carry "ui". TearDown undoes everything
// in reverse: consoles, service, users, group, server, folder.
extern char** environ;

namespace halvo {
namespace {

using namespace testserver;

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

// Waits in real time for a condition other processes bring about.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    // The deadline is fixed once, and the condition is checked before the deadline is, so a
    // condition already true returns true even with a zero limit; at 50 ms per round, the default
    // 20 s allows about 400 checks.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// Adds to the server's needs the tools for dropping privileges, socket activation and making
// users, and the built application bundle.
std::optional<std::string> unavailable() {
    if (auto why = serverUnavailable()) return why;
    for (const char* tool : {"/usr/bin/setpriv", "/usr/bin/systemd-socket-activate", "/usr/sbin/useradd",
                             "/usr/sbin/groupadd"}) {
        if (!fs::exists(tool)) return std::string("needs ") + tool + " (scripts/setup.sh)";
    }
    if (!fs::exists(fs::path(HALVO_SHIPPED_APP_BUNDLE) / "HalvoVPNMac")) return "the bundle is not built";
    return std::nullopt;
}

// A process started by this test, with standard input and output as pipes
// (standard error to a file), killed and reaped at the end.
class Child {
public:
    Child(const std::vector<std::string>& command, const fs::path& errorFile) {
        // posix_spawn takes char* rather than const char*, so the arguments are copied into a
        // vector that lives until the spawn is done.
        std::vector<std::string> args = command;
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int in[2], out[2];
        // Every pipe end is close-on-exec, so the child keeps only what the dup2 actions place on
        // 0, 1 and 2; if a pipe fails, pid_ stays -1 and the object does nothing.
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        // The child's ends are closed in this process when the constructor returns, so the child's
        // exit gives end of file on output_ and closing input_ gives the child end of file.
        UniqueFd inRead(in[0]), outWrite(out[1]);
        input_.reset(in[1]);
        output_.reset(out[0]);
        UniqueFd error(::open(errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, inRead.get(), 0);
        posix_spawn_file_actions_adddup2(&actions, outWrite.get(), 1);
        posix_spawn_file_actions_adddup2(&actions, error.get(), 2);
        // argv[0] is used as a path, with no PATH search; a failed spawn leaves pid_ at -1, which
        // kill, exited and the destructor all treat as nothing to do.
        if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::fcntl(output_.get(), F_SETFL, O_NONBLOCK);
    }
    ~Child() {
        // Closing standard input first lets the console quit by itself; it gets 5 s before
        // SIGKILL.
        input_.reset();
        if (pid_ > 0) {
            // A clean end first (the console quits at the end of its input).
            if (!exited(5s)) kill(SIGKILL);
            reap();
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    [[nodiscard]] pid_t pid() const { return pid_; }
    void kill(int signal) {
        if (pid_ > 0) ::kill(pid_, signal);
    }
    bool exited(std::chrono::milliseconds limit) {
        if (pid_ <= 0) return true;
        // Polls without blocking; once reaped, pid_ becomes -1 so no later kill can reach a
        // recycled process id. A process never started counts as exited.
        const bool done = eventually([&] { return ::waitpid(pid_, &status_, WNOHANG) == pid_; }, limit);
        if (done) pid_ = -1;
        return done;
    }
    void reap() {
        // Blocks until the process ends; used after SIGKILL, when that is immediate.
        if (pid_ > 0) ::waitpid(pid_, &status_, 0);
        pid_ = -1;
    }
    void write(const std::string& line) {
        // One request per line, as the console reads them.
        const std::string text = line + "\n";
        (void)!::write(input_.get(), text.data(), text.size());
    }
    // The JSON lines printed so far.
    const std::vector<json>& lines() {
        // Reads until the non-blocking descriptor has nothing more; a partial line stays in
        // pending_ until its newline arrives.
        char buffer[65536];
        ssize_t n;
        while ((n = ::read(output_.get(), buffer, sizeof buffer)) > 0) pending_.append(buffer, static_cast<std::size_t>(n));
        for (auto newline = pending_.find('\n'); newline != std::string::npos; newline = pending_.find('\n')) {
            // Parsing without exceptions yields a discarded value for text that is not JSON, and
            // such lines are dropped.
            auto value = json::parse(pending_.substr(0, newline), nullptr, false);
            if (!value.is_discarded()) lines_.push_back(std::move(value));
            pending_.erase(0, newline + 1);
        }
        // Lines accumulate over the child's life, so this holds everything printed since it
        // started.
        return lines_;
    }
    // The first line for which `match` holds, waiting for it.
    std::optional<json> await(const std::function<bool(const json&)>& match, std::chrono::milliseconds limit = 60s) {
        std::optional<json> found;
        eventually(
            [&] {
                // Scans the whole history each round, so a line printed before this call is still
                // found; the first match wins, and a timeout returns an empty optional.
                for (const auto& line : lines()) {
                    if (match(line)) {
                        found = line;
                        return true;
                    }
                }
                return false;
            },
            limit);
        return found;
    }
    std::optional<json> answer(int id, std::chrono::milliseconds limit = 60s) {
        // The id alone is not enough: a line with "call" is a request, not the answer to one.
        // value() needs an object, hence the check first.
        return await([id](const json& l) { return l.is_object() && l.value("id", -1) == id && !l.contains("call"); },
                     limit);
    }

private:
    pid_t pid_ = -1;
    int status_ = 0;
    UniqueFd input_;
    UniqueFd output_;
    std::string pending_;
    std::vector<json> lines_;
};

// A user that could not be made keeps an empty name, which TearDown skips.
struct TestUser {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
};

class TunnelServiceEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = unavailable()) GTEST_SKIP() << *why;
        char pattern[] = "/tmp/halvo-service-e2e-XXXXXX";
        // mkdtemp fills in the X's of pattern itself.
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        ::chmod(dir_.c_str(), 0755);  // the users reach the socket and their homes through it

        // Keeps names short: process 1234567 gives "34567", so tag "s34567", group "hvg34567",
        // users "hvm34567" and "hvo34567", namespace "halvo-s34567-cli".
        const std::string id = std::to_string(::getpid() % 100000);
        tag_ = "s" + id;
        server_ = dir_ / "server";
        const auto up = capture("bash " + serverScript().string() + " up " + server_.string() + " " + tag_);
        ASSERT_TRUE(up.ok) << up.output;
        // Set only after the script succeeded, so TearDown takes the server down only when it came
        // up.
        serverUp_ = true;
        clientNamespace_ = "halvo-" + tag_ + "-cli";
        profile_ = readFile(server_ / "client.ovpn");
        ASSERT_FALSE(profile_.empty());

        group_ = "hvg" + id;
        ASSERT_TRUE(capture("groupadd --system " + group_).ok);
        groupMade_ = true;
        member_ = makeUser("hvm" + id, "--groups " + group_);
        outsider_ = makeUser("hvo" + id, "");
        ASSERT_FALSE(HasFatalFailure());

        fs::create_directories(dir_ / "run");
        ::chmod((dir_ / "run").c_str(), 0755);
        socket_ = dir_ / "run" / "tunnel.sock";
        // ip netns exec mounts this file over /etc/resolv.conf for processes in the namespace.
        resolvConf_ = fs::path("/etc/netns") / clientNamespace_ / "resolv.conf";
        // The snapshot waits for the kernel's link-local routes so that later comparisons do not
        // see them appear by themselves.
        awaitSettledRoutes(clientNamespace_);
        before_ = machineState();
    }

    void TearDown() override {
        // The consoles end before the service they talk to.
        apps_.clear();
        stopService();
        for (const auto& user : {member_, outsider_}) {
            if (!user.name.empty()) (void)capture("userdel " + user.name);
        }
        if (groupMade_) (void)capture("groupdel " + group_);
        if (serverUp_) {
            // The logs are printed only for a failed test, before the server's folder goes away.
            if (HasFailure()) {
                std::cerr << "--- service log:\n" << readFile(dir_ / "service.log");
                for (const auto& f : {"app-hvm.log", "app-hvo.log"}) std::cerr << "--- " << f << ":\n" << readFile(dir_ / f);
            }
            (void)capture("bash " + serverScript().string() + " down " + server_.string());
        }
        std::error_code error;
        // The error_code form does not throw, so a failed removal cannot turn into a failure in
        // TearDown.
        if (!dir_.empty()) fs::remove_all(dir_, error);
    }

    // Each user gets a system account without a home, a nologin shell and nogroup as primary
    // group; `groups` adds --groups for the member. The folder under dir_ is chowned to the user
    // so the application can write its config and data there.
    TestUser makeUser(const std::string& name, const std::string& groups) {
        TestUser user;
        const auto made = capture("useradd --system --no-create-home --shell /usr/sbin/nologin --gid nogroup " +
                                  groups + " " + name);
        EXPECT_TRUE(made.ok) << made.output;
        if (!made.ok) return user;
        const passwd* entry = ::getpwnam(name.c_str());
        EXPECT_NE(entry, nullptr);
        if (!entry) return user;
        user = TestUser{name, entry->pw_uid, entry->pw_gid};
        const fs::path home = dir_ / name;
        fs::create_directories(home);
        (void)!::chown(home.c_str(), user.uid, user.gid);
        return user;
    }

    // The service as systemd would start it: root, in the client namespace,
    // with the listening socket passed by socket activation.
    void startService() {
        std::error_code error;
        // A stale socket would end the wait below before this service's listener exists.
        fs::remove(socket_, error);
        const std::string extension = HALVO_SHIPPED_TUNNEL_BUNDLE;
        // "-E NAME" without a value passes this process's own value of NAME on to the program.
        service_ = std::make_unique<Child>(
            std::vector<std::string>{"/usr/bin/ip", "netns", "exec", clientNamespace_,
                                     "/usr/bin/systemd-socket-activate", "-l", socket_.string(),
                                     "-E", "HALVO_TUNNEL_SERVICE_GROUP=" + group_,
                                     "-E", "RUNTIME_DIRECTORY=" + (dir_ / "state").string(),
                                     "-E", "HALVO_BUNDLE=" + extension,
                                     "-E", "XDG_DATA_HOME=" + (dir_ / "service-data").string(),
                                     "-E", "ASAN_OPTIONS", "-E", "LSAN_OPTIONS", "-E", "UBSAN_OPTIONS", "-E", "PATH",
                                     extension + "/HalvoVpnSystemTunnel"},
            dir_ / "service.log");
        ASSERT_GT(service_->pid(), 0);
        // The socket appears once systemd-socket-activate listens; the service itself starts only
        // on the first connection.
        ASSERT_TRUE(eventually([&] { return fs::exists(socket_); })) << readFile(dir_ / "service.log");
        // What the socket unit sets: root:<group>, 0660.
        const auto permissions = capture("chown root:" + group_ + " " + socket_.string() + " && chmod 0660 " +
                                         socket_.string());
        ASSERT_TRUE(permissions.ok) << permissions.output;
    }
    void stopService() {
        if (!service_) return;
        // SIGTERM first, 10 s to finish, then SIGKILL.
        service_->kill(SIGTERM);
        if (!service_->exited(10s)) service_->kill(SIGKILL);
        service_.reset();
    }

    // HalvoVPNMac on its console as `user`, in the client namespace.
    Child& startApp(const TestUser& user) {
        const fs::path home = dir_ / user.name;
        // The name prefix picks the log file: "hvm34567" writes app-hvm.log, any other
        // app-hvo.log, the two names TearDown prints.
        const std::string log = user.name.substr(0, 3) == "hvm" ? "app-hvm.log" : "app-hvo.log";
        // env -i empties the environment, so the application sees only the variables listed here;
        // --init-groups gives the user's supplementary groups, which is how the member reaches the
        // 0660 socket.
        std::vector<std::string> command{
            "/usr/bin/ip", "netns", "exec", clientNamespace_, "/usr/bin/setpriv",
            "--reuid=" + std::to_string(user.uid), "--regid=" + std::to_string(user.gid), "--init-groups",
            "/usr/bin/env", "-i", "HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / "config").string(),
            "XDG_DATA_HOME=" + (home / "data").string(), "HALVO_BUNDLE=" + std::string(HALVO_SHIPPED_APP_BUNDLE),
            "HALVO_TUNNEL_SERVICE_SOCKET=" + socket_.string(), "PATH=/usr/bin:/bin"};
        // Sanitizer settings are passed on only where this process has them.
        for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"}) {
            if (const char* value = std::getenv(name)) command.push_back(std::string(name) + "=" + value);
        }
        command.push_back(std::string(HALVO_SHIPPED_APP_BUNDLE) + "/HalvoVPNMac");
        command.push_back("--console");
        apps_.push_back(std::make_unique<Child>(command, dir_ / log));
        Child& app = *apps_.back();
        // The console prints a line with "ready" before it takes requests; this is an expectation,
        // so the child is returned even when it never gets ready.
        EXPECT_TRUE(app.await([](const json& l) { return l.contains("ready"); }).has_value())
            << readFile(dir_ / log);
        return app;
    }

    std::string call(int id, const std::string& method, const json& args) {
        return json{{"id", id}, {"call", method}, {"args", args}}.dump();
    }
    // Asks for permission and connects with the test server's profile.
    std::optional<json> connect(Child& app, int firstId) {
        // The permission answer is checked only for being there, not for "granted", so the
        // outsider's test can go on to its connect; connect then gets up to 90 s.
        app.write(call(firstId, "HalvoVpnMacNative.requestPermissions", json::array()));
        auto permission = app.answer(firstId);
        if (!permission) return std::nullopt;
        app.write(call(firstId + 1, "HalvoVpnMacNative.connect", json::array({"test-server", profile_})));
        return app.answer(firstId + 1, 90s);
    }

    // What a session must not leave behind: links, routes and resolv.conf
    // of the client namespace.
    std::string machineState() {
        // cut keeps only each link's name from the one-line output, so changing flags and counters
        // do not alter the snapshot.
        return capture("ip -n " + clientNamespace_ + " -o link show | cut -d: -f2").output + "\n" +
               routeTables("ip -n " + clientNamespace_ + " -4") + "\n" + routeTables("ip -n " + clientNamespace_ + " -6") +
               "\n" + readFile(resolvConf_);
    }
    // The service running, and the member's application connected through it.
    Child* connectedMember() {
        // Returns nullptr on any failure, which the caller asserts on.
        startService();
        if (HasFatalFailure()) return nullptr;
        Child& app = startApp(member_);
        auto outcome = connect(app, 1);
        EXPECT_TRUE(outcome.has_value());
        if (!outcome) return nullptr;
        EXPECT_TRUE((*outcome)["resolve"]["errorCode"].is_null()) << outcome->dump();
        return (*outcome)["resolve"]["errorCode"].is_null() ? &app : nullptr;
    }
    bool tunnelDeviceExists() {
        // Any link whose line contains "utun" counts.
        return contains(capture("ip -n " + clientNamespace_ + " -o link show").output, "utun");
    }

    fs::path dir_;
    std::string tag_;
    fs::path server_;
    bool serverUp_ = false;
    std::string clientNamespace_;
    std::string profile_;
    std::string group_;
    bool groupMade_ = false;
    TestUser member_;
    TestUser outsider_;
    fs::path socket_;
    fs::path resolvConf_;
    std::string before_;
    std::unique_ptr<Child> service_;
    std::vector<std::unique_ptr<Child>> apps_;
};

TEST_F(TunnelServiceEndToEndTest, AMemberOfTheGroupRunsATunnelThroughTheRootService) {
    startService();
    ASSERT_FALSE(HasFatalFailure());
    Child& app = startApp(member_);
    // Asks for status notices before the first call.
    app.write(R"({"listen": "halvoVpnStatusChanged"})");
    app.write(call(1, "HalvoVpnMacNative.requestPermissions", json::array()));
    auto permission = app.answer(1);
    ASSERT_TRUE(permission.has_value());
    EXPECT_EQ((*permission)["resolve"], "granted") << permission->dump();

    app.write(call(2, "HalvoVpnMacNative.connect", json::array({"test-server", profile_})));
    auto connected = app.answer(2, 90s);
    ASSERT_TRUE(connected.has_value());
    ASSERT_TRUE((*connected)["resolve"]["errorCode"].is_null()) << connected->dump();
    EXPECT_TRUE(tunnelDeviceExists());
    // The name server the server pushes must be the one in the namespace's resolv.conf.
    EXPECT_TRUE(contains(readFile(resolvConf_), "192.0.2.53")) << "the pushed name server is in use";

    // The first read starts the recording; traffic; the second read lists it.
    app.write(call(3, "HalvoDesktop.invoke", json::array({"readAtlasTraffic", R"({"source":"vpn"})"})));
    // Only that an answer came; the recording starts with this read.
    ASSERT_TRUE(app.answer(3).has_value());
    // From this thread inside the namespace, not a process started for it:
    // both reads must fall within one recording lease (4.5 s) on a loaded
    // machine too.
    EXPECT_TRUE(talkToLocatedAddress(clientNamespace_));
    // This read lists what was recorded since the first one.
    app.write(call(4, "HalvoDesktop.invoke", json::array({"readAtlasTraffic", R"({"source":"vpn"})"})));
    auto atlas = app.answer(4);
    ASSERT_TRUE(atlas.has_value());
    ASSERT_TRUE((*atlas)["resolve"].is_string()) << atlas->dump();
    // The answer is a JSON string, searched as text for the country code of 81.2.69.160.
    EXPECT_TRUE(contains((*atlas)["resolve"].get<std::string>(), "\"GB\"")) << atlas->dump();

    app.write(call(5, "HalvoVpnMacNative.disconnect", json::array()));
    auto disconnected = app.answer(5);
    ASSERT_TRUE(disconnected.has_value());
    EXPECT_TRUE((*disconnected)["resolve"]["errorCode"].is_null()) << disconnected->dump();
    // Teardown of routes and DNS is not instant, so the comparison is retried for up to 20 s.
    EXPECT_TRUE(eventually([&] { return machineState() == before_; })) << machineState() << "\n---\n" << before_;
}

TEST_F(TunnelServiceEndToEndTest, AUserOutsideTheGroupIsToldWhyAndNothingStarts) {
    startService();
    ASSERT_FALSE(HasFatalFailure());
    Child& app = startApp(outsider_);
    // The connect is expected to be refused, not to time out.
    auto outcome = connect(app, 1);
    ASSERT_TRUE(outcome.has_value());
    // The permission answer is still in the console's history.
    const auto permission = app.answer(1);
    EXPECT_NE((*permission)["resolve"], "granted") << permission->dump();
    EXPECT_EQ((*outcome)["resolve"]["errorCode"], "permission_required") << outcome->dump();
    // A notice, not an answer: it carries "ui", and it must arrive within 5 s.
    const auto notice = app.await([](const json& l) { return l.value("ui", "") == "tunnelService"; }, 5s);
    ASSERT_TRUE(notice.has_value());
    EXPECT_EQ((*notice)["tunnelService"]["reason"], "not_in_group") << notice->dump();
    EXPECT_FALSE(tunnelDeviceExists());
    // Nothing was started, so the state must equal the snapshot at once.
    EXPECT_EQ(machineState(), before_);
}

TEST_F(TunnelServiceEndToEndTest, AnApplicationKilledMidSessionLeavesNothingBehind) {
    Child* app = connectedMember();
    ASSERT_NE(app, nullptr);
    // The session must have changed the state, or the check below would pass without any cleanup.
    ASSERT_NE(machineState(), before_);
    // Without a Disconnect, the service alone must notice the lost client and clean up.
    app->kill(SIGKILL);
    EXPECT_TRUE(eventually([&] { return machineState() == before_; })) << machineState() << "\n---\n" << before_;
}

TEST_F(TunnelServiceEndToEndTest, AServiceKilledMidSessionPutsTheMachineRightWhenItStartsAgain) {
    Child* app = connectedMember();
    ASSERT_NE(app, nullptr);
    // Reaped and released here, so stopService in TearDown has nothing left to stop.
    service_->kill(SIGKILL);
    service_->reap();
    service_.reset();
    // The device went with the process; its DNS and the server's host route
    // are still there.
    ASSERT_TRUE(eventually([&] { return !tunnelDeviceExists(); }));
    // Leftovers must be there for the restart to have something to put right.
    EXPECT_NE(machineState(), before_);

    // Like systemd, systemd-socket-activate starts the program on the first
    // connection; the service puts things right before it greets anyone.
    startService();
    ASSERT_FALSE(HasFatalFailure());
    // The Python client waits up to 20 s for the first bytes and prints their count; a timeout
    // raises and makes the command fail.
    const auto greeted = capture("ip netns exec " + clientNamespace_ +
                                 " python3 -c \"import socket; s=socket.socket(socket.AF_UNIX); s.connect('" +
                                 socket_.string() + "'); s.settimeout(20); print(len(s.recv(4096)))\"");
    ASSERT_TRUE(greeted.ok) << greeted.output;
    // Checked at once, without waiting, since the greeting comes only after the repair.
    EXPECT_EQ(machineState(), before_);

    // The application saw its tunnel fail; its next Connect, without a
    // Disconnect first, brings a new tunnel up through the restarted service.
    app->write(call(10, "HalvoVpnMacNative.getStatus", json::array()));
    auto status = app->answer(10);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ((*status)["resolve"]["state"], "failed") << status->dump();
    app->write(call(11, "HalvoVpnMacNative.connect", json::array({"test-server", profile_})));
    auto again = app->answer(11, 90s);
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE((*again)["resolve"]["errorCode"].is_null()) << again->dump();
    EXPECT_TRUE(tunnelDeviceExists());
    app->write(call(12, "HalvoVpnMacNative.disconnect", json::array()));
    auto disconnected = app->answer(12);
    ASSERT_TRUE(disconnected.has_value());
    EXPECT_TRUE(eventually([&] { return machineState() == before_; })) << machineState() << "\n---\n" << before_;
}

}  // namespace
}  // namespace halvo
