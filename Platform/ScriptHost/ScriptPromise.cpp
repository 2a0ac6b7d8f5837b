/*
 * Builds a promise whose resolve and reject blocks share one State. Its atomic settled flag lets
 * only the first call of either block, from any thread, forward a settlement to onSettled; every
 * later call returns at once.
 */
#include "Platform/ScriptHost/ScriptPromise.h"

#include <atomic>
#include <memory>

namespace halvo {

ScriptPromise makeScriptPromise(std::function<void(PromiseSettlement)> onSettled) {
    struct State {
        std::atomic<bool> settled{false};
        std::function<void(PromiseSettlement)> onSettled;
    };
    auto state = std::make_shared<State>();
    state->onSettled = std::move(onSettled);

    ScriptPromise promise;
    promise.resolve = [state](ScriptValue value) {
        // exchange returns the old value, so of two racing calls only the one that turns false
        // into true goes on.
        if (state->settled.exchange(true)) return;
        PromiseSettlement settlement;
        settlement.resolved = true;
        settlement.value = std::move(value);
        // The sink is released after its one call, so nothing it holds lives on.
        auto sink = std::move(state->onSettled);
        // An empty onSettled is allowed; the settlement is then dropped.
        if (sink) sink(std::move(settlement));
    };
    promise.reject = [state](std::string code, std::string message, std::optional<ScriptError> error) {
        if (state->settled.exchange(true)) return;
        PromiseSettlement settlement;
        settlement.code = std::move(code);
        settlement.message = std::move(message);
        settlement.error = std::move(error);
        auto sink = std::move(state->onSettled);
        if (sink) sink(std::move(settlement));
    };
    return promise;
}

}  // namespace halvo
