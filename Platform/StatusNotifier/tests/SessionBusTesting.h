/*
 * Test fixtures for the tray item. PrivateSessionBus spawns dbus-daemon and takes the address it
 * prints. TestStatusNotifierWatcher runs its own GLib context and loop on a thread. Work for that
 * thread is posted through invoke, while everything it records (registrations, signals, readiness)
 * sits under one mutex for the test thread to read. To reach an item, call blocks a helper thread
 * in a synchronous D-Bus call while the test's Pump drives the item's loop, and setWake lets
 * either side nudge that loop when something arrives.
 */
#pragma once

// For tests of the tray item: a private D-Bus session bus (dbus-daemon,
// started and stopped by the test) and a StatusNotifierWatcher on it,
// written with GDBus, that records which items register and which signals
// they send. The watcher runs on a thread of its own with its own GLib
// context, so the test's main thread stays free to run the code under test.
// Calls to an item are made from a helper thread while the caller's `pump`
// keeps its own loop running, so the item can answer.

#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// posix_spawn is given the test's own environment, so the daemon inherits it.
extern char** environ;

namespace halvo::testing {

// The program's full path when it is on PATH or in /usr/bin.
inline std::optional<std::string> findProgram(const std::string& name) {
    // /usr/bin and /bin are tried before PATH, and the first executable match wins. For PATH
    // "/opt/x:" the split yields "/opt/x" and "", and the empty entry is skipped below.
    std::vector<std::string> folders = {"/usr/bin", "/bin"};
    if (const char* path = std::getenv("PATH")) {
        std::string all = path;
        for (std::size_t start = 0; start <= all.size();) {
            const std::size_t end = all.find(':', start);
            folders.push_back(all.substr(start, end == std::string::npos ? std::string::npos : end - start));
            if (end == std::string::npos) break;
            start = end + 1;
        }
    }
    for (const auto& folder : folders) {
        if (folder.empty() || folder.front() != '/') continue;
        const std::string candidate = folder + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

// A session bus of the test's own. start() answers why it could not start.
class PrivateSessionBus {
public:
    PrivateSessionBus() = default;
    PrivateSessionBus(const PrivateSessionBus&) = delete;
    PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;
    ~PrivateSessionBus() { stop(); }

    // `configFile`: a bus configuration of the caller's own instead of the
    // standard session bus's (for example one other users may join).
    [[nodiscard]] std::optional<std::string> start(const std::string& configFile = {}) {
        const auto program = findProgram("dbus-daemon");
        if (!program) return std::string("needs dbus-daemon (Debian package dbus-daemon) for a private session bus");
        int out[2];
        // O_CLOEXEC keeps the child from inheriting the read end. dup2 onto descriptor 1 gives it
        // a copy of the write end without that flag.
        if (::pipe2(out, O_CLOEXEC) != 0) return std::string("no pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        // --print-address=1 writes the address into the pipe. --nofork keeps pid_ the daemon
        // itself, so stop can kill and reap it.
        std::vector<std::string> arguments = {*program, configFile.empty() ? "--session" : "--config-file=" + configFile,
                                              "--nofork", "--nopidfile", "--print-address=1"};
        std::vector<char*> argv;
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        const int spawned = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        if (spawned != 0) {
            ::close(out[0]);
            pid_ = -1;
            return std::string("dbus-daemon did not start");
        }
        std::string text;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Reads until the first newline or for at most 10 seconds. The 200 ms poll lets the
        // deadline be checked even when nothing arrives.
        while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd fd{out[0], POLLIN, 0};
            if (::poll(&fd, 1, 200) <= 0) continue;
            char buffer[512];
            const ssize_t n = ::read(out[0], buffer, sizeof buffer);
            if (n <= 0) break;
            text.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(out[0]);
        const auto newline = text.find('\n');
        if (newline == std::string::npos) {
            // A daemon that started but printed no address is killed and reaped rather than left
            // running.
            stop();
            return std::string("dbus-daemon printed no address");
        }
        // The address is the first line, without its newline.
        address_ = text.substr(0, newline);
        return std::nullopt;
    }

    void stop() {
        // The guard makes stop safe to repeat, and the destructor relies on it.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

    [[nodiscard]] const std::string& address() const { return address_; }

private:
    pid_t pid_ = -1;
    std::string address_;
};

// A call's answer: the reply, or the D-Bus error's name and message.
struct BusReply {
    GVariant* value = nullptr;  // owned
    std::string error;
    BusReply() = default;
    BusReply(const BusReply&) = delete;
    BusReply& operator=(const BusReply&) = delete;
    BusReply(BusReply&& other) noexcept : value(other.value), error(std::move(other.error)) { other.value = nullptr; }
    BusReply& operator=(BusReply&& other) noexcept {
        // Swapping hands the old value to `other`, whose destructor then unrefs it.
        std::swap(value, other.value);
        std::swap(error, other.error);
        return *this;
    }
    ~BusReply() {
        if (value) g_variant_unref(value);
    }
};

// Keeps the caller's loop running until the condition holds (or gives up).
using Pump = std::function<void(const std::function<bool()>& done)>;

class TestStatusNotifierWatcher {
public:
    TestStatusNotifierWatcher() = default;
    TestStatusNotifierWatcher(const TestStatusNotifierWatcher&) = delete;
    TestStatusNotifierWatcher& operator=(const TestStatusNotifierWatcher&) = delete;
    ~TestStatusNotifierWatcher() { stop(); }

    // Connects to `address`; with `ownName` it becomes the watcher at once,
    // else only when becomeWatcher() is called. Answers what went wrong.
    [[nodiscard]] std::optional<std::string> start(const std::string& address, bool ownName = true) {
        // The lock is taken before the thread exists, and the predicate waits cannot miss a
        // notification sent early.
        std::unique_lock lock(mutex_);
        thread_ = std::thread([this, address, ownName] { run(address, ownName); });
        changed_.wait_for(lock, std::chrono::seconds(10), [this] { return ready_; });
        if (!ready_) return std::string("the watcher thread did not start");
        if (!startError_.empty()) return startError_;
        if (ownName) {
            // Set by the name-acquired callback in ownName.
            changed_.wait_for(lock, std::chrono::seconds(10), [this] { return nameOwned_; });
            if (!nameOwned_) return std::string("could not own org.kde.StatusNotifierWatcher");
        }
        return std::nullopt;
    }

    void becomeWatcher() {
        // Runs on the watcher thread. ownName's guard makes a second call harmless.
        invoke([this] { ownName(); });
    }

    // Whether a tray host is registered with this watcher (IsStatusNotifierHostRegistered);
    // a change is announced with StatusNotifierHostRegistered or
    // StatusNotifierHostUnregistered, as KDE's watcher does.
    void setHostRegistered(bool registered) {
        invoke([this, registered] {
            {
                // The flag changes before the signal is sent, so a client that reads
                // IsStatusNotifierHostRegistered after the signal sees the new value.
                std::lock_guard lock(mutex_);
                hostRegistered_ = registered;
            }
            g_dbus_connection_emit_signal(connection_, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                          registered ? "StatusNotifierHostRegistered" : "StatusNotifierHostUnregistered",
                                          nullptr, nullptr);
        });
    }

    void stop() {
        if (!thread_.joinable()) return;
        // Quitting happens on the watcher's own context, and join then waits for run's whole
        // teardown.
        invoke([this] { g_main_loop_quit(loop_); });
        thread_.join();
    }

    // Called from other threads whenever something the caller may be
    // waiting for happened (a reply, a registration, a signal), so that a
    // loop waiting for events wakes up to look.
    void setWake(std::function<void()> wake) {
        std::lock_guard lock(mutex_);
        wake_ = std::move(wake);
    }

    [[nodiscard]] std::vector<std::string> registered() const {
        std::lock_guard lock(mutex_);
        return registered_;
    }
    [[nodiscard]] std::vector<std::string> signals() const {
        std::lock_guard lock(mutex_);
        return signals_;
    }
    [[nodiscard]] std::size_t signalCount(const std::string& name) const {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(std::count(signals_.begin(), signals_.end(), name));
    }

    // Calls `method` of `interface` at `path` of `service`, from a helper
    // thread, while `pump` runs the caller's loop.
    BusReply call(const Pump& pump, const std::string& service, const std::string& path, const std::string& interface,
                  const std::string& method, GVariant* parameters) {
        BusReply reply;
        std::atomic<bool> done{false};
        // Sinks a floating reference so this function owns `parameters` and releases it below
        // whatever the call does.
        if (parameters) g_variant_ref_sink(parameters);
        // The item answers only while pump runs this thread's loop, so the blocking call must wait
        // on another thread.
        std::thread caller([&] {
            GError* error = nullptr;
            // The call goes out on the watcher's connection, under its unique name, with a 10000
            // ms timeout.
            reply.value = g_dbus_connection_call_sync(connection_, service.c_str(), path.c_str(), interface.c_str(),
                                                      method.c_str(), parameters, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                      10000, nullptr, &error);
            if (error) {
                gchar* remote = g_dbus_error_get_remote_error(error);
                // The error reads "remote error name: message". For a local failure the name part
                // is empty, giving ": message".
                reply.error = std::string(remote ? remote : "") + ": " + error->message;
                g_free(remote);
                g_error_free(error);
            }
            // done is set before the wake, so the pump that wakes finds its condition true.
            done = true;
            wakeCaller();
        });
        // The lambda captures locals by reference, which is sound only because join comes before
        // they go out of scope.
        pump([&] { return done.load(); });
        caller.join();
        if (parameters) g_variant_unref(parameters);
        return reply;
    }

    // A property of the item through org.freedesktop.DBus.Properties.Get.
    BusReply property(const Pump& pump, const std::string& service, const std::string& path,
                      const std::string& interface, const std::string& name) {
        BusReply reply = call(pump, service, path, "org.freedesktop.DBus.Properties", "Get",
                              g_variant_new("(ss)", interface.c_str(), name.c_str()));
        if (reply.value) {
            GVariant* inner = nullptr;
            // Get answers "(v)". The inner value replaces the outer one, which is released.
            g_variant_get(reply.value, "(v)", &inner);
            g_variant_unref(reply.value);
            reply.value = inner;
        }
        return reply;
    }

    // Whether `name` has an owner on the bus.
    bool hasOwner(const Pump& pump, const std::string& name) {
        BusReply reply = call(pump, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                              "NameHasOwner", g_variant_new("(s)", name.c_str()));
        gboolean owned = FALSE;
        // A failed call leaves value null and answers false.
        if (reply.value) g_variant_get(reply.value, "(b)", &owned);
        return owned;
    }

private:
    // Only the first interface of this node is registered, at the watcher's object path.
    static constexpr const char* kIntrospection = R"xml(<node>
      <interface name="org.kde.StatusNotifierWatcher">
        <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
        <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
        <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
        <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
        <property name="ProtocolVersion" type="i" access="read"/>
        <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
        <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
        <signal name="StatusNotifierHostRegistered"/>
        <signal name="StatusNotifierHostUnregistered"/>
      </interface>
    </node>)xml";

    void wakeCaller() {
        std::function<void()> wake;
        {
            std::lock_guard lock(mutex_);
            // Copied under the lock and called outside it, so a wake that blocks or calls back
            // into the watcher cannot deadlock on mutex_.
            wake = wake_;
        }
        if (wake) wake();
    }

    void invoke(std::function<void()> work) {
        // From another thread the job is queued on the watcher's context. G_SOURCE_REMOVE makes it
        // run once, and the destroy notify frees the heap copy.
        if (!context_) return;
        auto* job = new std::function<void()>(std::move(work));
        g_main_context_invoke_full(
            context_, G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                (*static_cast<std::function<void()>*>(data))();
                return G_SOURCE_REMOVE;
            },
            job, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    }

    void ownName() {
        // owning_ is nonzero once ownership was requested, so repeated requests do nothing.
        if (owning_) return;
        // Only acquisition is handled. Losing the name is not recorded, so nameOwned_ stays true.
        owning_ = g_bus_own_name_on_connection(
            connection_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, gpointer self) {
                auto* watcher = static_cast<TestStatusNotifierWatcher*>(self);
                std::lock_guard lock(watcher->mutex_);
                watcher->nameOwned_ = true;
                watcher->changed_.notify_all();
            },
            nullptr, this, nullptr);
    }

    void run(const std::string& address, bool own) {
        context_ = g_main_context_new();
        // Pushing the new context as thread default makes the connection made here, and all its
        // callbacks, dispatch on this thread.
        g_main_context_push_thread_default(context_);
        loop_ = g_main_loop_new(context_, FALSE);
        GError* error = nullptr;
        // Authenticating as a client to a message bus sends Hello, giving the connection a unique
        // name that items see as the caller.
        connection_ = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
        unsigned registration = 0;
        unsigned subscription = 0;
        if (connection_) {
            // Every method gets an empty reply. Only RegisterStatusNotifierItem is recorded, with
            // the service it names and the sender's unique name.
            static const GDBusInterfaceVTable vtable = {
                [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                   GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
                    auto* watcher = static_cast<TestStatusNotifierWatcher*>(self);
                    if (std::string_view(method) == "RegisterStatusNotifierItem") {
                        const char* service = nullptr;
                        g_variant_get(parameters, "(&s)", &service);
                        {
                            std::lock_guard lock(watcher->mutex_);
                            watcher->registered_.emplace_back(service);
                            watcher->senders_.emplace_back(sender ? sender : "");
                            watcher->changed_.notify_all();
                        }
                        watcher->wakeCaller();
                    }
                    g_dbus_method_invocation_return_value(invocation, nullptr);
                },
                [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                   gpointer self) -> GVariant* {
                    auto* watcher = static_cast<TestStatusNotifierWatcher*>(self);
                    const std::string_view which(name);
                    // ProtocolVersion answers 0 without taking the lock. Any property other than
                    // the two checked here is answered with the list of registered services.
                    if (which == "ProtocolVersion") return g_variant_new_int32(0);
                    std::lock_guard lock(watcher->mutex_);
                    if (which == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(watcher->hostRegistered_);
                    std::vector<const char*> names;
                    for (const auto& service : watcher->registered_) names.push_back(service.c_str());
                    return g_variant_new_strv(names.data(), static_cast<gssize>(names.size()));
                },
                nullptr,
                {}};
            registration = g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher", node->interfaces[0],
                                                             &vtable, this, nullptr, &error);
            // With every filter null it subscribes to every signal delivered to this connection,
            // from any sender. Only the member name is kept, so signalCount cannot tell senders
            // apart.
            subscription = g_dbus_connection_signal_subscribe(
                connection_, nullptr, nullptr, nullptr, nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* member, GVariant*,
                   gpointer self) {
                    auto* watcher = static_cast<TestStatusNotifierWatcher*>(self);
                    {
                        std::lock_guard lock(watcher->mutex_);
                        watcher->signals_.emplace_back(member);
                    }
                    watcher->wakeCaller();
                },
                this, nullptr);
            // A watcher started without owning the name still serves the object, but items do not
            // register until becomeWatcher.
            if (own) ownName();
        }
        {
            std::lock_guard lock(mutex_);
            // ready_ is set even on failure, so start stops waiting and returns startError_.
            if (error) startError_ = error->message;
            else if (!connection_) startError_ = "no connection";
            ready_ = true;
            changed_.notify_all();
        }
        if (error) g_error_free(error);
        // Without a connection the loop never runs and teardown follows at once.
        if (connection_) g_main_loop_run(loop_);
        if (owning_) g_bus_unown_name(owning_);
        if (connection_) {
            if (subscription) g_dbus_connection_signal_unsubscribe(connection_, subscription);
            if (registration) g_dbus_connection_unregister_object(connection_, registration);
            // Closing before the drain lets the close and the unregistrations finish their queued
            // callbacks while `this` and the context still exist.
            g_dbus_connection_close_sync(connection_, nullptr, nullptr);
            // Let what the close and the unregistrations queued run out.
            while (g_main_context_iteration(context_, FALSE)) {
            }
            g_object_unref(connection_);
        }
        g_dbus_node_info_unref(node);
        g_main_loop_unref(loop_);
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
    }

    // Guards everything both threads read: ready_, nameOwned_, hostRegistered_, startError_,
    // registered_, senders_, signals_ and wake_.
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::thread thread_;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* connection_ = nullptr;
    unsigned owning_ = 0;
    bool ready_ = false;
    bool nameOwned_ = false;
    // Starts true, so items see a registered host until a test says otherwise.
    bool hostRegistered_ = true;
    std::string startError_;
    std::vector<std::string> registered_;
    // The unique name of each registering caller, kept in step with registered_.
    std::vector<std::string> senders_;
    std::vector<std::string> signals_;
    std::function<void()> wake_;
};

}  // namespace halvo::testing
