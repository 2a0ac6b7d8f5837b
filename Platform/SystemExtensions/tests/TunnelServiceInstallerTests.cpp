// The tunnel service's installer (halvo-tunnel-install, run as the shipped
// program against a scratch root) and the installation query.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <tuple>

#include <nlohmann/json.hpp>

#include "Platform/SystemExtensions/SystemAccounts.h"
#include "Platform/SystemExtensions/TunnelServiceInstallation.h"
#include "Platform/SystemExtensions/TunnelServiceNames.h"
#include "Platform/SystemExtensions/installer/TunnelServiceInstaller.h"

namespace halvo {
namespace {

namespace fs = std::filesystem;
namespace ts = tunnelservice;
using Exit = ts::InstallerExit;

// The identifier names the source bundle folder, the installed copy and the query; the installer
// expects the bundle folder to be named after the CFBundleIdentifier, so changing only one of them
// makes the bundle refused.
constexpr const char* kIdentifier = "com.example.app.Tunnel";
// Matches alice's uid in the scratch passwd written by SetUp, and is the PKEXEC_UID that install()
// passes by default.
constexpr uid_t kAliceUid = 4242;

// Reads the whole file as bytes; a file that cannot be opened reads as the empty string rather
// than throwing.
std::string readText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
// The temporary ofstream is flushed and closed at the end of its statement, before chmod runs. The
// explicit chmod sets the mode whatever the umask is, and also on a file that already existed with
// another mode, as the tampered-copy test relies on with 0777.
void writeText(const fs::path& file, const std::string& text, mode_t mode = 0644) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    ::chmod(file.c_str(), mode);
}

// exit stays -1 when the child did not exit normally, for example when a signal killed it.
struct InstallerRun {
    int exit = -1;
    std::string out;
    std::string err;
};

// Every entry under a folder with what a rewrite would change.
using Snapshot = std::map<std::string, std::tuple<ino_t, long, long, mode_t, uid_t, std::string>>;
// Records, per path, what any rewrite would change: a rename-over changes the inode, an in-place
// write changes the nanosecond mtime, and chmod or chown changes the mode or owner. Comparing two
// snapshots therefore shows whether a run touched anything.
Snapshot snapshot(const fs::path& folder) {
    Snapshot out;
    // The recursive iterator does not follow directory links by default, so the enabled-socket
    // link is recorded as one entry and not descended into.
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        struct stat st {};
        ::lstat(entry.path().c_str(), &st);
        std::error_code ec;
        // lstat keeps links as links; the error_code overload makes an unreadable link give an
        // empty target instead of throwing.
        const auto target = S_ISLNK(st.st_mode) ? fs::read_symlink(entry.path(), ec).string() : std::string();
        out[entry.path().string()] = {st.st_ino, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_mode, st.st_uid, target};
    }
    return out;
}

