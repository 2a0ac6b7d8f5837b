// GLib's default context run from a real MainLoop: timeouts, idles,
// descriptors and wake-ups from other threads all reach their callbacks.
#include "Platform/WebKit/GLibMainContextDriver.h"

#include <gtest/gtest.h>

#include <glib-unix.h>
#include <glib.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace halvo {
namespace {

// Each test gets a real-mode MainLoop with a ScopedMainLoop bound to it for the test's duration.
class GLibMainContextDriverTest : public ::testing::Test {
protected:
    MainLoop loop_{MainLoop::Mode::real};
    ScopedMainLoop installed_{loop_};
};

TEST_F(GLibMainContextDriverTest, RunsTimeoutsAndIdlesInOrder) {
    auto driver = GLibMainContextDriver::forLoop(loop_);
    ASSERT_TRUE(driver);
    // While a driver is held, asking again for the same loop returns that same driver.
    EXPECT_EQ(GLibMainContextDriver::forLoop(loop_), driver);  // one per loop

    std::vector<std::string> fired;
    // The 30 ms timeout is added before the idle, yet the idle is ready at once and must fire
    // first.
    g_timeout_add(30, [](gpointer data) -> gboolean {
        static_cast<std::vector<std::string>*>(data)->push_back("timeout");
        return G_SOURCE_REMOVE;
    }, &fired);
    g_idle_add([](gpointer data) -> gboolean {
        static_cast<std::vector<std::string>*>(data)->push_back("idle");
        return G_SOURCE_REMOVE;
    }, &fired);
    // Attaching on the owning thread does not wake the context: a kick does.
    driver->kick();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(loop_.runUntil([&] { return fired.size() == 2; }, std::chrono::seconds(5)));
    EXPECT_EQ(fired, (std::vector<std::string>{"idle", "timeout"}));
    // The 25 ms bound leaves slack under the 30 ms timeout and shows that it was not dispatched
    // early.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(25));
}

TEST_F(GLibMainContextDriverTest, DispatchesDescriptorSources) {
    auto driver = GLibMainContextDriver::forLoop(loop_);
    ASSERT_TRUE(driver);
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    int reads = 0;
    struct Context {
        int* reads;
    } context{&reads};
    // The callback returns G_SOURCE_CONTINUE, so the same source must fire again for the second
    // byte; each dispatch reads one byte.
    const guint id = g_unix_fd_add(pipeFds[0], G_IO_IN, [](gint fd, GIOCondition, gpointer data) -> gboolean {
        char byte;
        if (::read(fd, &byte, 1) == 1) ++*static_cast<Context*>(data)->reads;
        return G_SOURCE_CONTINUE;
    }, &context);
    driver->kick();
    ASSERT_EQ(::write(pipeFds[1], "x", 1), 1);
    EXPECT_TRUE(loop_.runUntil([&] { return reads == 1; }, std::chrono::seconds(5)));
    ASSERT_EQ(::write(pipeFds[1], "y", 1), 1);
    EXPECT_TRUE(loop_.runUntil([&] { return reads == 2; }, std::chrono::seconds(5)));
    // The source is removed before the descriptors close, so GLib never polls a closed descriptor.
    g_source_remove(id);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
}

TEST_F(GLibMainContextDriverTest, SourcesFromOtherThreadsWakeTheLoop) {
    auto driver = GLibMainContextDriver::forLoop(loop_);
    ASSERT_TRUE(driver);
    std::atomic<bool> ran{false};
    std::thread other([&] {
        // The sleep lets the loop start waiting first, so the invoke from another thread must wake
        // it without any kick.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        g_main_context_invoke(nullptr, [](gpointer data) -> gboolean {
            static_cast<std::atomic<bool>*>(data)->store(true);
            return G_SOURCE_REMOVE;
        }, &ran);
    });
    EXPECT_TRUE(loop_.runUntil([&] { return ran.load(); }, std::chrono::seconds(5)));
    other.join();
}

TEST_F(GLibMainContextDriverTest, ReleasesTheContextWhenTheLastHolderGoes) {
    auto driver = GLibMainContextDriver::forLoop(loop_);
    ASSERT_TRUE(driver);
    // Holding a driver makes this thread the owner of GLib's default context.
    EXPECT_TRUE(g_main_context_is_owner(g_main_context_default()));
    driver.reset();
    // Dropping the only reference gives up ownership of the default context.
    EXPECT_FALSE(g_main_context_is_owner(g_main_context_default()));
    // Drains whatever the release left queued on the loop before the fixture goes away.
    loop_.runUntilIdle();
}

// A source that is ready again at every step (a page flooding its view
// with messages) leaves the loop's own descriptors their turn.
TEST_F(GLibMainContextDriverTest, AnAlwaysReadySourceDoesNotStarveTheLoop) {
    auto driver = GLibMainContextDriver::forLoop(loop_);
    ASSERT_TRUE(driver);
    int steps = 0;
    // Returning G_SOURCE_CONTINUE keeps the idle ready at every step, which would starve a loop
    // that only served GLib.
    const guint busy = g_idle_add([](gpointer data) -> gboolean {
        ++*static_cast<int*>(data);
        return G_SOURCE_CONTINUE;
    }, &steps);
    driver->kick();
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    bool heard = false;
    FdWatch watch = loop_.watchFd(fds[0], kFdReadable, [&](std::uint32_t) { heard = true; });
    // The byte comes from the loop's own timer, so being heard proves that timers and descriptor
    // watches still ran while the idle kept firing.
    loop_.postAfter(std::chrono::milliseconds(50), [&] { [[maybe_unused]] auto n = ::write(fds[1], "x", 1); });
    EXPECT_TRUE(loop_.runUntil([&] { return heard; }, std::chrono::seconds(5)));
    EXPECT_GT(steps, 1);
    // The idle points at the local `steps`, so it must be removed before the test returns.
    g_source_remove(busy);
    ::close(fds[0]);
    ::close(fds[1]);
}

}  // namespace
}  // namespace halvo
