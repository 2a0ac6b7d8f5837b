/*
 * Exercises NotificationCenter's matching, delivery order and registry changes made while a post
 * runs. An observer with a name hears only that exact name, and one with nullopt hears every name.
 * An observer with an object hears only posts from that object, while a null object accepts any
 * sender. Observers run in registration order. A removal during a post takes effect at once, even
 * for later observers in the same post, but an observer added during a post waits for the next
 * one. ScopedObservation removes its observer when destroyed. A thread adding and removing
 * observers during posts checks the registry under concurrency.
 */
#include "Platform/Foundation/NotificationCenter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace halvo {
namespace {

TEST(NotificationCenter, MatchesByNameAndObject) {
    NotificationCenter center;
    int a = 0, b = 0;
    std::vector<std::string> heard;
    auto record = [&](std::string tag) {
        // tag is captured by value because each returned lambda outlives the record call that
        // built it, while heard is shared by reference.
        return [&heard, tag](const Notification&) { heard.push_back(tag); };
    };
    (void)center.addObserver("Ping", nullptr, record("ping-any"));
    (void)center.addObserver("Ping", &a, record("ping-a"));
    (void)center.addObserver(std::nullopt, nullptr, record("all"));
    (void)center.addObserver(std::nullopt, &b, record("all-b"));

    // For example, "Ping" from &b reaches ping-any and all (a null object accepts any sender) and
    // all-b (any name, matching object), but skips ping-a. The expected order is the order of
    // registration.
    struct Case {
        const char* name;
        const void* object;
        std::vector<std::string> expected;
    } cases[] = {
        {"Ping", nullptr, {"ping-any", "all"}},
        {"Ping", &a, {"ping-any", "ping-a", "all"}},
        {"Ping", &b, {"ping-any", "all", "all-b"}},
        {"Pong", &a, {"all"}},
        {"ping", nullptr, {"all"}},  // names are case-sensitive
    };
    for (const auto& c : cases) {
        heard.clear();
        center.post(c.name, c.object);
        EXPECT_EQ(heard, c.expected) << c.name;
    }
}

TEST(NotificationCenter, PassesNameObjectAndUserInfo) {
    NotificationCenter center;
    int sender = 0;
    Notification seen;
    (void)center.addObserver("Ping", nullptr, [&](const Notification& n) { seen = n; });
    center.post("Ping", &sender, {{"k", 1}});
    EXPECT_EQ(seen.name, "Ping");
    EXPECT_EQ(seen.object, &sender);
    EXPECT_EQ(seen.userInfo, nlohmann::json({{"k", 1}}));
}

// Observers that change the registry while a post runs.
class RemovalDuringPost : public ::testing::Test {
protected:
    NotificationCenter center;
    std::vector<std::string> heard;
    // The tokens live in the fixture so the lambdas, which capture this, can name tokens that are
    // assigned only after the lambda is built.
    ObserverToken first, second, third;
};

TEST_F(RemovalDuringPost, ObserverRemovingItself) {
    first = center.addObserver("N", nullptr, [&](const Notification&) {
        heard.push_back("first");
        // Removing itself mid-call still lets second run in this post. The next post then hears
        // only second.
        center.removeObserver(first);
    });
    second = center.addObserver("N", nullptr, [&](const Notification&) { heard.push_back("second"); });
    center.post("N");
    center.post("N");
    EXPECT_EQ(heard, (std::vector<std::string>{"first", "second", "second"}));
    EXPECT_EQ(center.observerCount(), 1u);
}

TEST_F(RemovalDuringPost, ObserverRemovingALaterOneStopsIt) {
    first = center.addObserver("N", nullptr, [&](const Notification&) {
        heard.push_back("first");
        // Both later observers are dropped within the current post, so neither runs even once.
        center.removeObserver(second);
        center.removeObserver(third);
    });
    second = center.addObserver("N", nullptr, [&](const Notification&) { heard.push_back("second"); });
    third = center.addObserver("N", nullptr, [&](const Notification&) { heard.push_back("third"); });
    center.post("N");
    EXPECT_EQ(heard, std::vector<std::string>{"first"});
}

TEST_F(RemovalDuringPost, ObserverRemovingAnEarlierOneAndEveryone) {
    first = center.addObserver("N", nullptr, [&](const Notification&) { heard.push_back("first"); });
    second = center.addObserver("N", nullptr, [&](const Notification&) {
        heard.push_back("second");
        // Removes the earlier observer, itself and a later one. third never runs, and the second
        // post finds no observer at all.
        center.removeObserver(first);
        center.removeObserver(second);
        center.removeObserver(third);
    });
    third = center.addObserver("N", nullptr, [&](const Notification&) { heard.push_back("third"); });
    center.post("N");
    center.post("N");
    EXPECT_EQ(heard, (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(center.observerCount(), 0u);
}

TEST_F(RemovalDuringPost, AddedDuringPostHearsOnlyLaterPosts) {
    first = center.addObserver("N", nullptr, [&](const Notification&) {
        heard.push_back("first");
        // The guard adds exactly one observer. Without it, every post would register another one.
        if (!second)
            second = center.addObserver("N", nullptr, [&](const Notification&) { heard.push_back("second"); });
    });
    center.post("N");
    center.post("N");
    // "second" is missing from the first post, so an observer added mid-post hears only later
    // posts.
    EXPECT_EQ(heard, (std::vector<std::string>{"first", "first", "second"}));
}

TEST_F(RemovalDuringPost, NestedPostAndRemovalInside) {
    first = center.addObserver("Outer", nullptr, [&](const Notification&) {
        heard.push_back("outer");
        center.post("Inner");
    });
    second = center.addObserver("Inner", nullptr, [&](const Notification&) {
        heard.push_back("inner");
        // Removes the outer observer while it is still inside its nested post. The second "Outer"
        // post then finds no observer.
        center.removeObserver(first);
    });
    center.post("Outer");
    center.post("Outer");
    EXPECT_EQ(heard, (std::vector<std::string>{"outer", "inner"}));
}

TEST(NotificationCenter, ScopedObservationRemovesOnDestruction) {
    NotificationCenter center;
    int calls = 0;
    {
        ScopedObservation outer;
        {
            ScopedObservation inner(center, center.addObserver("N", nullptr, [&](const Notification&) { ++calls; }));
            // The move hands over responsibility for removal, so destroying inner at the closing
            // brace leaves the observer registered.
            outer = std::move(inner);
        }
        center.post("N");  // the moved-from observation removed nothing
        EXPECT_EQ(calls, 1);
    }
    center.post("N");
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(center.observerCount(), 0u);
    // Removing an empty token or one that was never issued is accepted and changes nothing.
    center.removeObserver({});           // empty token
    center.removeObserver({123456789});  // unknown token
}

TEST(NotificationCenter, RegistryChangesFromOtherThreadsDuringPosts) {
    NotificationCenter center;
    std::atomic<int> calls{0};
    std::atomic<bool> stop{false};
    std::thread churn([&] {
        while (!stop) {
            auto token = center.addObserver("N", nullptr, [&](const Notification&) { ++calls; });
            center.removeObserver(token);
        }
    });
    (void)center.addObserver("N", nullptr, [&](const Notification&) { ++calls; });
    for (int i = 0; i < 2000; ++i) center.post("N");
    stop = true;
    churn.join();
    // At least 2000 because the permanent observer hears every post, and short-lived churn
    // observers may catch some posts as well.
    EXPECT_GE(calls.load(), 2000);
    // Every churned observer was removed again, leaving only the permanent one.
    EXPECT_EQ(center.observerCount(), 1u);
}

TEST(NotificationCenter, DefaultCenterIsOneInstance) {
    EXPECT_EQ(&NotificationCenter::defaultCenter(), &NotificationCenter::defaultCenter());
}

}  // namespace
}  // namespace halvo