// Each test gets its own scratch root holding account files and a freshly built source bundle.
// install() runs the installer shipped inside that bundle as a separate process against the root,
// and query() reads the result back through TunnelServiceInstallation.
class TunnelServiceInstallerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipped before base_ is set, so TearDown then finds base_ empty and removes nothing.
        if (::geteuid() != 0) GTEST_SKIP() << "the installer runs as root; these tests need root";
        // The pid and test name keep concurrent runs and consecutive tests apart; remove_all
        // clears whatever an interrupted earlier run left behind.
        base_ = fs::temp_directory_path() / ("halvo-tsi-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(base_);
        root_ = base_ / "root";
        // The root and its parent are set to 0755 explicitly, because the installer refuses a root
        // that users other than root could write to, and the umask alone would leave that open.
        fs::create_directories(root_ / "etc");
        ::chmod(base_.c_str(), 0755);
        ::chmod(root_.c_str(), 0755);
        // alice (4242) and bob (4343) exist but there is no halvovpn group yet, so a first install
        // has to create the group and add the requester to it.
        writeText(root_ / "etc/passwd",
                  "root:x:0:0:root:/root:/bin/bash\nalice:x:4242:4242::/home/alice:/bin/sh\n"
                  "bob:x:4343:4343::/home/bob:/bin/sh\n");
        writeText(root_ / "etc/group", "root:x:0:\nalice:x:4242:\nbob:x:4343:\n");
        writeText(root_ / "etc/gshadow", "root:*::\nalice:!::\nbob:!::\n", 0640);
        writeText(root_ / "etc/shadow", "root:*:19000:0:99999:7:::\nalice:!:19000:0:99999:7:::\nbob:!:19000::::::\n",
                  0640);
        // The folder name is identifier plus ".systemextension", the naming the installer checks
        // against CFBundleIdentifier.
        bundle_ = base_ / "src" / (std::string(kIdentifier) + ".systemextension");
        // Version "2" with short version "1.2" is printed by the installer as "installed version
        // 1.2 (2)".
        makeBundle("2", "1.2");
    }
    void TearDown() override {
        if (!base_.empty()) fs::remove_all(base_);
    }

    // The extension bundle: Info.json, a program, a resource and the
    // Service folder as the build ships it.
    void makeBundle(const std::string& version, const std::string& shortVersion) {
        // The identifier, program name and both version strings are read by the installer; they
        // are the keys the refusal cases corrupt.
        nlohmann::json info{{"CFBundleIdentifier", kIdentifier},
                            {"CFBundleExecutable", "HalvoVpnSystemTunnel"},
                            {"CFBundleVersion", version},
                            {"CFBundleShortVersionString", shortVersion}};
        writeText(bundle_ / "Info.json", info.dump());
        // The program embeds its version, so a new version changes its bytes and comparing the
        // installed copy with the source shows which one was installed.
        writeText(bundle_ / "HalvoVpnSystemTunnel", "#!/bin/sh\n# version " + version + "\nexit 0\n", 0755);
        writeText(bundle_ / "Resources/AtlasCountries.json", "{\"version\": \"" + version + "\"}", 0644);
        // The shipped units, policy and installer come from the folder the build defines as
        // HALVO_TEST_SERVICE_FOLDER; overwrite_existing lets makeBundle be called again over an
        // existing bundle when a test moves to a new version.
        fs::create_directories(bundle_ / "Service");
        for (const auto& entry : fs::directory_iterator(HALVO_TEST_SERVICE_FOLDER))
            fs::copy_file(entry.path(), bundle_ / "Service" / entry.path().filename(),
                          fs::copy_options::overwrite_existing);
    }

    // installedBundlePath is the path on a real system; underRoot places it inside the scratch
    // root.
    fs::path installed() const { return ts::underRoot(root_, ts::installedBundlePath(kIdentifier)); }
    fs::path unit(std::string_view name) const { return ts::underRoot(root_, ts::kUnitFolder) / name; }

    // Runs the installer shipped in the bundle, as root unless `asUser`.
    InstallerRun install(std::optional<std::string> pkexecUid = std::to_string(kAliceUid),
                std::optional<std::vector<std::string>> arguments = std::nullopt,
                std::optional<uid_t> asUser = std::nullopt) const {
        // argv[0] is the installer inside the bundle's own Service folder, so even the
        // rejected-bundle cases run the program the bundle ships.
        std::vector<std::string> args{(bundle_ / "Service" / ts::kInstallerFileName).string()};
        // Given arguments replace the defaults entirely; an empty vector runs the installer with
        // no arguments at all, which the usage test needs.
        if (arguments)
            args.insert(args.end(), arguments->begin(), arguments->end());
        else
            args.insert(args.end(), {"--root", root_.string(), "--bundle", bundle_.string()});
        // A fixed, minimal environment; only the sanitizer options are passed through, so a
        // sanitizer build of the installer reports the same way as the test.
        std::vector<std::string> env{"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
        for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"})
            if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
        // nullopt leaves PKEXEC_UID unset, which is how a run by hand looks, as opposed to a run
        // through pkexec.
        if (pkexecUid) env.push_back("PKEXEC_UID=" + *pkexecUid);
        const fs::path out = base_ / "stdout", err = base_ / "stderr";
        // The child sends stdout and stderr to files in base_, and the parent reads those files
        // only after waitpid has returned, so both are complete.
        const pid_t pid = ::fork();
        if (pid == 0) {
            const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            // 126 marks a failure to set up the child and 127 a failed execve; neither can come
            // from the test's own process.
            if (o < 0 || e < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0) ::_exit(126);
            // setgid must come before setuid, since once the uid is dropped the process may no
            // longer change its gid; the uid doubles as the gid, which matches alice's primary
            // group 4242.
            if (asUser && (::setgid(*asUser) != 0 || ::setuid(*asUser) != 0)) ::_exit(126);
            std::vector<char*> argv, envp;
            // argv and envp point into the child's copies of args and env, which stay alive until
            // execve replaces the process.
            for (auto& a : args) argv.push_back(a.data());
            for (auto& v : env) envp.push_back(v.data());
            argv.push_back(nullptr);
            envp.push_back(nullptr);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        return InstallerRun{WIFEXITED(status) ? WEXITSTATUS(status) : -1, readText(out), readText(err)};
    }

    // A failed inspect is recorded as a test failure, with the query's own description of the
    // error.
    TunnelServiceInstallation query() const {
        auto installation = TunnelServiceInstallation::inspect(root_, kIdentifier);
        EXPECT_TRUE(installation) << (installation ? "" : installation.error().description);
        return std::move(*installation);
    }

    // lstat makes a link fail the S_ISREG check instead of being followed; masking with 07777
    // keeps the setuid, setgid and sticky bits in the comparison.
    static void expectRootFile(const fs::path& file, mode_t mode) {
        struct stat st {};
        ASSERT_EQ(::lstat(file.c_str(), &st), 0) << file;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << file;
        EXPECT_EQ(st.st_mode & 07777, mode) << file;
        EXPECT_EQ(st.st_uid, 0u) << file;
        EXPECT_EQ(st.st_gid, 0u) << file;
    }

    // base_ holds everything the test creates: the scratch root, the source bundle, the run output
    // files and any files moved out of the bundle.
    fs::path base_;
    fs::path root_;
    fs::path bundle_;
};

TEST_F(TunnelServiceInstallerTest, InstallsCopyUnitsPolicyGroupAndMembership) {
    auto run = install();
    ASSERT_EQ(run.exit, 0) << run.err;
    // The installer prints the short version first, then the bundle version in parentheses.
    EXPECT_NE(run.out.find("installed version 1.2 (2)"), std::string::npos) << run.out;

    // The copy: root's, writable by root only, the program still executable.
    expectRootFile(installed() / "Info.json", 0644);
    expectRootFile(installed() / "HalvoVpnSystemTunnel", 0755);
    expectRootFile(installed() / "Resources/AtlasCountries.json", 0644);
    // The installer itself is copied along with the bundle, root-owned and executable.
    expectRootFile(installed() / "Service" / ts::kInstallerFileName, 0755);
    EXPECT_EQ(readText(installed() / "HalvoVpnSystemTunnel"), readText(bundle_ / "HalvoVpnSystemTunnel"));
    struct stat folder {};
    ASSERT_EQ(::lstat(installed().c_str(), &folder), 0);
    // The copied folder is checked separately, because expectRootFile accepts only regular files.
    EXPECT_EQ(folder.st_mode & 07777, 0755u);

    // Units: the socket as shipped, the service running the installed copy.
    expectRootFile(unit(ts::kSocketUnit), 0644);
    expectRootFile(unit(ts::kServiceUnit), 0644);
    EXPECT_EQ(readText(unit(ts::kSocketUnit)), readText(bundle_ / "Service" / ts::kSocketUnit));
    const auto service = readText(unit(ts::kServiceUnit));
    // ExecStart names the real-system path even though the file sits under the scratch root: the
    // root prefix only decides where the file is written, not what it says.
    EXPECT_NE(service.find("\nExecStart=/usr/local/lib/halvovpn/com.example.app.Tunnel.systemextension/HalvoVpnSystemTunnel\n"),
              std::string::npos)
        << service;
    // Once the program path is substituted, no trace of the placeholder may remain anywhere in the
    // unit.
    EXPECT_EQ(service.find(ts::kExecutablePlaceholder), std::string::npos);
    const auto socket = readText(unit(ts::kSocketUnit));
    // The socket is root's, and mode 0666 lets any local process connect to it.
    for (const char* line : {"ListenStream=/run/halvovpn-tunnel.sock", "SocketUser=root", "SocketMode=0666"})
        EXPECT_NE(socket.find(line), std::string::npos) << line;

    // The policy names the helper an installed application keeps.
    const auto policyFile = ts::underRoot(root_, ts::kPolicyFolder) / ts::kPolicyFile;
    expectRootFile(policyFile, 0644);
    const auto policy = readText(policyFile);
    EXPECT_NE(policy.find("<action id=\"com.halvovpn.tunnel.install\">"), std::string::npos);
    EXPECT_NE(policy.find("<allow_active>auth_admin</allow_active>"), std::string::npos);
    // The annotation must carry helperPath() exactly, between the tag's closing ">" and
    // "</annotate>".
    EXPECT_NE(policy.find(">" + std::string(ts::helperPath()) + "</annotate>"), std::string::npos) << policy;

    // Enabled as systemctl enable does it.
    EXPECT_EQ(fs::read_symlink(ts::underRoot(root_, ts::kSocketWantsFolder) / ts::kSocketUnit),
              "/etc/systemd/system/halvovpn-tunnel.socket");

    // The group (also in gshadow) with alice in it; bob untouched.
    EXPECT_NE(readText(root_ / "etc/gshadow").find("\nhalvovpn:"), std::string::npos);
    // The same state, read through the query that the application uses.
    auto installation = query();
    EXPECT_EQ(installation.bundleVersion(), "2");
    EXPECT_EQ(installation.bundleShortVersionString(), "1.2");
    EXPECT_TRUE(installation.unitsInstalled());
    EXPECT_TRUE(installation.socketEnabled());
    EXPECT_TRUE(installation.groupExists());
    EXPECT_TRUE(installation.isGroupMember(kAliceUid));
    // bob was not the requester, so he must not have been added.
    EXPECT_FALSE(installation.isGroupMember(4343));
    EXPECT_TRUE(installation.isActive("2", "1.2"));
    // isActive holds only when both the bundle version and the short version match the installed
    // copy.
    EXPECT_FALSE(installation.isActive("3", "1.3"));
    // Nothing staged is left beside the copy.
    EXPECT_EQ(std::distance(fs::directory_iterator(installed().parent_path()), fs::directory_iterator()), 1);
}

// Reinstalling the same version must leave every inode, mtime, mode, owner and link target under
// the root as it was.
TEST_F(TunnelServiceInstallerTest, SecondRunAtTheSameVersionWritesNothing) {
    ASSERT_EQ(install().exit, 0);
    const auto before = snapshot(root_);
    auto again = install();
    ASSERT_EQ(again.exit, 0) << again.err;
    EXPECT_NE(again.out.find("already installed"), std::string::npos) << again.out;
    EXPECT_EQ(snapshot(root_), before);
}

TEST_F(TunnelServiceInstallerTest, AnotherVersionReplacesTheCopyAndAddsAnotherUser) {
    ASSERT_EQ(install().exit, 0);
    // The service unit names the copy by identifier, not by version, so the service unit is
    // expected to come out identical after the upgrade.
    const auto oldService = readText(unit(ts::kServiceUnit));
    // A file the old version had and the new one lacks goes with it.
    writeText(bundle_ / "Resources/Old.dat", "old");
    ASSERT_EQ(install().exit, 0);
    fs::remove(bundle_ / "Resources/Old.dat");
    makeBundle("3", "1.3");

    // This time bob (4343) is the requester, so both users should end up in the group.
    auto run = install("4343");
    ASSERT_EQ(run.exit, 0) << run.err;
    EXPECT_NE(run.out.find("installed version 1.3 (3)"), std::string::npos) << run.out;
    EXPECT_EQ(readText(installed() / "HalvoVpnSystemTunnel"), readText(bundle_ / "HalvoVpnSystemTunnel"));
    EXPECT_FALSE(fs::exists(installed() / "Resources/Old.dat"));
    EXPECT_EQ(readText(unit(ts::kServiceUnit)), oldService);
    auto installation = query();
    EXPECT_TRUE(installation.isActive("3", "1.3"));
    EXPECT_TRUE(installation.isGroupMember(kAliceUid));
    EXPECT_TRUE(installation.isGroupMember(4343));
    // Exactly one entry beside the copy: no staged or backup folder survives the replacement.
    EXPECT_EQ(std::distance(fs::directory_iterator(installed().parent_path()), fs::directory_iterator()), 1);
}

// The copy claims the same version but its bytes and mode differ, so the installer must compare
// the contents and not trust the version alone; the output therefore reports an install, not
// "already installed".
TEST_F(TunnelServiceInstallerTest, ATamperedCopyIsReplaced) {
    ASSERT_EQ(install().exit, 0);
    writeText(installed() / "HalvoVpnSystemTunnel", "#!/bin/sh\nexit 1\n", 0777);
    auto run = install();
    ASSERT_EQ(run.exit, 0) << run.err;
    EXPECT_NE(run.out.find("installed version"), std::string::npos) << run.out;
    expectRootFile(installed() / "HalvoVpnSystemTunnel", 0755);
    EXPECT_EQ(readText(installed() / "HalvoVpnSystemTunnel"), readText(bundle_ / "HalvoVpnSystemTunnel"));
}

// A link or special file anywhere in what is copied refuses the bundle,
// before anything is installed.
TEST_F(TunnelServiceInstallerTest, RefusesLinksAndSpecialFilesInTheBundle) {
    // A file outside the bundle, so that a link pointing at it would pull outside content into the
    // copy.
    const fs::path secret = base_ / "secret";
    writeText(secret, "not for the service");
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> plant;
    };
    // Each case plants exactly one non-regular entry in a different part of the bundle: a
    // resource, the program, Info.json, the Service folder, a folder link, and a FIFO.
    const std::vector<Case> cases{
        {"resource link", [&](const fs::path& b) { fs::create_symlink(secret, b / "Resources/Linked.json"); }},
        {"program link",
         [&](const fs::path& b) {
             fs::remove(b / "HalvoVpnSystemTunnel");
             fs::create_symlink("/bin/true", b / "HalvoVpnSystemTunnel");
         }},
        {"Info.json link",
         [&](const fs::path& b) {
             // Info.json keeps valid content and is only reached through a link, so the refusal
             // can come only from the link itself, not from what the file says.
             fs::rename(b / "Info.json", base_ / "Info.json");
             fs::create_symlink(base_ / "Info.json", b / "Info.json");
         }},
        {"Service folder link",
         [&](const fs::path& b) {
             fs::rename(b / "Service", base_ / "Service");
             fs::create_symlink(base_ / "Service", b / "Service");
         }},
        {"folder link inside Resources", [&](const fs::path& b) { fs::create_directory_symlink("/etc", b / "Resources/etc"); }},
        {"pipe", [&](const fs::path& b) { ASSERT_EQ(::mkfifo((b / "Resources/pipe").c_str(), 0644), 0); }},
    };
    // Every case starts from a fresh bundle. The copies that earlier cases moved out into base_
    // are deleted too, because renaming a folder onto an existing non-empty one fails.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(bundle_.parent_path());
        fs::remove_all(base_ / "Service");
        fs::remove_all(base_ / "Info.json");
        makeBundle("2", "1.2");
        c.plant(bundle_);
        auto run = install();
        EXPECT_EQ(run.exit, static_cast<int>(Exit::badBundle)) << run.out << run.err;
        EXPECT_TRUE(run.err.find("link") != std::string::npos || run.err.find("not a regular") != std::string::npos)
            << run.err;
        // Exactly one newline on stderr: the refusal is reported as a single line.
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        EXPECT_FALSE(fs::exists(installed()));
        EXPECT_FALSE(fs::exists(unit(ts::kServiceUnit)));
        // The install folder may exist but must be empty, meaning nothing was staged before the
        // refusal.
        EXPECT_TRUE(!fs::exists(installed().parent_path()) || fs::is_empty(installed().parent_path()));
    }
}

