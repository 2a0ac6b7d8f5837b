#include <sys/stat.h>
#include <unistd.h>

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

    ResolvConfFile::Options options() const { return {path_.string(), (folder_ / "state").string()}; }
    fs::path savedCopy() const { return folder_ / "state" / "resolv.conf.original"; }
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

TEST_F(ResolvConfFileTest, WritesOursInPlaceAndGivesTheOriginalBackByteForByte) {
    const ino_t before = inode();
    ResolvConfFile file(options());
    ASSERT_EQ(file.write(dns_, "tun3"), std::nullopt);
    EXPECT_TRUE(file.active());
    const std::string ours = readAll(path_);
    EXPECT_EQ(ours, ResolvConfFile::contents(dns_, "tun3"));
    EXPECT_EQ(ours.rfind(ResolvConfFile::kMarker, 0), 0u);
    EXPECT_NE(ours.find("\nnameserver 10.8.0.1\nnameserver 3fff::53\nsearch corp.example lab.example\n"), std::string::npos);
    EXPECT_EQ(inode(), before);  // in place: a bind mount over it stays
    // The copy that survives a crash: private.
    EXPECT_EQ(readAll(savedCopy()), kOriginal);
    struct stat info {};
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
    EXPECT_EQ(inode(), before);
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

TEST_F(ResolvConfFileTest, AStaleCopyIsDroppedWhenTheFileIsNoLongerOurs) {
    {
        ResolvConfFile crashed(options());
        ASSERT_EQ(crashed.write(dns_, "tun3"), std::nullopt);
    }
    writeAll(path_, "nameserver 192.168.7.7\n");
    ResolvConfFile next(options());
    ASSERT_EQ(next.restore(), std::nullopt);
    EXPECT_EQ(readAll(path_), "nameserver 192.168.7.7\n");
    EXPECT_FALSE(fs::exists(savedCopy()));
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
    ResolvConfFile blocked({path_.string(), (folder_ / "file" / "state").string()});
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
