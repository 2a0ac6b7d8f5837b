// A stand-in for the openvpn daemon in adapter tests: takes the adapter's
// command line, speaks the management protocol as a --management-client,
// runs the --up command with the variables the daemon would give it, and
// plays one scenario.
//
//   halvo-fake-openvpn <scenario> <record file> <openvpn arguments...>
//
// Scenarios: connect, reconnect, refuse-term (ignores every way of asking
// it to stop), fatal, password, crash, auth_failure, silent (never opens management),
// stray_up (runs the up command from a grandchild).
//
// The record file gets "key value" lines the test reads: pid, folder,
// folder-mode, profile-mode, args, then the profile text.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string scenario;
int management = -1;
int signals = -1;
std::string pending;

void say(const std::string& line) {
    const std::string text = line + "\r\n";
    (void)!::write(management, text.data(), text.size());
}

// Waits for one command line or SIGTERM; returns "SIGTERM" for the signal,
// "" when the channel closed.
std::string nextCommand() {
    while (true) {
        const auto newline = pending.find('\n');
        if (newline != std::string::npos) {
            std::string line = pending.substr(0, newline);
            pending.erase(0, newline + 1);
            return line;
        }
        pollfd fds[2] = {{management, POLLIN, 0}, {signals, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents & POLLIN) {
            signalfd_siginfo info;
            (void)!::read(signals, &info, sizeof info);
            if (scenario != "refuse-term") return "SIGTERM";
            continue;
        }
        char buffer[1024];
        const ssize_t n = ::read(management, buffer, sizeof buffer);
        if (n <= 0) return "";
        pending.append(buffer, static_cast<std::size_t>(n));
    }
}

// Answers commands until one of `wanted` (or SIGTERM) comes.
std::string waitFor(const std::vector<std::string>& wanted) {
    while (true) {
        const std::string command = nextCommand();
        if (command.empty() || command == "SIGTERM") return command;
        if (command == "signal SIGTERM") {
            say("SUCCESS: signal SIGTERM thrown");
            if (scenario != "refuse-term") return "SIGTERM";
            continue;
        }
        say("SUCCESS: " + command);
        for (const std::string& w : wanted) {
            if (command == w) return command;
        }
    }
}

[[noreturn]] void exitSequence(int status) {
    say(">STATE:1797422715,EXITING,SIGTERM,,,,,");
    ::_exit(status);
}

int runUp(const std::string& command, const std::string& device) {
    std::fflush(stdout);
    const std::string line = command + " " + device + " 1500 0 10.214.0.2 255.255.255.0 init";
    std::vector<std::string> env = {
        "dev=" + device,
        "tun_mtu=1500",
        "ifconfig_local=10.214.0.2",
        "ifconfig_netmask=255.255.255.0",
        "route_network_1=203.0.113.0",
        "route_netmask_1=255.255.255.0",
        "route_gateway_1=10.214.0.1",
        "route_net_gateway=0.0.0.0",
        "foreign_option_1=dhcp-option DNS 10.214.0.1",
        "trusted_ip=10.213.0.1",
        "trusted_port=1194",
        "X509_0_CN=halvo-test-srv",
        "script_type=up",
    };
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        if (scenario == "stray_up" && ::fork() != 0) ::_exit(0);  // the up command runs from a grandchild
        // As the daemon does: split at blanks and run the program directly.
        std::vector<std::string> words;
        std::istringstream split(line);
        for (std::string w; split >> w;) words.push_back(w);
        std::vector<char*> argv;
        for (auto& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (scenario == "stray_up") {
        // Wait for the grandchild's connection to be turned away.
        ::sleep(1);
        return 1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    scenario = argv[1];
    const std::string record = argv[2];
    std::map<std::string, std::string> options;
    std::string args;
    for (int i = 3; i < argc; ++i) {
        args += std::string(i > 3 ? " " : "") + argv[i];
        if (argv[i][0] == '-' && argv[i][1] == '-' && i + 1 < argc) options[argv[i]] = argv[i + 1];
    }

    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    ::sigprocmask(SIG_BLOCK, &term, nullptr);
    signals = ::signalfd(-1, &term, SFD_CLOEXEC);

    const std::string config = options["--config"];
    const std::string folder = config.substr(0, config.rfind('/'));
    struct stat folderStat {}, profileStat {};
    ::stat(folder.c_str(), &folderStat);
    ::stat(config.c_str(), &profileStat);
    {
        std::ifstream in(config);
        std::stringstream profile;
        profile << in.rdbuf();
        std::ofstream out(record + ".tmp");
        out << "pid " << ::getpid() << "\n"
            << "folder " << folder << "\n"
            << "folder-mode " << std::oct << (folderStat.st_mode & 07777) << "\n"
            << "profile-mode " << (profileStat.st_mode & 07777) << std::dec << "\n"
            << "args " << args << "\n"
            << profile.str();
    }
    std::rename((record + ".tmp").c_str(), record.c_str());
    std::ofstream(record + ".starts", std::ios::app) << ::getpid() << "\n";

    if (scenario == "silent") {
        while (nextCommand() != "SIGTERM") {
        }
        return 0;
    }

    management = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, options["--management"].c_str(), sizeof address.sun_path - 1);
    if (::connect(management, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 1;
    say(">INFO:OpenVPN Management Interface Version 5 -- type 'help' for more info");
    say(">HOLD:Waiting for hold release:0");
    if (waitFor({"hold release"}) != "hold release") exitSequence(0);

    if (scenario == "fatal") {
        say(">FATAL:Cannot open TUN/TAP dev /dev/net/tun: No such file or directory (errno=2)");
        return 1;
    }
    if (scenario == "crash") return 3;
    if (scenario == "auth_failure") {
        say(">STATE:1797422712,EXITING,auth-failure,,,,,");
        return 0;
    }
    if (scenario == "password") {
        say(">PASSWORD:Need 'Auth' username/password");
        waitFor({});
        exitSequence(0);
    }

    say(">STATE:1797422710,WAIT,,,,,,");
    say(">STATE:1797422710,AUTH,,,,,,");
    std::printf("2026-12-16 12:05:10 PUSH: Received control message: 'PUSH_REPLY,route 203.0.113.0 255.255.255.0,"
                "redirect-gateway def1,dhcp-option DNS 10.214.0.1,ifconfig 10.214.0.2 255.255.255.0,tun-mtu 1500'\n");
    const int up = runUp(options["--up"], "lo");
    if (up != 0) {
        std::printf("WARNING: Failed running command (--up/--down): external program exited with error status: %d\n", up);
        std::printf("Exiting due to fatal error\n");
        return 1;
    }
    say(">STATE:1797422710,CONNECTED,SUCCESS,10.214.0.2,10.213.0.1,1194,,,");
    say(">BYTECOUNT:2533,2319");
    if (scenario == "reconnect") {
        say(">STATE:1797422720,RECONNECTING,ping-restart,,,,,");
        say(">STATE:1797422720,WAIT,,,,,,");
        say(">BYTECOUNT:0,54");
        say(">STATE:1797422721,CONNECTED,SUCCESS,10.214.0.2,10.213.0.1,1194,,,");
        say(">BYTECOUNT:300,400");
    }
    waitFor({});
    exitSequence(0);
}