// The bundle and every folder leading to it must be changeable only by root or by the requester.
// An open sticky folder is accepted, since in such a folder only an entry's owner may remove or
// rename it.
TEST_F(TunnelServiceInstallerTest, InstallsOnlyWhatRootOrTheRequesterOwnsAndNobodyElseCanWrite) {
    const uid_t bob = 4343;
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> change;
        bool installs;
    };
    const std::vector<Case> cases{
        {"the bundle folder open to everyone", [](const fs::path& b) { ::chmod(b.c_str(), 0777); }, false},
        {"a folder on the way open to everyone", [](const fs::path& b) { ::chmod(b.parent_path().c_str(), 0777); }, false},
        {"a folder on the way of another user", [&](const fs::path& b) { ASSERT_EQ(::chown(b.parent_path().c_str(), bob, bob), 0); }, false},
        {"the bundle of another user", [&](const fs::path& b) { ASSERT_EQ(::chown(b.c_str(), bob, bob), 0); }, false},
        {"a program everyone may write", [](const fs::path& b) { ::chmod((b / "HalvoVpnSystemTunnel").c_str(), 0777); }, false},
        {"a unit of another user", [&](const fs::path& b) { ASSERT_EQ(::chown((b / "Service" / ts::kServiceUnit).c_str(), bob, bob), 0); }, false},
        {"a resource folder another group may write",
         [&](const fs::path& b) {
             // Root owns the folder, but group 4343 with mode 0775 gives that group write access.
             ASSERT_EQ(::chown((b / "Resources").c_str(), 0, 4343), 0);
             ::chmod((b / "Resources").c_str(), 0775);
         },
         false},
        {"Info.json of another user", [&](const fs::path& b) { ASSERT_EQ(::chown((b / "Info.json").c_str(), bob, bob), 0); }, false},
        {"the requester's own bundle, its group may write",
         [&](const fs::path& b) {
             // Recursive iteration leaves out the bundle folder itself, so that folder is chowned
             // separately; with alice as the requester, her own group having write access is
             // accepted.
             for (const auto& entry : fs::recursive_directory_iterator(b)) ASSERT_EQ(::lchown(entry.path().c_str(), kAliceUid, kAliceUid), 0);
             ASSERT_EQ(::chown(b.c_str(), kAliceUid, kAliceUid), 0);
             ::chmod(b.c_str(), 0775);
         },
         true},
        {"in a sticky folder open to everyone", [](const fs::path& b) { ::chmod(b.parent_path().c_str(), 01777); }, true},
    };
    // Each case resets the install and unit folders, so that a copy left by an accepting case
    // cannot hide whether the next case installed anything.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(bundle_.parent_path());
        fs::remove_all(ts::underRoot(root_, ts::kInstallFolder));
        fs::remove_all(ts::underRoot(root_, ts::kUnitFolder));
        makeBundle("2", "1.2");
        c.change(bundle_);
        auto run = install();
        if (c.installs) {
            EXPECT_EQ(run.exit, static_cast<int>(Exit::done)) << run.out << run.err;
            EXPECT_TRUE(fs::exists(installed() / "HalvoVpnSystemTunnel"));
        } else {
            EXPECT_EQ(run.exit, static_cast<int>(Exit::badBundle)) << run.out << run.err;
            EXPECT_NE(run.err.find("may be changed by a user other than root"), std::string::npos) << run.err;
            EXPECT_FALSE(fs::exists(installed()));
            EXPECT_FALSE(fs::exists(unit(ts::kServiceUnit)));
        }
    }
}

