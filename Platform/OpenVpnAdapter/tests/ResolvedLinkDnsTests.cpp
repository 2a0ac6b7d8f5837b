/*
 * Tests ResolvedLinkDns in two ways. The first test checks only how a TunnelDnsPlan is turned into
 * resolvectl argument lists. The fixture tests run those lists against a shell script at the
 * configured program path and a Unix socket bound at the configured varlink path. Each test gets a
 * fresh temporary folder, and the script appends every invocation's arguments as one line to a log
 * there, so the log shows the order of the commands. Tests copy and alter the options to make
 * available() fail, or rewrite the script body to make a command fail or hang.
 */
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "Platform/Foundation/UniqueFd.h"
#include "Platform/OpenVpnAdapter/tests/PlatformErrorPrinting.h"
#include "Platform/OpenVpnAdapter/ResolvedLinkDns.h"
#include "Platform/OpenVpnAdapter/TunnelSettingsError.h"

namespace halvo {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Commands = std::vector<std::vector<std::string>>;

// When the plan's third list is empty, the expected domain command routes every name with "~.",
// the second list's names go in bare, and default-route is true. When the third list has names,
// each gets a "~" prefix and default-route is false.
TEST(ResolvedLinkDns, CommandsRouteEveryNameOrOnlyTheMatchDomains) {
    EXPECT_EQ(ResolvedLinkDns::applyCommands(7, TunnelDnsPlan{{"10.8.0.1", "3fff::53"}, {"corp.example"}, {}}),
              (Commands{{"dns", "7", "10.8.0.1", "3fff::53"},
                        {"domain", "7", "corp.example", "~."},
                        {"default-route", "7", "true"}}));
    EXPECT_EQ(ResolvedLinkDns::applyCommands(12, TunnelDnsPlan{{"10.8.0.1"}, {}, {"corp.example", "lab.example"}}),
              (Commands{{"dns", "12", "10.8.0.1"},
                        {"domain", "12", "~corp.example", "~lab.example"},
                        {"default-route", "12", "false"}}));
}

// A stand-in resolvectl that logs its arguments, and a socket where
// resolved's would be.
class ResolvedLinkDnsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp fills in the XXXXXX in place, so after a non-null return the array holds the
        // path of the created folder.
        char pattern[] = "/tmp/halvo-resolved-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        folder_ = pattern;
        options_.varlinkSocketPath = (folder_ / "io.systemd.Resolve").string();
        options_.resolvectlProgram = (folder_ / "resolvectl").string();
        options_.timeout = 2s;
        // This is the calling thread's own network namespace, so the namespace check in
        // available() passes with the default options.
        options_.networkNamespacePath = "/proc/thread-self/ns/net";
        script("printf '%s\\n' \"$*\" >> " + (folder_ / "log").string());
        // The socket is only bound and never listens; binding is what creates a socket file at the
        // varlink path.
        socket_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // snprintf cuts the path to the size of sun_path, so the mkdtemp path has to stay shorter
        // than that to bind the intended name.
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", options_.varlinkSocketPath.c_str());
        ASSERT_EQ(::bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }
    void TearDown() override { fs::remove_all(folder_); }

    // Removing the old file first lets a new body replace it even after its mode was changed. The
    // owner-only rwx mode plus the #! line is what makes it runnable.
    void script(const std::string& body) {
        const fs::path path = options_.resolvectlProgram;
        fs::remove(path);
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        fs::permissions(path, fs::perms::owner_all);
    }
    // If the program never ran, the log file is missing and this returns an empty string.
    std::string log() const {
        std::ifstream in(folder_ / "log");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    fs::path folder_;
    UniqueFd socket_;
    ResolvedLinkDns::Options options_;
};

TEST_F(ResolvedLinkDnsTest, RunsTheCommandsInOrderAndReverts) {
    ResolvedLinkDns resolved(options_);
    ASSERT_TRUE(resolved.available());
    ASSERT_EQ(resolved.apply(7, TunnelDnsPlan{{"10.8.0.1"}, {}, {}}), std::nullopt);
    ASSERT_EQ(resolved.revert(7), std::nullopt);
    // revert is expected to log as one more command, after the three apply commands and in the
    // same order.
    EXPECT_EQ(log(), "dns 7 10.8.0.1\ndomain 7 ~.\ndefault-route 7 true\nrevert 7\n");
}

TEST_F(ResolvedLinkDnsTest, AvailableOnlyWithTheSocketAndAnExecutableProgram) {
    {
        auto missingSocket = options_;
        missingSocket.varlinkSocketPath = (folder_ / "none").string();
        EXPECT_FALSE(ResolvedLinkDns(missingSocket).available());
    }
    {
        auto notASocket = options_;
        // This path exists but is a regular file (the script), not a socket.
        notASocket.varlinkSocketPath = options_.resolvectlProgram;
        EXPECT_FALSE(ResolvedLinkDns(notASocket).available());
    }
    {
        // From another network namespace than resolved's.
        auto elsewhere = options_;
        // A mount-namespace file never equals the thread's network namespace, so the check has to
        // fail.
        elsewhere.networkNamespacePath = "/proc/self/ns/mnt";
        EXPECT_FALSE(ResolvedLinkDns(elsewhere).available());
    }
    // The socket is still in place, so only the program check can make available() false here.
    fs::permissions(options_.resolvectlProgram, fs::perms::owner_read | fs::perms::owner_write);
    // root may read anything, but executes only what has an x bit.
    EXPECT_FALSE(ResolvedLinkDns(options_).available());
}

TEST_F(ResolvedLinkDnsTest, FailuresAndHangsAreErrors) {
    struct Case {
        const char* name;
        std::string body;
        const char* says;
    };
    const std::vector<Case> cases = {
        {"fails", "exit 3", "status 3"},
        {"hangs", "exec sleep 30", "in time"},
    };
    // With 300 ms, the hanging case (sleep 30) ends within a fraction of a second through the
    // timeout path, whose message contains "in time".
    options_.timeout = 300ms;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        script(c.body);
        // Each case expects the DNS failure code and a description that contains the case's
        // phrase, for example "status 3" after "exit 3".
        auto error = ResolvedLinkDns(options_).apply(7, TunnelDnsPlan{{"10.8.0.1"}, {}, {}});
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code, kTunnelSettingsDnsFailed);
        EXPECT_NE(error->description.find(c.says), std::string::npos) << error->description;
    }
}

}  // namespace
}  // namespace halvo
