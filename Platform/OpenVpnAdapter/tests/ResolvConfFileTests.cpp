#include <linux/capability.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "Platform/OpenVpnAdapter/tests/PlatformErrorPrinting.h"
#include "Platform/OpenVpnAdapter/ResolvConfFile.h"
#include "Platform/OpenVpnAdapter/TunnelSettingsError.h"

namespace halvo {

namespace {

namespace fs = std::filesystem;

std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeAll(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

class ResolvConfFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/halvo-resolv-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        folder_ = pattern;
        path_ = folder_ / "resolv.conf";
        writeAll(path_, kOriginal);
    }
    void TearDown() override { fs::remove_all(folder_); }

    ResolvConfFile::Options options() const { return optionsFor(path_, folder_ / "state"); }
    static ResolvConfFile::Options optionsFor(const fs::path& path, const fs::path& state) {
        ResolvConfFile::Options options;
        options.path = path.string();
        options.stateDirectory = state.string();
        return options;
    }
    fs::path savedCopy() const { return folder_ / "state" / "resolv.conf.original"; }
    // A temporary file of a replacement, left in the file's folder.
    bool temporaryLeft() const {
        for (const auto& entry : fs::directory_iterator(folder_)) {
            if (entry.path().filename().string().rfind(".resolv.conf.halvovpn-new", 0) == 0) return true;
        }
        return false;
    }
    ino_t inode() const {
        struct stat info {};
        ::stat(path_.c_str(), &info);
        return info.st_ino;
    }