TEST_F(TunnelServiceInstallerTest, UnitsAndPolicyAreTheInstallersOwnNotTheBundles) {
    // A bundle whose units would run something else as root, and whose
    // action would let anyone run anything without asking.
    std::string service = readText(bundle_ / "Service" / ts::kServiceUnit);
    // "[Service]\n" is 10 characters long, so the extra ExecStartPre line is inserted directly
    // after the section header.
    service.replace(service.find("[Service]\n"), 10, "[Service]\nExecStartPre=/tmp/planted\n");
    writeText(bundle_ / "Service" / ts::kServiceUnit, service);
    std::string policy = readText(bundle_ / "Service" / ts::kPolicyFile);
    // Every "auth_admin" (10 characters) becomes "yes"; the loop runs until no occurrence is left.
    for (std::size_t at; (at = policy.find("auth_admin")) != std::string::npos;) policy.replace(at, 10, "yes");
    writeText(bundle_ / "Service" / ts::kPolicyFile, policy);
    auto run = install();
    ASSERT_EQ(run.exit, 0) << run.out << run.err;
    // The installed unit is produced by the installer, so the line added to the bundle's unit
    // never reaches it.
    EXPECT_EQ(readText(unit(ts::kServiceUnit)).find("/tmp/planted"), std::string::npos);
    const auto installedPolicy = readText(ts::underRoot(root_, ts::kPolicyFolder) / ts::kPolicyFile);
    EXPECT_NE(installedPolicy.find("<allow_active>auth_admin</allow_active>"), std::string::npos) << installedPolicy;
}

