/*
 * Exercises runTool's contract and the sampler's use of it. Output comes back only from a run that
 * exits with status zero. Launch failures, an overflow past the inclusive 2 MiB limit and a missed
 * deadline all yield nothing. The child sees exactly the given environment and only its three
 * standard streams. Each test gets its own temporary directory, named by process id and test name
 * and removed afterwards, in which it writes small shell scripts to act as the tool. The last
 * tests check the fixed run the sampler builds for its helper, and where that helper is looked
 * for.
 */
#include "App/AtlasExplorer/ToolRunner.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "App/AtlasExplorer/AtlasDirectTraffic.h"

namespace halvo {
namespace {

class ToolRunnerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and test name keep concurrent runs and separate tests from sharing a
        // directory.
        dir_ = std::filesystem::temp_directory_path() /
               ("halvo-tools-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // A fixture tool: a shell script (the child's PATH is empty, so it names
    // its programs in full).
    std::string script(const std::string& name, const std::string& body) {
        // Writes a shebang line followed by the body, then marks the file executable so runTool
        // can launch it directly.
        const auto path = dir_ / name;
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        ::chmod(path.c_str(), 0755);
        return path.string();
    }
    // Each run gets LC_ALL=C as its whole environment and, unless given, a 10-second deadline.
    ToolRun run(std::string program, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
        ToolRun r;
        r.program = std::move(program);
        r.environment = {"LC_ALL=C"};
        r.deadline = deadline;
        return r;
    }
    // The state letter is two characters after the last ')' in /proc/<pid>/stat; rfind is used
    // because the command name inside the parentheses may itself contain ')'. For example, "812
    // (sleep) Z ..." counts as gone. A missing file also counts as gone.
    static bool processGone(const std::string& pidText) {
        // Gone, or a zombie waiting for whoever adopted it.
        std::ifstream stat("/proc/" + pidText + "/stat");
        std::string all;
        if (!std::getline(stat, all)) return true;
        const auto close = all.rfind(')');
        return close != std::string::npos && all.size() > close + 2 && all[close + 2] == 'Z';
    }
    // Returns the first line of a file a script wrote into the directory; the scripts use this to
    // report their pids.
    std::string read(const std::string& name) {
        std::ifstream in(dir_ / name);
        std::string text;
        std::getline(in, text);
        return text;
    }
    std::filesystem::path dir_;
};

TEST_F(ToolRunnerTest, YieldsTheOutputOfASuccessfulRun) {
    // A silent success gives an empty string, which is distinct from the empty optional a failure
    // gives.
    EXPECT_EQ(runTool(run(script("ok", "printf 'one\\ntwo\\n'"))), "one\ntwo\n");
    EXPECT_EQ(runTool(run(script("silent", "exit 0"))), "");
}

TEST_F(ToolRunnerTest, ExitStatusOtherThanZeroFails) {
    // Output written before a non-zero exit is discarded, and a death by signal fails the same
    // way.
    EXPECT_FALSE(runTool(run(script("three", "printf 'partial'; exit 3"))));
    EXPECT_FALSE(runTool(run(script("killed", "kill -9 $$"))));
}

TEST_F(ToolRunnerTest, AProgramThatCannotBeLaunchedFails) {
    // A missing file, a file without execute permission and an empty program name all fail to
    // launch.
    EXPECT_FALSE(runTool(run((dir_ / "missing").string())));
    std::ofstream(dir_ / "plain") << "not executable";
    EXPECT_FALSE(runTool(run((dir_ / "plain").string())));
    EXPECT_FALSE(runTool(run("")));
}

TEST_F(ToolRunnerTest, OutputLimitIsInclusive) {
    // 2097152 bytes is exactly the sampler's outputLimit; reaching it succeeds, one byte more
    // fails.
    const auto exact = runTool(run(script("exact", "exec /usr/bin/head -c 2097152 /dev/zero")));
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->size(), 2'097'152u);
    EXPECT_FALSE(runTool(run(script("over", "exec /usr/bin/head -c 2097153 /dev/zero"))));
    // A tool that keeps writing past the limit is stopped, not waited for.
    EXPECT_FALSE(runTool(run(script("endless", "exec /usr/bin/yes"))));
}

// The variable is set in this process; env printing only LC_ALL=C shows that the parent's
// environment does not pass through.
TEST_F(ToolRunnerTest, TheEnvironmentIsExactlyWhatIsGiven) {
    ::setenv("HALVO_SHOULD_NOT_LEAK", "1", 1);
    ToolRun r = run("/usr/bin/env");
    EXPECT_EQ(runTool(r), "LC_ALL=C\n");
    ::unsetenv("HALVO_SHOULD_NOT_LEAK");
}

// The child lists its own open descriptors, so the listing shows what runTool let it inherit.
TEST_F(ToolRunnerTest, OnlyStandardStreamsReachTheChild) {
    ToolRun r = run("/bin/ls");
    r.arguments = {"-l", "/proc/self/fd"};
    const auto listing = runTool(r);
    ASSERT_TRUE(listing);
    // Standard output is the pipe; its other end must not have leaked in.
    std::map<std::string, int> pipes;
    std::string stdoutPipe;
    std::istringstream lines(*listing);
    for (std::string line; std::getline(lines, line);) {
        // "lrwx------ 1 root root 64 ... 1 -> pipe:[1234]"
        const auto arrow = line.find(" -> ");
        if (arrow == std::string::npos) continue;
        const std::string target = line.substr(arrow + 4);
        // The descriptor number is the word just before " -> ".
        const std::string fd = line.substr(line.rfind(' ', arrow - 1) + 1, arrow - line.rfind(' ', arrow - 1) - 1);
        if (target.starts_with("pipe:")) ++pipes[target];
        if (fd == "1") stdoutPipe = target;
        if (fd == "0" || fd == "2") {
            EXPECT_EQ(target, "/dev/null") << line;
        }
    }
    ASSERT_TRUE(stdoutPipe.starts_with("pipe:")) << *listing;
    // The standard-output pipe must appear once; a second entry with the same pipe inode would
    // mean the runner's read end leaked into the child.
    EXPECT_EQ(pipes[stdoutPipe], 1) << *listing;
}

TEST_F(ToolRunnerTest, AHangingChildIsKilledWithItsGroupAtTheDeadline) {
    // The script prints partial output, starts a background sleep, records both pids and then
    // waits, so only the 300 ms deadline can end the run.
    const auto hang = script("hang", "printf 'partial'\n/bin/sleep 100 &\necho $! > " + (dir_ / "sleeper").string() +
                                         "\necho $$ > " + (dir_ / "shell").string() + "\nwait");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(runTool(run(hang, std::chrono::milliseconds(300))));
    // Finishing well under 5 seconds shows the run was killed rather than waited out for the
    // 100-second sleep.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    const std::string shell = read("shell");
    ASSERT_FALSE(shell.empty());
    // kill with signal 0 fails once the pid is gone; an unreaped zombie would still accept it.
    EXPECT_EQ(::kill(std::stoi(shell), 0), -1);  // reaped: no zombie of ours is left
    const std::string sleeper = read("sleeper");
    ASSERT_FALSE(sleeper.empty());
    // The killed sleep is adopted by another process and may stay a zombie briefly, so the check
    // polls up to 100 times at 10 ms (1 second).
    for (int i = 0; i < 100 && !processGone(sleeper); ++i) ::usleep(10'000);
    EXPECT_TRUE(processGone(sleeper));
}

TEST_F(ToolRunnerTest, AChildThatClosesItsOutputButStaysIsKilledAtTheDeadline) {
    const auto started = std::chrono::steady_clock::now();
    // Closing stdout gives the runner end-of-file, yet the process stays alive, so the deadline
    // still ends it and the printed "done" is not returned.
    EXPECT_FALSE(runTool(run(script("linger", "printf 'done'\nexec >&-\nexec /bin/sleep 100"),
                             std::chrono::milliseconds(300))));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

// --- the sampler's run of its helper ---

TEST_F(ToolRunnerTest, TheSamplerRunsItsHelperWithTheFixedArgumentsAndEnvironment) {
    // These are the fixed values the sampler runs its helper with.
    const ToolRun r = AtlasDirectTraffic::toolRun("/opt/halvo/halvo-nettop");
    EXPECT_EQ(r.program, "/opt/halvo/halvo-nettop");
    EXPECT_EQ(r.arguments, (std::vector<std::string>{"-n", "-L", "1", "-J", "bytes_in,bytes_out"}));
    EXPECT_EQ(r.environment, std::vector<std::string>{"LC_ALL=C"});
    EXPECT_EQ(r.readSize, 65'536u);
    EXPECT_EQ(r.outputLimit, 2'097'152u);
    EXPECT_EQ(r.deadline, std::chrono::seconds(10));

    // The fixture exits 9 or 8 unless its arguments and LC_ALL match. It prints a heading, one
    // connection line and one line that is no connection, and exactly one entry must survive.
    const auto fixture = script("nettop", R"([ "$*" = "-n -L 1 -J bytes_in,bytes_out" ] || exit 9
[ "$LC_ALL" = C ] || exit 8
printf 'heading,bytes_in,bytes_out\ntcp4 10.0.0.2:5000<->203.0.113.7:443,1200,800\n\377\376\n')");
    const auto sample = AtlasDirectTraffic::sample(AtlasDirectTraffic::toolRun(fixture));
    ASSERT_TRUE(sample);
    ASSERT_EQ(sample->size(), 1u);
    // 1200 bytes in plus 800 out gives 2000.
    EXPECT_EQ(sample->begin()->second.bytes, 2000);

    // A helper that exits with status 1 gives no sample at all.
    EXPECT_FALSE(AtlasDirectTraffic::sample(AtlasDirectTraffic::toolRun(script("fails", "exit 1"))));
}

TEST(AtlasDirectTrafficHelperTest, TheHelperIsLookedForBesideTheExecutable) {
    // The helper path is the directory of /proc/self/exe joined with the helper's file name.
    const std::filesystem::path path = AtlasDirectTraffic::helperPath();
    EXPECT_EQ(path.filename(), "halvo-nettop");
    EXPECT_EQ(path.parent_path(), std::filesystem::read_symlink("/proc/self/exe").parent_path());
}

}  // namespace
}  // namespace halvo
