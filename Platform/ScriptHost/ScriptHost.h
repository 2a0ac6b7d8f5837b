#pragma once

// ScriptHost: runs the native side of the script bridge. Modules and view
// managers are registered explicitly before start(); start() creates them on
// the main loop. The script's side (or a console standing in for it) calls:
//
//   host.invoke("HalvoVpnMacNative.connect", {"de-1", profileText});  // -> call id
//   host.invoke("HalvoVpnMacNative.addListener", {"halvoVpnStatusChanged"});
//   auto tag = host.createView("HalvoConnectionAtlas");
//   host.updateView(*tag, {{"atlasState", {...}}, {"onAtlasEvent", true}});
//
// and hears back, through its ScriptHostObserver and always on the main loop
// in a later step: promise resolutions and rejections by call id, device
// events (name, body) and view events (tag, property, body). Deliveries keep
// the order in which the native side produced them.
//
// invoke() checks the target and converts the arguments to the declared
// parameter types at once (numbers that become integers are range-checked);
// a call that does not fit fails there and runs nothing. The method itself
// runs in a later main-loop step. Main loop thread only, except that promises
// may be settled from any thread.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Foundation/PlatformError.h"
#include "Platform/Runtime/MainLoop.h"
#include "Platform/Runtime/Result.h"
#include "Platform/ScriptHost/EventEmitter.h"
#include "Platform/ScriptHost/NativeModule.h"
#include "Platform/ScriptHost/ScriptError.h"
#include "Platform/ScriptHost/ScriptRootView.h"
#include "Platform/ScriptHost/ViewManager.h"

namespace halvo {

inline constexpr const char* kScriptHostErrorDomain = "HalvoScriptHost";
enum class ScriptHostErrorCode : int {
    notRunning = 1,
    unknownModule = 2,
    unknownMethod = 3,
    invalidArguments = 4,
    unknownViewManager = 5,
    unknownView = 6,
    invalidProperty = 7,
};

using ScriptCallId = std::uint64_t;
using ScriptViewTag = std::int64_t;

class ScriptHostObserver {
public:
    virtual ~ScriptHostObserver() = default;
    virtual void promiseResolved(ScriptCallId call, const ScriptValue& value) {}
    virtual void promiseRejected(ScriptCallId call, const std::string& code, const std::string& message,
                                 const std::optional<ScriptError>& error) {}
    virtual void deviceEvent(const std::string& name, const ScriptValue& body) {}
    virtual void viewEvent(ScriptViewTag tag, const std::string& property, const ScriptValue& body) {}
};

class ScriptHost {
public:
    using ModuleFactory = std::function<std::shared_ptr<NativeModule>()>;
    using ViewManagerFactory = std::function<std::shared_ptr<ViewManager>()>;

    explicit ScriptHost(MainLoop& loop = MainLoop::main());
    ~ScriptHost();
    ScriptHost(const ScriptHost&) = delete;
    ScriptHost& operator=(const ScriptHost&) = delete;

    // Registration, before start(). A second registration of a name replaces
    // the first.
    void registerModule(std::string name, ModuleFactory factory);
    template <typename Module>
    void registerModule() {
        registerModule(std::string(Module::moduleName()), [] { return std::make_shared<Module>(); });
    }
    void registerViewManager(std::string name, ViewManagerFactory factory);
    template <typename Manager>
    void registerViewManager() {
        registerViewManager(std::string(Manager::moduleName()), [] { return std::make_shared<Manager>(); });
    }

    void setObserver(std::shared_ptr<ScriptHostObserver> observer);

    // Creates every registered module and view manager, in registration order.
    void start();
    // Tears down: emitters with listeners stop observing, modules are told,
    // and later settlements and events are dropped. Also run by the destructor.
    void invalidate();
    [[nodiscard]] bool isRunning() const { return running_; }

    [[nodiscard]] std::vector<std::string> moduleNames() const;
    [[nodiscard]] std::shared_ptr<NativeModule> module(std::string_view name) const;
    [[nodiscard]] std::vector<std::string> viewManagerNames() const;
    [[nodiscard]] std::shared_ptr<ViewManager> viewManager(std::string_view name) const;

    // Calls "Module.method" with `arguments` (an array; null for none).
    [[nodiscard]] Result<ScriptCallId> invoke(std::string_view target, const ScriptValue& arguments);
    [[nodiscard]] Result<ScriptCallId> invoke(std::string_view moduleName, std::string_view method,
                                              const ScriptValue& arguments);

    // Views.
    [[nodiscard]] Result<ScriptViewTag> createView(std::string_view managerName);
    // Sets each entry of `properties` (a dictionary). A direct-event property
    // is wired to the observer when its value is anything but null or false,
    // and cleared otherwise. Stops at the first property that does not fit.
    [[nodiscard]] Result<void> updateView(ScriptViewTag tag, const ScriptValue& properties);
    void removeView(ScriptViewTag tag);
    [[nodiscard]] std::shared_ptr<ScriptView> view(ScriptViewTag tag) const;

    // The root view of the script application registered under `name`.
    [[nodiscard]] std::shared_ptr<ScriptRootView> makeRootView(std::string name);

private:
    struct Core;
    struct MountedView {
        std::shared_ptr<ViewManager> manager;
        std::shared_ptr<ScriptView> view;
    };

    MainLoop& loop_;
    std::shared_ptr<Core> core_;
    std::vector<std::pair<std::string, ModuleFactory>> moduleFactories_;
    std::vector<std::pair<std::string, ViewManagerFactory>> viewManagerFactories_;
    std::map<std::string, std::shared_ptr<NativeModule>, std::less<>> modules_;
    std::map<std::string, std::shared_ptr<ViewManager>, std::less<>> viewManagers_;
    std::map<ScriptViewTag, MountedView> views_;
    ScriptCallId nextCall_ = 1;
    ScriptViewTag nextTag_ = 1;
    bool running_ = false;
};

}  // namespace halvo