TEST_F(TunnelServiceInstallerTest, RefusesAnIncompleteBundle) {
    // Rewrites a single key of Info.json and leaves all the others as they were.
    auto setInfo = [](const fs::path& b, const char* key, nlohmann::json value) {
        auto info = nlohmann::json::parse(readText(b / "Info.json"));
        info[key] = std::move(value);
        writeText(b / "Info.json", info.dump());
    };
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> spoil;
        const char* message;
    };
    // Each case breaks exactly one requirement, and the message names what broke: a truncated JSON
    // document, a non-string or escaping program name, an identifier that is a path, a program
    // without exec permission, a missing socket unit, a service unit without the placeholder, and
    // a folder named after another identifier.
    const std::vector<Case> cases{
        {"Info.json not JSON", [](const fs::path& b) { writeText(b / "Info.json", "{\"CFBundleIdentifier\":"); },
         "not a JSON object"},
        {"no program named", [&](const fs::path& b) { setInfo(b, "CFBundleExecutable", 3); }, "CFBundleExecutable"},
        {"program outside", [&](const fs::path& b) { setInfo(b, "CFBundleExecutable", "../x"); }, "CFBundleExecutable"},
        {"identifier a path", [&](const fs::path& b) { setInfo(b, "CFBundleIdentifier", "../../etc"); },
         "CFBundleIdentifier"},
        {"program not executable", [](const fs::path& b) { ::chmod((b / "HalvoVpnSystemTunnel").c_str(), 0644); },
         "not executable"},
        {"socket unit missing", [](const fs::path& b) { fs::remove(b / "Service" / ts::kSocketUnit); }, "is missing"},
        {"no program placeholder",
         [](const fs::path& b) { writeText(b / "Service" / ts::kServiceUnit, "[Service]\nExecStart=/bin/sh\n"); },
         "@TUNNEL_EXECUTABLE@"},
        // The bundle is named by its identifier, as the application finds it.
        {"folder named for another identifier",
         [&](const fs::path& b) { setInfo(b, "CFBundleIdentifier", "com.example.other.Tunnel"); },
         "after its CFBundleIdentifier"},
    };
    // Each run must be refused before any unit is written and before anything is left in the
    // install folder.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(bundle_.parent_path());
        makeBundle("2", "1.2");
        c.spoil(bundle_);
        auto run = install();
        EXPECT_EQ(run.exit, static_cast<int>(Exit::badBundle)) << run.out << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        EXPECT_FALSE(fs::exists(unit(ts::kServiceUnit)));
        EXPECT_TRUE(!fs::exists(installed().parent_path()) || fs::is_empty(installed().parent_path()));
    }
}

TEST_F(TunnelServiceInstallerTest, WithoutARequestingUserOnlyTheMembershipFails) {
    // Run by hand (no PKEXEC_UID): done, and it says who still has to be added.
    {
        // Without PKEXEC_UID, the run succeeds and reports who still has to be added; against a
        // scratch root it also reports starting nothing.
        auto run = install(std::nullopt);
        EXPECT_EQ(run.exit, 0) << run.out << run.err;
        EXPECT_NE(run.out.find("added no user to the group halvovpn"), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("started nothing: systemd is not the running init system"), std::string::npos) << run.out;
        EXPECT_FALSE(query().isGroupMember(kAliceUid));
    }
    // A uid that is not a number, a negative uid, and a uid that no passwd entry has.
    const std::vector<std::pair<std::optional<std::string>, std::string>> cases{
        {"alice", "is not a user id"},
        {"-1", "is not a user id"},
        {"99999", "no user with uid 99999"},
    };
    for (const auto& [uid, message] : cases) {
        // All of these cases carry a value; value_or only labels a case that would have none.
        SCOPED_TRACE(uid.value_or("(unset)"));
        auto run = install(uid);
        EXPECT_EQ(run.exit, static_cast<int>(Exit::noRequestingUser)) << run.out << run.err;
        EXPECT_NE(run.err.find(message), std::string::npos) << run.err;
        // Only the membership step fails: the copy is still installed and active, and alice is
        // still not in the group.
        auto installation = query();
        EXPECT_TRUE(installation.isActive("2", "1.2"));
        EXPECT_FALSE(installation.isGroupMember(kAliceUid));
    }
    // Root asks for itself: nothing to add, and that is no failure.
    auto run = install("0");
    EXPECT_EQ(run.exit, 0) << run.err;
}

