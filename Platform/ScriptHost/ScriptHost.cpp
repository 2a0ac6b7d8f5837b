/*
 * Bridges script calls to native modules and views on one main loop. start() builds the modules
 * and view managers from the registered factories. invoke() checks the call and converts its
 * arguments at once, then posts the method to a later loop step. createView() and updateView()
 * keep mounted views by tag. Every reply to the script goes through Core::deliver, which posts to
 * the loop and reaches the observer only if the shared Core still exists and is open. Posted work
 * holds Core only weakly, so after invalidate() or destruction, pending calls and deliveries are
 * dropped rather than run.
 */
#include "Platform/ScriptHost/ScriptHost.h"

#include <atomic>
#include <mutex>

namespace halvo {

namespace {

// Wraps a host error code and text in a PlatformError under kScriptHostErrorDomain, with the code
// as its int value.
PlatformError hostError(ScriptHostErrorCode code, std::string description) {
    return PlatformError{kScriptHostErrorDomain, static_cast<int>(code), std::move(description)};
}

}  // namespace

// What outlives the host in posted work and promise blocks: the observer and
// whether deliveries are still wanted.
struct ScriptHost::Core {
    // Points at the host's loop_, set once in the constructor; deliver() posts through it.
    MainLoop* loop = nullptr;
    // Guards observer and open against setObserver() and invalidate() while posted deliveries and
    // calls read them.
    std::mutex mutex;
    std::shared_ptr<ScriptHostObserver> observer;  // GUARDED_BY(mutex)
    // Cleared by invalidate(); from then on every queued delivery and method call returns without
    // running.
    bool open = true;                              // GUARDED_BY(mutex)

