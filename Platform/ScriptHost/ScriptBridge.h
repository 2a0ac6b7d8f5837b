#pragma once

// ScriptBridge: carries the interface page's messages (ScriptBridgeWire.h)
// to the script host and the host's answers, events and view events back to
// the page. It is the host's observer while a page runs.
//
//  - Calls: the page's call id is remembered with the host's; a call the
//    host refuses at once (no such module or method, arguments that do not
//    fit) is rejected with the code "call_failed", so the page's promise
//    settles. Each id is answered at most once: the page numbers its calls
//    upwards, so a call whose id is not above every id seen before is
//    dropped, and a message that does not parse is rejected only when its
//    id is beyond doubt (ScriptBridgeWire.h) and new; otherwise it is
//    dropped and told to the delegate.
//  - At most kMaxCallsInFlight calls of a page wait for the host's answer;
//    more are rejected with "call_failed" at once.
//  - Views: the page numbers its views; the bridge keeps the host's view for
//    each and tells its delegate where each one lies on the page. A page has
//    at most kMaxViewsPerPage native views; a createView beyond that (or one
//    the host cannot make) is answered with "viewRefused".
//  - queue() keeps a message as it arrives, unread, and leaves it to later
//    loop turns, kPageMessagesPerTurn at a time, each batch after the
//    loop's descriptors had their turn: a page that floods the bridge never
//    holds up input, signals or quitting. At most kMaxQueuedMessages (and
//    kMaxQueuedBytes) wait; beyond that a message is dropped unread and
//    told. receive() acts on a message at once.
//  - The delegate hears of refused messages at most kMaxToldRefusals times
//    per page load (and once more to say the rest go untold).
//  - Page loads: a new page starts with no views, no listeners and no calls
//    of the old one (answers still under way for it are dropped).
//  - Outgoing messages are gathered and handed to the page once per loop
//    step.
//
// Main loop only.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Foundation/UniqueFd.h"
#include "Platform/Runtime/MainLoop.h"
#include "Platform/ScriptHost/ScriptBridgeWire.h"
#include "Platform/ScriptHost/ScriptHost.h"
#include "Platform/ScriptHost/ScriptRootView.h"

namespace halvo {

class ScriptBridgeDelegate {
public:
    virtual ~ScriptBridgeDelegate() = default;
    // Runs `script` (pageDeliveryScript) in the page.
    virtual void deliverToPage(const std::string& script) = 0;
    // A native view of the page lies at `rect` (CSS pixels of the page's
    // viewport), or is not displayed.
    virtual void viewLayout(ScriptView& view, std::optional<bridge::Rect> rect) {}
    // The page set properties of a view.
    virtual void viewUpdated(ScriptView& view) {}
    virtual void viewRemoved(ScriptView& view) {}
    // What went wrong in the page, or a message it refused.
    virtual void pageError(const bridge::PageError& error) {}
    virtual void pageConsole(const bridge::Console& message) {}
    virtual void refusedMessage(const bridge::Refusal& refusal) {}
    // The root component drew its first view.
    virtual void pageMounted() {}
};

class ScriptBridge final : public ScriptHostObserver, public std::enable_shared_from_this<ScriptBridge> {
    struct Passkey {
        explicit Passkey() = default;
    };

public:
    static constexpr std::size_t kMaxCallsInFlight = 256;
    // Messages waiting to be read: far more than a page posts in a second.
    static constexpr std::size_t kMaxQueuedMessages = 16384;
    static constexpr std::size_t kMaxQueuedBytes = 64u << 20;
    static constexpr std::size_t kPageMessagesPerTurn = 64;
    // Far above the interface's one atlas, far below what exhausts memory.
    static constexpr std::size_t kMaxViewsPerPage = 4;
    static constexpr int kMaxToldRefusals = 20;

    // Becomes `host`'s observer; `root` hears of the first mount.
    [[nodiscard]] static std::shared_ptr<ScriptBridge> make(ScriptHost& host, std::shared_ptr<ScriptRootView> root,
                                                            std::weak_ptr<ScriptBridgeDelegate> delegate,
                                                            MainLoop& loop = MainLoop::main());
    ScriptBridge(Passkey, ScriptHost& host, std::shared_ptr<ScriptRootView> root,
                 std::weak_ptr<ScriptBridgeDelegate> delegate, MainLoop& loop);
    ~ScriptBridge() override;
    ScriptBridge(const ScriptBridge&) = delete;
    ScriptBridge& operator=(const ScriptBridge&) = delete;

    // One message the page posted, checked and acted on at once.
    void receive(std::string_view text);
    // One message the page posted, read and acted on in a later loop turn
    // (see above).
    void queue(std::string text);
    // Whether queue() would keep another message: a caller may skip the
    // work of making one that would be dropped.
    [[nodiscard]] bool canQueue() const;
    [[nodiscard]] std::size_t queuedCount() const { return inbox_.size(); }
    // Calls that wait for an answer of the host.
    [[nodiscard]] std::size_t callsInFlight() const { return calls_.size(); }
    // The page is about to be (re)loaded.
    void pageWillLoad();

    [[nodiscard]] bool hasMounted() const { return mounted_; }
    [[nodiscard]] std::shared_ptr<ScriptView> view(std::int64_t pageTag) const;
    [[nodiscard]] std::size_t viewCount() const { return views_.size(); }

    // ScriptHostObserver
    void promiseResolved(ScriptCallId call, const ScriptValue& value) override;
    void promiseRejected(ScriptCallId call, const std::string& code, const std::string& message,
                         const std::optional<ScriptError>& error) override;
    void deviceEvent(const std::string& name, const ScriptValue& body) override;
    void viewEvent(ScriptViewTag tag, const std::string& property, const ScriptValue& body) override;

private:
    void refuse(const bridge::Refusal& refusal, bool answer);
    void tell(const bridge::Refusal& refusal);
    void dispatch(bridge::PageMessage& message);
    // Reads and acts on at most `limit` queued messages.
    void runQueued(std::size_t limit);
    void wakeLater();
    void woken();
    void call(const bridge::Call& message);
    void createView(const bridge::CreateView& message);
    void updateView(const bridge::UpdateView& message);
    void layout(const bridge::Layout& message);
    void removeView(std::int64_t pageTag);
    void send(ScriptValue message);
    void flush();
    void forgetPage();

    ScriptHost& host_;
    std::shared_ptr<ScriptRootView> root_;
    std::weak_ptr<ScriptBridgeDelegate> delegate_;
    MainLoop& loop_;
    std::map<ScriptCallId, std::int64_t> calls_;  // host call -> page id
    std::map<std::int64_t, ScriptViewTag> views_;  // page tag -> host tag
    std::map<ScriptViewTag, std::int64_t> pageTags_;
    std::vector<ScriptValue> outgoing_;
    bool flushPosted_ = false;
    bool mounted_ = false;

    std::deque<std::string> inbox_;
    std::size_t inboxBytes_ = 0;
    // The highest call id the page has used since it loaded.
    std::int64_t lastCallId_ = 0;
    int toldRefusals_ = 0;
    // Wakes the bridge from the loop's descriptor poll for the next batch.
    UniqueFd wake_;
    FdWatch wakeWatch_;
    bool wakeSet_ = false;
};

}  // namespace halvo