TEST_F(TunnelServiceInstallerTest, UninstallKeepsWhatOthersUse) {
    ASSERT_EQ(install().exit, 0);
    // A second link in the wants folder keeps that folder non-empty, so uninstall must remove only
    // its own link and leave the folder in place.
    writeText(ts::underRoot(root_, ts::kSocketWantsFolder) / "other.socket", "", 0644);
    // An application installed with its installer: the next approval needs
    // the action.
    const auto helper = ts::underRoot(root_, ts::helperPath());
    fs::create_directories(helper.parent_path());
    writeText(helper, "#!/bin/sh\n", 0755);
    auto run = install(std::to_string(kAliceUid), std::vector<std::string>{"--root", root_.string(), "--uninstall"});
    EXPECT_EQ(run.exit, 0) << run.err;
    // symlink_status, because a dangling link counts as present this way, whereas fs::exists on
    // its own would follow the link.
    EXPECT_FALSE(fs::exists(fs::symlink_status(ts::underRoot(root_, ts::kSocketWantsFolder) / ts::kSocketUnit)));
    EXPECT_TRUE(fs::exists(ts::underRoot(root_, ts::kSocketWantsFolder) / "other.socket"));
    EXPECT_TRUE(fs::exists(ts::underRoot(root_, ts::kPolicyFolder) / ts::kPolicyFile));
    EXPECT_NE(run.out.find("kept the polkit action"), std::string::npos) << run.out;
}

TEST_F(TunnelServiceInstallerTest, UninstallRemovesWhatItInstalledButNoOriginalNotYetPutBack) {
    ASSERT_EQ(install().exit, 0);
    const fs::path state = ts::underRoot(root_, ts::kStateFolder);
    // A saved original that the service has not yet put back; uninstall must keep the state folder
    // and this file in it.
    writeText(state / "resolv.conf.original", "nameserver 192.168.1.1\n", 0600);
    const std::vector<std::string> uninstall{"--root", root_.string(), "--uninstall"};
    auto run = install(std::to_string(kAliceUid), uninstall);
    EXPECT_EQ(run.exit, 0) << run.out << run.err;
    // Every path the install created, including the wants folder made for the link, must be gone,
    // links included.
    for (const fs::path& gone : {unit(ts::kServiceUnit), unit(ts::kSocketUnit),
                                 ts::underRoot(root_, ts::kSocketWantsFolder) / ts::kSocketUnit,
                                 // made for the link, and empty now
                                 ts::underRoot(root_, ts::kSocketWantsFolder),
                                 ts::underRoot(root_, ts::kPolicyFolder) / ts::kPolicyFile,
                                 ts::underRoot(root_, ts::kInstallFolder)}) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(gone))) << gone;
    }
    EXPECT_TRUE(fs::is_directory(ts::underRoot(root_, ts::kUnitFolder))) << "the machine's own folders stay";
    EXPECT_EQ(readText(state / "resolv.conf.original"), "nameserver 192.168.1.1\n");
    EXPECT_NE(run.out.find("kept " + state.string()), std::string::npos) << run.out;
    EXPECT_FALSE(query().isActive("2", "1.2"));

    // Once the original is back, the state goes too; a second run finds nothing.
    fs::remove(state / "resolv.conf.original");
    run = install(std::to_string(kAliceUid), uninstall);
    EXPECT_EQ(run.exit, 0) << run.err;
    EXPECT_FALSE(fs::exists(state));
    run = install(std::to_string(kAliceUid), uninstall);
    EXPECT_EQ(run.exit, 0) << run.err;
    EXPECT_NE(run.out.find("nothing of the tunnel service was installed"), std::string::npos) << run.out;
    // Naming a bundle together with --uninstall is a usage error.
    EXPECT_EQ(install(std::to_string(kAliceUid), std::vector<std::string>{"--root", root_.string(), "--uninstall",
                                                                          "--bundle", bundle_.string()})
                  .exit,
              static_cast<int>(Exit::usage));
}