    // Runs `deliver` with the observer in a later loop step, if the host is
    // still open then. Any thread.
    void deliver(std::function<void(ScriptHostObserver&)> deliver, const std::shared_ptr<Core>& self) {
        // Holds only a weak pointer so queued work does not keep Core alive; if Core is gone when
        // the step runs, the delivery is dropped.
        loop->post([weak = std::weak_ptr<Core>(self), deliver = std::move(deliver)] {
            auto core = weak.lock();
            if (!core) return;
            std::shared_ptr<ScriptHostObserver> observer;
            {
                // The observer is copied under the lock and called after the lock is released, so
                // an observer that calls setObserver() from its callback does not block on this
                // non-recursive mutex.
                std::lock_guard lock(core->mutex);
                if (!core->open) return;
                observer = core->observer;
            }
            // With no observer set, the delivery is dropped, not kept for a later observer.
            if (observer) deliver(*observer);
        });
    }
};

// Core keeps the loop's address so deliveries can post without reaching back into the host.
ScriptHost::ScriptHost(MainLoop& loop) : loop_(loop), core_(std::make_shared<Core>()) { core_->loop = &loop_; }

ScriptHost::~ScriptHost() { invalidate(); }

// The linear search replaces a factory in place, so a re-registered name keeps its first position
// in start()'s creation order.
void ScriptHost::registerModule(std::string name, ModuleFactory factory) {
    for (auto& entry : moduleFactories_) {
        if (entry.first == name) {
            entry.second = std::move(factory);
            return;
        }
    }
    moduleFactories_.emplace_back(std::move(name), std::move(factory));
}

// Same replace-in-place rule as registerModule().
void ScriptHost::registerViewManager(std::string name, ViewManagerFactory factory) {
    for (auto& entry : viewManagerFactories_) {
        if (entry.first == name) {
            entry.second = std::move(factory);
            return;
        }
    }
    viewManagerFactories_.emplace_back(std::move(name), std::move(factory));
}

void ScriptHost::setObserver(std::shared_ptr<ScriptHostObserver> observer) {
    std::lock_guard lock(core_->mutex);
    core_->observer = std::move(observer);
}

// A second start() while running does nothing; a factory that returns null is skipped, so its name
// is absent from modules_.
void ScriptHost::start() {
    if (running_) return;
    running_ = true;
    for (const auto& [name, factory] : moduleFactories_) {
        auto module = factory();
        if (!module) continue;
        // The module's name_ comes from the registration key.
        module->name_ = name;
        if (auto emitter = std::dynamic_pointer_cast<EventEmitter>(module)) {
            // Events pass through the weak Core, so events emitted after the host is destroyed or
            // invalidated never reach the observer.
            emitter->setEventDispatcher([core = std::weak_ptr<Core>(core_)](const std::string& event,
                                                                            const ScriptValue& body) {
                if (auto self = core.lock()) {
                    self->deliver([event, body](ScriptHostObserver& o) { o.deviceEvent(event, body); }, self);
                }
            });
        }
        // Factories run in registration order, but modules_ is an ordered map, so moduleNames()
        // lists names sorted.
        modules_[name] = std::move(module);
    }
    for (const auto& [name, factory] : viewManagerFactories_) {
        if (auto manager = factory()) viewManagers_[name] = std::move(manager);
    }
}

// Acts only while running, so the destructor after an explicit invalidate() does nothing more.
// Closing Core before the modules are told means settlements or events they emit while
// invalidating are dropped too. Modules and managers stay in their maps; only mounted views are
// released.
void ScriptHost::invalidate() {
    if (!running_) return;
    running_ = false;
    {
        std::lock_guard lock(core_->mutex);
        core_->open = false;
    }
    for (auto& [name, module] : modules_) module->invalidate();
    views_.clear();
}

// Sorted by name, since modules_ is an ordered map.
std::vector<std::string> ScriptHost::moduleNames() const {
    std::vector<std::string> names;
    for (const auto& [name, module] : modules_) names.push_back(name);
    return names;
}

std::shared_ptr<NativeModule> ScriptHost::module(std::string_view name) const {
    auto it = modules_.find(name);
    return it == modules_.end() ? nullptr : it->second;
}

std::vector<std::string> ScriptHost::viewManagerNames() const {
    std::vector<std::string> names;
    for (const auto& [name, manager] : viewManagers_) names.push_back(name);
    return names;
}

std::shared_ptr<ViewManager> ScriptHost::viewManager(std::string_view name) const {
    auto it = viewManagers_.find(name);
    return it == viewManagers_.end() ? nullptr : it->second;
}

// Splits at the first dot: "A.b.c" goes to module "A", method "b.c". A target with no dot fails as
// unknownMethod.
Result<ScriptCallId> ScriptHost::invoke(std::string_view target, const ScriptValue& arguments) {
    const auto dot = target.find('.');
    if (dot == std::string_view::npos) {
        return failure(hostError(ScriptHostErrorCode::unknownMethod,
                                 "Call targets are written Module.method: " + std::string(target)));
    }
    return invoke(target.substr(0, dot), target.substr(dot + 1), arguments);
}

Result<ScriptCallId> ScriptHost::invoke(std::string_view moduleName, std::string_view methodName,
                                        const ScriptValue& arguments) {
    // The checks run in this order; the first failure is returned with nothing posted and no call
    // id used.
    if (!running_) return failure(hostError(ScriptHostErrorCode::notRunning, "The script host is not running."));
    auto module = this->module(moduleName);
    if (!module) {
        return failure(hostError(ScriptHostErrorCode::unknownModule, "No module named " + std::string(moduleName)));
    }
    auto found = module->methods().find(methodName);
    if (found == module->methods().end()) {
        return failure(hostError(ScriptHostErrorCode::unknownMethod,
                                 std::string(moduleName) + " has no method " + std::string(methodName)));
    }
    const ExportedMethod& method = found->second;
    const std::string label = std::string(moduleName) + "." + std::string(methodName);

    // Null stands for no arguments and counts as zero; any other non-array fails.
    if (!arguments.is_null() && !arguments.is_array()) {
        return failure(hostError(ScriptHostErrorCode::invalidArguments, label + ": arguments must be an array"));
    }
    const std::size_t count = arguments.is_array() ? arguments.size() : 0;
    // Example: a two-parameter method called with null fails with "M.m takes 2 arguments, got 0".
    if (count != method.parameters.size()) {
        return failure(hostError(ScriptHostErrorCode::invalidArguments,
                                 label + " takes " + std::to_string(method.parameters.size()) + " arguments, got " +
                                     std::to_string(count)));
    }
    ScriptArgumentList converted;
    for (std::size_t i = 0; i < count; ++i) {
        // Positions in messages count from 1, so a bad third element is reported as "argument 3".
        auto value = convertScriptArgument(arguments[i], method.parameters[i]);
        if (!value) {
            return failure(hostError(ScriptHostErrorCode::invalidArguments,
                                     label + " argument " + std::to_string(i + 1) + ": " + value.error()));
        }
        converted.push_back(std::move(*value));
    }

    // Ids start at 1 and are taken only by calls that passed every check, so later promise
    // deliveries can be matched to the id returned here.
    const ScriptCallId call = nextCall_++;
    std::optional<ScriptPromise> promise;
    if (method.returnsPromise) {
        // The sink may run on any thread, but it only posts, so the observer still hears back on
        // the main loop; a settlement after Core is gone is dropped.
        promise = makeScriptPromise([core = std::weak_ptr<Core>(core_), call](PromiseSettlement settled) {
            auto self = core.lock();
            if (!self) return;
            self->deliver(
                [call, settled = std::move(settled)](ScriptHostObserver& o) {
                    if (settled.resolved) {
                        o.promiseResolved(call, settled.value);
                    } else {
                        o.promiseRejected(call, settled.code, settled.message, settled.error);
                    }
                },
                self);
        });
    }
    // The method queue is the main loop: the method runs in a later step.
    loop_.post([core = std::weak_ptr<Core>(core_), module, invoke = method.invoke, converted = std::move(converted),
                promise = std::move(promise)] {
        // A call queued before the host was destroyed or invalidated is dropped here, and its
        // promise is never settled.
        auto self = core.lock();
        if (!self) return;
        {
            std::lock_guard lock(self->mutex);
            if (!self->open) return;  // torn down meanwhile: the call is dropped
        }
        // Methods that do not return a promise receive a null promise pointer.
        invoke(converted, promise ? &*promise : nullptr);
    });
    return call;
}

// Tags start at 1, are never reused, and are taken only once the manager has made a view.
Result<ScriptViewTag> ScriptHost::createView(std::string_view managerName) {
    if (!running_) return failure(hostError(ScriptHostErrorCode::notRunning, "The script host is not running."));
    auto it = viewManagers_.find(managerName);
    if (it == viewManagers_.end()) {
        return failure(hostError(ScriptHostErrorCode::unknownViewManager,
                                 "No view manager named " + std::string(managerName)));
    }
    // A manager that returns null fails as unknownView and uses no tag.
    auto view = it->second->view();
    if (!view) return failure(hostError(ScriptHostErrorCode::unknownView, "The view manager made no view."));
    const ScriptViewTag tag = nextTag_++;
    views_[tag] = MountedView{it->second, std::move(view)};
    return tag;
}

Result<void> ScriptHost::updateView(ScriptViewTag tag, const ScriptValue& properties) {
    auto it = views_.find(tag);
    if (it == views_.end()) return failure(hostError(ScriptHostErrorCode::unknownView, "No view with that tag."));
    if (!properties.is_object()) {
        return failure(hostError(ScriptHostErrorCode::invalidProperty, "View properties must be a dictionary."));
    }
    auto mounted = it->second;  // a setter may remove the view
    // Entries are applied in the dictionary's sorted key order, and those set before a failing
    // entry stay set.
    for (const auto& [name, value] : properties.items()) {
        const auto type = mounted.manager->propConfig(name);
        DirectEventBlock block;
        // A direct-event property gets a block unless its value is null or false, in which case
        // the empty block clears the callback: {"onAtlasEvent": true} wires it, {"onAtlasEvent":
        // false} clears it.
        if (type == ViewPropertyType::directEventBlock && !value.is_null() && !(value.is_boolean() && !value.get<bool>())) {
            // The block carries the tag and property name so the observer learns which view and
            // callback produced the event; it reaches the observer only while Core is open.
            block = [core = std::weak_ptr<Core>(core_), tag, name = name](const ScriptValue& body) {
                if (auto self = core.lock()) {
                    self->deliver([tag, name, body](ScriptHostObserver& o) { o.viewEvent(tag, name, body); }, self);
                }
            };
        }
        // Unknown names fail here as well, since setProperty() returns false for them.
        if (!mounted.manager->setProperty(*mounted.view, name, value, std::move(block))) {
            return failure(hostError(ScriptHostErrorCode::invalidProperty,
                                     "Property " + name + " is unknown or its value does not fit."));
        }
    }
    return {};
}

// Erasing an unknown tag does nothing.
void ScriptHost::removeView(ScriptViewTag tag) { views_.erase(tag); }

std::shared_ptr<ScriptView> ScriptHost::view(ScriptViewTag tag) const {
    auto it = views_.find(tag);
    return it == views_.end() ? nullptr : it->second.view;
}

// Checks no host state, so it works before start() and after invalidate().
std::shared_ptr<ScriptRootView> ScriptHost::makeRootView(std::string name) {
    return std::make_shared<ScriptRootView>(std::move(name), loop_);
}

}  // namespace halvo
