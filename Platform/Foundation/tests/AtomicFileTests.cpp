/*
 * Exercises writeFileAtomically, createDirectories and readSmallFile inside a fresh temporary
 * folder for each test. The folder is named from the process id and the test name, and is wiped
 * before and after each test, so entryCount can show whether a temporary file was left behind.
 * Failed writes are produced in a forked child with a low RLIMIT_FSIZE. The parent survives to
 * check that the old contents are still whole.
 */
#include "Platform/Foundation/AtomicFile.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <functional>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace halvo {
namespace {

class AtomicFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("halvo-atomic-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Removes leftovers from an earlier run with the same pid and test name, so entryCount
        // starts at zero.
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    static std::string slurp(const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    static mode_t modeOf(const std::filesystem::path& p) {
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
        // Keeps only the permission, setuid, setgid and sticky bits, so a regular file written as
        // 0600 compares equal to 0600u.
        return st.st_mode & 07777;
    }
    std::size_t entryCount() const {
        return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir_), {}));
    }
    // Runs `body` in a child that may write at most `limit` bytes per file
    // (root ignores permissions, not this limit); answers the child's exit code.
    static int inChildWithFileSizeLimit(rlim_t limit, const std::function<int()>& body) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            // With SIGXFSZ ignored, a write past the limit fails with EFBIG instead of killing the
            // child, which is how the body can observe file_too_large.
            std::signal(SIGXFSZ, SIG_IGN);
            rlimit rl{limit, limit};
            ::setrlimit(RLIMIT_FSIZE, &rl);
            ::_exit(body());
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        // A child killed by a signal gives -1, which never matches the 0 the callers expect.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::filesystem::path dir_;
};

TEST_F(AtomicFileTest, WritesAndReplacesWithMode) {
    const auto file = dir_ / "state.json";
    ASSERT_FALSE(writeFileAtomically(file, "first"));
    EXPECT_EQ(slurp(file), "first");
    EXPECT_EQ(modeOf(file), 0600u);
    ASSERT_FALSE(writeFileAtomically(file, "second, longer"));
    EXPECT_EQ(slurp(file), "second, longer");
    ASSERT_FALSE(writeFileAtomically(file, ""));
    EXPECT_EQ(slurp(file), "");
    // A single entry means only state.json is there, after three replacements including an empty
    // one.
    EXPECT_EQ(entryCount(), 1u);  // no temporary file left behind
}

TEST_F(AtomicFileTest, FailedWriteLeavesOldContentAndNoTemporary) {
    const auto file = dir_ / "state.json";
    ASSERT_FALSE(writeFileAtomically(file, "old"));
    // A 4-byte limit makes the 4096-byte write fail in the child. The child exits 0 only if the
    // error is exactly file_too_large, and the parent's "old" content must survive.
    const int code = inChildWithFileSizeLimit(4, [&] {
        auto error = writeFileAtomically(file, std::string(4096, 'n'));
        return error == std::errc::file_too_large ? 0 : 1;
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(slurp(file), "old");
    EXPECT_EQ(entryCount(), 1u);
}

TEST_F(AtomicFileTest, MissingFolderFails) {
    EXPECT_EQ(writeFileAtomically(dir_ / "absent" / "f", "x"), std::errc::no_such_file_or_directory);
}

TEST_F(AtomicFileTest, CreatesFoldersPrivatelyAndRefusesAFileInThePath) {
    const auto nested = dir_ / "a" / "b" / "c";
    ASSERT_FALSE(createDirectories(nested, 0700));
    // Intermediate folders get the requested mode too, not just the last one.
    EXPECT_EQ(modeOf(dir_ / "a"), 0700u);
    EXPECT_EQ(modeOf(nested), 0700u);
    ASSERT_FALSE(createDirectories(nested, 0700));  // existing is fine

    ASSERT_FALSE(writeFileAtomically(dir_ / "plain", "x"));
    // A regular file in the middle of the path and a regular file at the target itself both give
    // not_a_directory.
    EXPECT_EQ(createDirectories(dir_ / "plain" / "sub", 0700), std::errc::not_a_directory);
    EXPECT_EQ(createDirectories(dir_ / "plain", 0700), std::errc::not_a_directory);
}

TEST_F(AtomicFileTest, ReadsSmallFilesOnly) {
    const auto file = dir_ / "f";
    EXPECT_EQ(readSmallFile(file, 10).error, std::errc::no_such_file_or_directory);
    ASSERT_FALSE(writeFileAtomically(file, "0123456789"));
    EXPECT_EQ(readSmallFile(file, 10).bytes, "0123456789");
    // The size limit is inclusive: the same 10 bytes pass with limit 10 and fail with 9.
    EXPECT_EQ(readSmallFile(file, 9).error, std::errc::file_too_large);
    EXPECT_FALSE(readSmallFile(dir_, 10).bytes);  // a folder is no file
}

}  // namespace
}  // namespace halvo