TEST_F(TunnelServiceInstallerTest, UsageNotRootAndUnsafeRootFail) {
    // Usage errors: no arguments, a missing --bundle, a relative root, a repeated option, an
    // unknown option, and --bundle without a value.
    const std::vector<std::vector<std::string>> usage{
        {},
        {"--root", root_.string()},
        {"--root", "relative", "--bundle", bundle_.string()},
        {"--root", root_.string(), "--bundle", bundle_.string(), "--root", root_.string()},
        {"--root", root_.string(), "--bundle", bundle_.string(), "--force"},
        {"--root", root_.string(), "--bundle"},
    };
    for (const auto& arguments : usage) {
        auto run = install(std::to_string(kAliceUid), arguments);
        EXPECT_EQ(run.exit, static_cast<int>(Exit::usage)) << run.err;
        EXPECT_NE(run.err.find("usage:"), std::string::npos) << run.err;
    }

    // Run as alice instead of root: refused with notRoot before anything else is checked.
    auto notRoot = install(std::to_string(kAliceUid), std::nullopt, kAliceUid);
    EXPECT_EQ(notRoot.exit, static_cast<int>(Exit::notRoot)) << notRoot.err;
    EXPECT_NE(notRoot.err.find("must run as root"), std::string::npos) << notRoot.err;

    // A bundle path that does not exist is a bad bundle, not a usage error.
    auto missing = install(std::to_string(kAliceUid), std::vector<std::string>{"--root", root_.string(), "--bundle",
                                                                                (base_ / "missing").string()});
    EXPECT_EQ(missing.exit, static_cast<int>(Exit::badBundle)) << missing.err;

    // A root folder (or a folder on the way) others could write in is refused.
    ::chmod(root_.c_str(), 0777);
    // Here the bundle itself is fine; it is writing under an open root that fails, so the result
    // is stepFailed rather than badBundle.
    auto openRoot = install();
    EXPECT_EQ(openRoot.exit, static_cast<int>(Exit::stepFailed)) << openRoot.err;
    ::chmod(root_.c_str(), 0755);
    fs::create_directories(root_ / "etc/systemd");
    // etc/systemd/system becomes a link that leads out of the root into base_; the installer must
    // refuse to write through it, so no unit may turn up in base_.
    fs::create_directory_symlink(base_, root_ / "etc/systemd/system");
    auto linked = install();
    EXPECT_EQ(linked.exit, static_cast<int>(Exit::stepFailed)) << linked.err;
    EXPECT_FALSE(fs::exists(base_ / ts::kServiceUnit));
}

TEST_F(TunnelServiceInstallerTest, SystemdAnalyzeVerifiesTheInstalledUnits) {
    const char* analyze = "/usr/bin/systemd-analyze";
    if (::access(analyze, X_OK) != 0) GTEST_SKIP() << "systemd-analyze is not installed (package systemd)";
    ASSERT_EQ(install().exit, 0);
    // The installed units, with ExecStart naming the installed copy inside
    // the scratch root (verify checks that the program exists).
    const fs::path units = base_ / "verify";
    fs::create_directories(units);
    auto service = readText(unit(ts::kServiceUnit));
    const std::string program = ts::installedBundlePath(kIdentifier).string();
    // Replaces the first occurrence of the real-system path, which is the one on the ExecStart
    // line.
    service.replace(service.find(program), program.size(), installed().string());
    writeText(units / ts::kServiceUnit, service);
    fs::copy_file(unit(ts::kSocketUnit), units / ts::kSocketUnit);
    const std::string command = std::string(analyze) + " verify --man=no " + (units / ts::kSocketUnit).string() + " " +
                                (units / ts::kServiceUnit).string() + " > " + (base_ / "verify.log").string() + " 2>&1";
    const int status = std::system(command.c_str());
    EXPECT_EQ(status, 0) << readText(base_ / "verify.log");
    // The log must be empty as well: even warnings that leave the exit status at 0 count as a
    // failure here.
    EXPECT_EQ(readText(base_ / "verify.log"), "");

    // The sandbox a root service with only CAP_NET_ADMIN can have: exposure
    // at most 2.5 of 10 (the threshold is in tenths).
    const std::string security = std::string(analyze) + " security --offline=true --threshold=25 " +
                                 (units / ts::kServiceUnit).string() + " > " + (base_ / "security.log").string() + " 2>&1";
    EXPECT_EQ(std::system(security.c_str()), 0) << readText(base_ / "security.log");
}

