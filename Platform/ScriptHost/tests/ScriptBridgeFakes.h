#pragma once

// Native modules and a view manager that stand in for the application's in
// bridge tests; the fixture bundles call them by these names.

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Platform/ScriptHost/EventEmitter.h"
#include "Platform/ScriptHost/NativeModule.h"
#include "Platform/ScriptHost/ScriptHost.h"
#include "Platform/ScriptHost/ViewManager.h"

namespace halvo::testing {

// echo, fail, settleFromThread, hold (settled by the test through `held`)
// and report(key, value), which the fixtures use to tell the test what they
// saw.
class FakeModule final : public NativeModule {
public:
    static std::string_view moduleName() { return "FakeModule"; }
    static inline FakeModule* last = nullptr;

    std::map<std::string, ScriptValue> reports;
    std::vector<ScriptPromise> held;

    FakeModule() {
        last = this;
        using T = ScriptArgumentType;
        exportPromiseMethod("echo", {T::any}, [](const ScriptArgumentList& a, ScriptPromise p) { p.resolve(a[0]); });
        exportPromiseMethod("fail", {T::string, T::string}, [](const ScriptArgumentList& a, ScriptPromise p) {
            p.reject(a[0].get<std::string>(), a[1].get<std::string>(),
                     ScriptError{"FakeDomain", 7, {{"why", "testing"}}, a[1].get<std::string>()});
        });
        exportPromiseMethod("settleFromThread", {T::any}, [this](const ScriptArgumentList& a, ScriptPromise p) {
            threads_.emplace_back([p, value = a[0]] { p.resolve(value); });
        });
        exportPromiseMethod("hold", {}, [this](const ScriptArgumentList&, ScriptPromise p) { held.push_back(p); });
        exportMethod("report", {T::string, T::any},
                     [this](const ScriptArgumentList& a) { reports[a[0].get<std::string>()] = a[1]; });
    }
    // Waits for the promises settled from other threads to have been settled.
    void joinThreads() {
        for (auto& t : threads_)
            if (t.joinable()) t.join();
    }
    ~FakeModule() override {
        joinThreads();
        if (last == this) last = nullptr;
    }

private:
    std::vector<std::thread> threads_;
};

// emitNow(name, body) sends the event at once (dropped without listeners).
class FakeEmitter final : public EventEmitter {
public:
    static std::string_view moduleName() { return "FakeEmitter"; }
    static inline FakeEmitter* last = nullptr;

    std::vector<std::string> observing;

    FakeEmitter() {
        last = this;
        using T = ScriptArgumentType;
        exportPromiseMethod("emitNow", {T::string, T::any}, [this](const ScriptArgumentList& a, ScriptPromise p) {
            sendEvent(a[0].get<std::string>(), a[1]);
            p.resolve(nullptr);
        });
    }
    ~FakeEmitter() override {
        if (last == this) last = nullptr;
    }
    std::vector<std::string> supportedEvents() const override { return {"tick"}; }

protected:
    void startObserving() override { observing.push_back("start"); }
    void stopObserving() override { observing.push_back("stop"); }
};

// A view that reports {"status": "ready"} as soon as it has a callback.
class FakeAtlasView final : public ScriptView {
public:
    ScriptValue state;
    int statesSet = 0;
};

class FakeAtlasManager final : public ViewManager {
public:
    static std::string_view moduleName() { return "HalvoConnectionAtlas"; }
    static inline std::vector<std::weak_ptr<FakeAtlasView>> made;

    FakeAtlasManager() {
        exportProperty("atlasState", ViewPropertyType::dictionary, [](ScriptView& v, const ScriptValue& value) {
            auto& view = static_cast<FakeAtlasView&>(v);
            view.state = value;
            ++view.statesSet;
        });
        exportEventProperty("onAtlasStatus", [](ScriptView&, DirectEventBlock block) {
            if (block) block({{"status", "ready"}});
        });
    }
    std::shared_ptr<ScriptView> view() override {
        auto view = std::make_shared<FakeAtlasView>();
        made.push_back(view);
        return view;
    }
};

inline void registerFakes(ScriptHost& host) {
    FakeAtlasManager::made.clear();
    host.registerModule<FakeModule>();
    host.registerModule<FakeEmitter>();
    host.registerViewManager<FakeAtlasManager>();
}

}  // namespace halvo::testing
