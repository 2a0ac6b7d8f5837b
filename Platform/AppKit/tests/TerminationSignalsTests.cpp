#include "Platform/AppKit/TerminationSignals.h"

#include <gtest/gtest.h>

#include <signal.h>

#include "Platform/AppKit/Application.h"

namespace halvo {
namespace {

class DeferringDelegate : public ApplicationDelegate {
public:
    int asked = 0;
    TerminateReply applicationShouldTerminate(Application&) override {
        ++asked;
        return TerminateReply::later;
    }
};

bool handlerIs(int signo, void (*handler)(int)) {
    struct sigaction current {};
    ::sigaction(signo, nullptr, &current);
    return current.sa_handler == handler;
}

TEST(TerminationSignals, SignalsBecomeTerminateRequestsOnTheLoop) {
    MainLoop loop(MainLoop::Mode::virtualClock);
    Application app;
    auto delegate = std::make_shared<DeferringDelegate>();
    app.setDelegate(delegate);
    struct sigaction before {};
    ::sigaction(SIGTERM, nullptr, &before);
    {
        auto routing = TerminationSignals::install(loop, app);
        ASSERT_TRUE(routing);
        EXPECT_FALSE(TerminationSignals::install(loop, app));  // one at a time

        ASSERT_EQ(::raise(SIGTERM), 0);
        EXPECT_EQ(delegate->asked, 0);  // nothing runs in the handler itself
        loop.runUntilIdle();
        EXPECT_EQ(delegate->asked, 1);
        EXPECT_TRUE(app.isTerminationPending());

        // A second signal while the quit waits for its answer is ignored.
        ASSERT_EQ(::raise(SIGINT), 0);
        loop.runUntilIdle();
        EXPECT_EQ(delegate->asked, 1);
        EXPECT_EQ((*routing)->signalsReceived(), 2u);

        app.replyToApplicationShouldTerminate(false);
        ASSERT_EQ(::raise(SIGINT), 0);
        loop.runUntilIdle();
        EXPECT_EQ(delegate->asked, 2);  // a cancelled quit can be asked for again
        app.replyToApplicationShouldTerminate(true);
        EXPECT_TRUE(app.isTerminated());
    }
    // The previous disposition is back, and a new routing can be installed.
    EXPECT_TRUE(handlerIs(SIGTERM, before.sa_handler));
    auto again = TerminationSignals::install(loop, app);
    EXPECT_TRUE(again);
}

}  // namespace
}  // namespace halvo