// With systemd running, the installer reloads it, replaces a running old
// version and starts the socket; with nothing changed it only makes sure the
// socket runs.
TEST_F(TunnelServiceInstallerTest, TellsARunningSystemdAboutChanges) {
    std::vector<std::string> calls;
    int systemctlStatus = 0;
    // Calls installTunnelService in-process, with a run hook in place of the real commands.
    TunnelServiceInstallerOptions options;
    options.root = root_;
    options.bundle = bundle_;
    options.requestingUid = std::to_string(kAliceUid);
    options.liveSystemd = true;
    // Commands other than systemctl are really executed, with an empty environment, and recorded
    // by file name only. systemctl is recorded with its arguments, is not run, and returns
    // systemctlStatus.
    options.run = [&](const std::vector<std::string>& argv) {
        std::string joined;
        for (const auto& a : argv) joined += (joined.empty() ? "" : " ") + a;
        if (argv.front() != "/usr/bin/systemctl") {
            calls.push_back(fs::path(argv.front()).filename().string());
            pid_t pid = ::fork();
            if (pid == 0) {
                std::vector<char*> args;
                for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
                args.push_back(nullptr);
                char* env[] = {nullptr};
                ::execve(args[0], args.data(), env);
                ::_exit(127);
            }
            int status = 0;
            ::waitpid(pid, &status, 0);
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        // Strips the "/usr/bin/" prefix, so "/usr/bin/systemctl daemon-reload" is recorded as
        // "systemctl daemon-reload".
        calls.push_back(joined.substr(std::string("/usr/bin/").size()));
        return systemctlStatus;
    };
    // On the first install the order of calls is checked: create the group, add the user, reload
    // systemd, stop both units, and only then start the socket.
    auto first = installTunnelService(options);
    EXPECT_EQ(first.exit, Exit::done) << first.message;
    EXPECT_EQ(calls, (std::vector<std::string>{"groupadd", "usermod", "systemctl daemon-reload",
                                               "systemctl stop halvovpn-tunnel.service halvovpn-tunnel.socket",
                                               "systemctl start halvovpn-tunnel.socket"}));
    calls.clear();
    // With the group and membership already in place and nothing changed, only the socket start
    // remains.
    auto second = installTunnelService(options);
    EXPECT_EQ(second.exit, Exit::done) << second.message;
    EXPECT_FALSE(second.changed);
    EXPECT_EQ(calls, (std::vector<std::string>{"systemctl start halvovpn-tunnel.socket"}));

    calls.clear();
    // A failing systemctl makes the whole run fail with stepFailed, with the failing step named in
    // the message.
    systemctlStatus = 1;
    auto failed = installTunnelService(options);
    EXPECT_EQ(failed.exit, Exit::stepFailed);
    EXPECT_NE(failed.message.find("cannot start the tunnel service socket"), std::string::npos) << failed.message;
}

// ---- the query -------------------------------------------------------------

TEST(TunnelServiceInstallationTest, NothingInstalledReadsAsNotInstalled) {
    // A plain test without the fixture: it needs neither root nor the installer, only files under
    // its own folder.
    const fs::path root = fs::temp_directory_path() / ("halvo-tsq-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "etc");
    // Neither account file mentions halvovpn, so the group reads as absent and no one counts as a
    // member.
    writeText(root / "etc/passwd", "alice:x:4242:4242::/home/alice:/bin/sh\n");
    writeText(root / "etc/group", "alice:x:4242:\n");
    auto installation = TunnelServiceInstallation::inspect(root, kIdentifier);
    ASSERT_TRUE(installation);
    EXPECT_EQ(installation->bundleVersion(), std::nullopt);
    EXPECT_FALSE(installation->unitsInstalled());
    EXPECT_FALSE(installation->socketEnabled());
    EXPECT_FALSE(installation->groupExists());
    EXPECT_FALSE(installation->isGroupMember(4242));
    // Empty version strings do not match the absence of an installed copy.
    EXPECT_FALSE(installation->isActive("", ""));

    // A link to the unit that is not there does not count as enabled.
    fs::create_directories(ts::underRoot(root, ts::kSocketWantsFolder));
    // A link whose target does not exist under the root does not count as an enabled socket.
    fs::create_symlink("/etc/systemd/system/halvovpn-tunnel.socket",
                       ts::underRoot(root, ts::kSocketWantsFolder) / ts::kSocketUnit);
    EXPECT_FALSE(TunnelServiceInstallation::inspect(root, kIdentifier)->socketEnabled());

    // Identifiers that are empty, contain a slash, start with a dot or contain ".." are refused.
    for (const char* bad : {"", "../x", "a/b", ".hidden", "a..b"}) EXPECT_FALSE(TunnelServiceInstallation::inspect(root, bad)) << bad;
    // An account file that cannot be read is an error, not "no group".
    fs::remove(root / "etc/group");
    // A folder in place of etc/group makes the read fail, which has to surface as an error.
    fs::create_directory(root / "etc/group");
    EXPECT_FALSE(TunnelServiceInstallation::inspect(root, kIdentifier));
    fs::remove_all(root);
}

TEST(SystemAccountsTest, ReadsMembershipByPrimaryGroupAndMemberList) {
    // The first argument is the passwd text and the second the group text. bob is a member through
    // his primary gid 999, which is halvovpn's gid; alice is a member through the member list,
    // where the empty entry between the commas is dropped.
    auto accounts = SystemAccounts::parse(
        "root:x:0:0:root:/root:/bin/bash\n"
        "alice:x:4242:4242::/home/alice:/bin/sh\n"
        "bob:x:4343:999::/home/bob:/bin/sh\n"      // halvovpn as primary group
        "carol:x:4444:4444::/home/carol\n"         // too few fields: skipped
        "dave:x:4545x:4545::/home/dave:/bin/sh\n"  // not a number: skipped
        "#eve:x:4646:4646::/:/bin/sh\n"
        "alice2:x:4242:1::/:/bin/sh\n",            // a second name for 4242: the first counts
        "root:x:0:\r\n"
        "halvovpn:x:999:alice,,frank\n"
        "broken:x:1000\n");
    EXPECT_TRUE(accounts.isMember(4242, "halvovpn"));
    EXPECT_TRUE(accounts.isMember(4343, "halvovpn"));
    EXPECT_FALSE(accounts.isMember(4444, "halvovpn"));
    EXPECT_FALSE(accounts.isMember(4545, "halvovpn"));
    EXPECT_FALSE(accounts.isMember(4646, "halvovpn"));
    // Root is not in halvovpn's member list and its primary gid is 0, not 999.
    EXPECT_FALSE(accounts.isMember(0, "halvovpn"));
    EXPECT_FALSE(accounts.isMember(4242, "missing"));
    // Of the two names for uid 4242, the first passwd line wins.
    EXPECT_EQ(accounts.userById(4242)->name, "alice");
    EXPECT_EQ(accounts.group("halvovpn")->members, (std::vector<std::string>{"alice", "frank"}));
    // The trailing carriage return on root's line does not spoil its gid.
    EXPECT_EQ(accounts.group("root")->gid, 0u);
    // A group line with too few fields yields no group.
    EXPECT_FALSE(accounts.group("broken"));

    // The largest accepted id is 4294967294; the all-ones value 4294967295, signs, leading spaces,
    // trailing characters and values beyond 32 bits are all refused.
    const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> ids{
        {"0", 0u}, {"4242", 4242u}, {"4294967294", 4294967294u}, {"4294967295", std::nullopt},
        {"", std::nullopt}, {"-1", std::nullopt}, {" 1", std::nullopt}, {"1x", std::nullopt},
        {"99999999999", std::nullopt}};
    for (const auto& [text, id] : ids) EXPECT_EQ(parseAccountId(text), id) << text;
    // Dots, dashes, underscores and a trailing "$" are accepted; an empty name, a leading dash,
    // spaces, colons, an inner "$", slashes and newlines are refused.
    for (const char* name : {"alice", "a.b-c_d", "machine$"}) EXPECT_TRUE(isSafeAccountName(name)) << name;
    for (const char* name : {"", "-rf", "a b", "a:b", "a$b", "a/b", "x\n"}) EXPECT_FALSE(isSafeAccountName(name)) << name;
}

}  // namespace
}  // namespace halvo
