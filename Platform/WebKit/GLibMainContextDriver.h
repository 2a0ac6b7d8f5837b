#pragma once

// GLibMainContextDriver: runs GLib's default main context (where GTK and
// WebKitGTK deliver their events and callbacks) from a MainLoop, on the
// loop's thread, instead of a GLib main loop of its own.
//
// One step of GLib's cycle is split around our loop: prepare and query
// happen at the end of a step, the context's descriptors are then watched
// by the MainLoop and its timeout kept as a MainLoop timer; when either
// fires (or the driver is kicked), the descriptors are polled without
// waiting, the context checks and dispatches, and the next step is
// prepared. A context that is ready again at once steps again from the
// loop's descriptor poll, so it never starves the loop's own descriptors. The driver owns (acquires) the default context for its whole
// life, so sources attached from other threads wake it through the
// context's own wake-up descriptor.
//
// Main thread (the loop's thread) only. Needs a real MainLoop: GLib keeps
// real time, which a virtual clock cannot stand in for.

#include <memory>
#include <vector>

#include "Platform/Foundation/UniqueFd.h"
#include "Platform/Runtime/MainLoop.h"

typedef struct _GMainContext GMainContext;
typedef struct _GPollFD GPollFD;

namespace halvo {

class GLibMainContextDriver : public std::enable_shared_from_this<GLibMainContextDriver> {
    struct Passkey {
        explicit Passkey() = default;
    };

public:
    // The driver of `loop`, made on first use and shared while anyone holds
    // it. None when the default context is owned by another thread.
    [[nodiscard]] static std::shared_ptr<GLibMainContextDriver> forLoop(MainLoop& loop);

    GLibMainContextDriver(Passkey, MainLoop& loop, GMainContext* context);
    ~GLibMainContextDriver();
    GLibMainContextDriver(const GLibMainContextDriver&) = delete;
    GLibMainContextDriver& operator=(const GLibMainContextDriver&) = delete;

    // Runs a GLib step soon: call after work on this thread that may have
    // added GLib sources (attaching from the context's owner thread does not
    // wake the context by itself).
    void kick();

    [[nodiscard]] MainLoop& loop() const { return loop_; }

private:
    void start();
    // Polls, checks and dispatches what the last prepare left, then prepares
    // the next step.
    void step();
    void prepareNext();
    // False when a descriptor could not be watched (it is then polled).
    bool watchDescriptors();

    MainLoop& loop_;
    GMainContext* context_;
    bool stepping_ = false;
    bool stepPosted_ = false;
    bool prepared_ = false;
    int maxPriority_ = 0;
    std::vector<GPollFD> fds_;
    std::vector<FdWatch> watches_;
    WorkItem timeout_;
    // Readable when the context was ready at the end of a step.
    UniqueFd readyFd_;
    FdWatch readyWatch_;
};

}  // namespace halvo