    // Bytes that must come back exactly, without a final line end.
    static constexpr const char* kOriginal = "# from dhcp\nnameserver 192.168.1.1\nsearch home.example\n\toptions ndots:2";
    const TunnelDnsPlan dns_{{"10.8.0.1", "3fff::53"}, {"corp.example", "lab.example"}, {}};
    fs::path folder_;
    fs::path path_;
};

TEST_F(ResolvConfFileTest, ReplacesTheFileWholeAndGivesTheOriginalBackByteForByte) {
    ::chmod(path_.c_str(), 0640);
    ResolvConfFile file(options());
    ASSERT_EQ(file.write(dns_, "tun3"), std::nullopt);
    EXPECT_TRUE(file.active());
    const std::string ours = readAll(path_);
    EXPECT_EQ(ours, ResolvConfFile::contents(dns_, "tun3"));
    EXPECT_EQ(ours.rfind(ResolvConfFile::kMarker, 0), 0u);
    EXPECT_NE(ours.find("\nnameserver 10.8.0.1\nnameserver 3fff::53\nsearch corp.example lab.example\n"), std::string::npos);
    // Replaced by a rename, keeping the file's mode, with no temporary left.
    struct stat info {};
    ASSERT_EQ(::stat(path_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u);
    EXPECT_FALSE(temporaryLeft());
    // The copy that survives a crash: private.
    EXPECT_EQ(readAll(savedCopy()), kOriginal);
    ASSERT_EQ(::stat(savedCopy().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((folder_ / "state").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // A second write replaces ours and still restores the first original.
    const TunnelDnsPlan other{{"10.9.0.1"}, {}, {}};
    ASSERT_EQ(file.write(other, "tun3"), std::nullopt);
    EXPECT_EQ(readAll(path_), ResolvConfFile::contents(other, "tun3"));

    ASSERT_EQ(file.restore(), std::nullopt);
    EXPECT_FALSE(file.active());
    EXPECT_EQ(readAll(path_), kOriginal);
    ASSERT_EQ(::stat(path_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u);
    EXPECT_FALSE(fs::exists(savedCopy()));
}

TEST_F(ResolvConfFileTest, SomeoneElsesChangeIsKept) {
    ResolvConfFile file(options());
    ASSERT_EQ(file.write(dns_, "tun3"), std::nullopt);
    writeAll(path_, "nameserver 192.168.7.7\n");  // e.g. a DHCP client renewing
    ASSERT_EQ(file.restore(), std::nullopt);
    EXPECT_EQ(readAll(path_), "nameserver 192.168.7.7\n");
    EXPECT_FALSE(fs::exists(savedCopy()));
}

TEST_F(ResolvConfFileTest, AChangeBetweenTwoWritesBecomesTheOriginal) {
    ResolvConfFile file(options());
    ASSERT_EQ(file.write(dns_, "tun3"), std::nullopt);
    writeAll(path_, "nameserver 192.168.7.7\n");
    ASSERT_EQ(file.write(dns_, "tun3"), std::nullopt);
    EXPECT_EQ(readAll(savedCopy()), "nameserver 192.168.7.7\n");
    ASSERT_EQ(file.restore(), std::nullopt);
    EXPECT_EQ(readAll(path_), "nameserver 192.168.7.7\n");
}

TEST_F(ResolvConfFileTest, ACrashedRunsOriginalComesBackFromTheKeptCopy) {
    struct Case {
        const char* name;
        bool byWrite;  // recovered by the next write, else by a restore with nothing in force
    };
    for (const Case c : {Case{"restore", false}, Case{"write", true}}) {
        SCOPED_TRACE(c.name);
        writeAll(path_, kOriginal);
        {
            ResolvConfFile crashed(options());
            ASSERT_EQ(crashed.write(dns_, "tun3"), std::nullopt);
            // ... and the process ends without restoring.
        }
        ResolvConfFile next(options());
        if (c.byWrite) {
            ASSERT_EQ(next.write(dns_, "tun4"), std::nullopt);
            EXPECT_EQ(readAll(savedCopy()), kOriginal);  // not our own leftover
            ASSERT_EQ(next.restore(), std::nullopt);
        } else {
            ASSERT_EQ(next.restore(), std::nullopt);
        }
        EXPECT_EQ(readAll(path_), kOriginal);
        EXPECT_FALSE(fs::exists(savedCopy()));
    }
}

TEST_F(ResolvConfFileTest, AStaleCopyIsSetAsideWhenTheFileIsNoLongerOurs) {
    {
        ResolvConfFile crashed(options());
        ASSERT_EQ(crashed.write(dns_, "tun3"), std::nullopt);
    }
    writeAll(path_, "nameserver 192.168.7.7\n");
    ResolvConfFile next(options());
    ASSERT_EQ(next.restore(), std::nullopt);
    EXPECT_EQ(readAll(path_), "nameserver 192.168.7.7\n");
    EXPECT_FALSE(fs::exists(savedCopy()));
    // Never put back, so never deleted either.
    EXPECT_EQ(readAll(savedCopy().string() + ".superseded"), kOriginal);
}

// Runs a first write in a child process that is killed at `step`.
void writeKilledAt(ResolvConfFile::Options options, const std::string& step, const TunnelDnsPlan& dns) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        options.faultPoint = [step](const char* at) {
            if (step == at) ::raise(SIGKILL);
        };
        ResolvConfFile file(options);
        (void)file.write(dns, "tun3");
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the write never reached " << step;
}

TEST_F(ResolvConfFileTest, AKillAtEachStepOfAWriteLeavesTheOriginalToComeBack) {
    for (const char* step : {"original saved", "temporary written", "replaced"}) {
        SCOPED_TRACE(step);
        writeAll(path_, kOriginal);
        writeKilledAt(options(), step, dns_);
        // Whatever the kill left, a reader sees a whole file: ours or theirs.
        const std::string seen = readAll(path_);
        EXPECT_TRUE(seen == kOriginal || seen == ResolvConfFile::contents(dns_, "tun3")) << seen;
        ResolvConfFile next(options());
        ASSERT_EQ(next.restore(), std::nullopt);
        EXPECT_EQ(readAll(path_), kOriginal);
        EXPECT_FALSE(fs::exists(savedCopy()));
        EXPECT_FALSE(fs::exists(savedCopy().string() + ".superseded"));
        EXPECT_FALSE(temporaryLeft());
    }
}

TEST_F(ResolvConfFileTest, AFileOfAnotherOwnerKeepsItsOwnerEvenWithoutTheRightToChown) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a file of another owner";
    ASSERT_EQ(::chown(path_.c_str(), 4242, 4242), 0);
    // A child without CAP_CHOWN, as the service's unit runs it.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::prctl(PR_CAPBSET_DROP, CAP_CHOWN, 0, 0, 0) != 0) ::_exit(90);
        struct __user_cap_header_struct header {_LINUX_CAPABILITY_VERSION_3, 0};
        struct __user_cap_data_struct data[2] {};
        if (::syscall(SYS_capget, &header, data) != 0) ::_exit(91);
        data[0].effective &= ~(1u << CAP_CHOWN);
        data[0].permitted &= ~(1u << CAP_CHOWN);
        if (::syscall(SYS_capset, &header, data) != 0) ::_exit(92);
        ResolvConfFile file(options());
        ::_exit(file.write(dns_, "tun3") ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(readAll(path_), ResolvConfFile::contents(dns_, "tun3"));
    struct stat info {};
    ASSERT_EQ(::stat(path_.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 4242u);
    EXPECT_FALSE(temporaryLeft());
}

TEST_F(ResolvConfFileTest, AFileItCreatesIsReadableByEveryoneWhateverTheUmask) {
    fs::remove(path_);
    const mode_t previous = ::umask(077);
    ResolvConfFile file(options());
    const auto error = file.write(dns_, "tun3");
    ::umask(previous);
    ASSERT_EQ(error, std::nullopt);
    struct stat info {};
    ASSERT_EQ(::stat(path_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);
}

// A resolver file bind-mounted over the path (as `ip netns exec` does)
// refuses a rename: it is rewritten in place, and a kill inside that write
// still gets the original back. Root only: needs a mount namespace.
TEST_F(ResolvConfFileTest, ABindMountedFileIsWrittenInPlaceAndSurvivesAKillInsideTheWrite) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
    const fs::path source = folder_ / "namespace-resolv.conf";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int failures = 0;
        auto check = [&](bool ok, const std::string& what) {
            if (!ok) {
                std::fprintf(stderr, "failed: %s\n", what.c_str());
                ++failures;
            }
        };
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(90);
        writeAll(source, kOriginal);
        if (::mount(source.c_str(), path_.c_str(), nullptr, MS_BIND, nullptr) != 0) ::_exit(91);
        {
            ResolvConfFile file(options());
            check(!file.write(dns_, "tun3"), "write");
            check(readAll(source) == ResolvConfFile::contents(dns_, "tun3"), "written through the mount");
            check(!file.restore(), "restore");
            check(readAll(source) == kOriginal, "original back through the mount");
        }
        for (const char* step : {"original saved", "truncated", "written in place"}) {
            writeAll(source, kOriginal);
            const pid_t writer = ::fork();
            if (writer == 0) {
                auto killed = options();
                killed.faultPoint = [step](const char* at) {
                    if (std::strcmp(step, at) == 0) ::raise(SIGKILL);
                };
                ResolvConfFile file(killed);
                (void)file.write(dns_, "tun3");
                ::_exit(0);
            }
            int status = 0;
            ::waitpid(writer, &status, 0);
            check(WIFSIGNALED(status), std::string("killed at ") + step);
            ResolvConfFile next(options());
            check(!next.restore(), std::string("recovery after ") + step);
            check(readAll(source) == kOriginal, std::string("original back after ") + step);
            check(!fs::exists(savedCopy()), std::string("copy dropped after ") + step);
            check(!temporaryLeft(), std::string("no temporary beside the mount point after ") + step);
        }
        ::_exit(failures == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "see the failures above";
}

TEST_F(ResolvConfFileTest, RefusesLinksAndUnusableStateFolders) {
    // A link in a folder others can write (/tmp) is not followed, and
    // nothing is written through it.
    const fs::path target = folder_ / "elsewhere";
    writeAll(target, "keep\n");
    fs::remove(path_);
    fs::create_symlink(target, path_);
    ResolvConfFile linked(options());
    auto error = linked.write(dns_, "tun3");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, kTunnelSettingsDnsFailed);
    EXPECT_EQ(readAll(target), "keep\n");
    EXPECT_FALSE(linked.active());

    // The state folder's path runs through a regular file.
    fs::remove(path_);
    writeAll(path_, kOriginal);
    writeAll(folder_ / "file", "");
    ResolvConfFile blocked(optionsFor(path_, folder_ / "file" / "state"));
    error = blocked.write(dns_, "tun3");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, kTunnelSettingsDnsFailed);
    EXPECT_EQ(readAll(path_), kOriginal);  // nothing written without a kept copy
}

TEST_F(ResolvConfFileTest, AMissingFileComesBackEmpty) {
    fs::remove(path_);
    ResolvConfFile file(options());
    ASSERT_EQ(file.write(dns_, "tun3"), std::nullopt);
    EXPECT_EQ(readAll(path_), ResolvConfFile::contents(dns_, "tun3"));
    ASSERT_EQ(file.restore(), std::nullopt);
    EXPECT_EQ(readAll(path_), "");
}

}  // namespace
}  // namespace halvo
