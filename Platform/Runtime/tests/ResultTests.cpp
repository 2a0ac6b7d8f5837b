/*
 * Death tests checking that reading the wrong side of a Result, or awaiting an empty Task, ends
 * the process with the named message.
 */
#include "Platform/Runtime/Result.h"
#include "Platform/Runtime/Task.h"

#include <gtest/gtest.h>

#include <string>

namespace halvo {
namespace {

// Misuse must stop the process in every build, NDEBUG included: these run in
// whatever configuration the suite was built with.
TEST(ResultDeathTest, ReadingTheWrongSideAborts) {
    // The threadsafe style re-runs the test binary in the child instead of forking mid-test, which
    // suits processes that may have started threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const Result<std::string> success = std::string("value");
    const Result<std::string> failed = failure(PlatformError{"Test", 1, "failed"});
    // done is a default Result<void>, which counts as a success, so its error() must abort as
    // well.
    const Result<void> done;
    EXPECT_EQ(*success, "value");
    EXPECT_EQ(failed.error().code, 1);
    EXPECT_DEATH((void)success.error(), "the error of a success");
    EXPECT_DEATH((void)failed.value(), "the value of a failure");
    EXPECT_DEATH((void)failed->size(), "the value of a failure");
    EXPECT_DEATH((void)done.error(), "the error of a success");
}

TEST(TaskDeathTest, AwaitingAnEmptyTaskAborts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            MainLoop loop(MainLoop::Mode::virtualClock);
            auto outer = [](Task<int> empty) -> Task<int> { co_return co_await std::move(empty); };
            spawn(loop, outer(Task<int>()));
            loop.runUntilIdle();
        },
        "an empty task was awaited");
    // A default-constructed Task<void> handed straight to spawn aborts too, without any outer task
    // awaiting it.
    EXPECT_DEATH(
        {
            MainLoop loop(MainLoop::Mode::virtualClock);
            spawn(loop, Task<void>());
            loop.runUntilIdle();
        },
        "an empty task was awaited");
}

}  // namespace
}  // namespace halvo
