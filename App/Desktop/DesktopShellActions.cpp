/*
 * Implements the desktop action table. invoke parses the argument text once, dispatches on the
 * action name, and answers each action that finishes at once through answer, which turns
 * unwritable values into the shared failure. Trace and latency run their probes on the background
 * queue and call the completion from there. Atlas reads go to the VPN or the direct sampler and
 * come back to the main loop. There a generation check and canReadAtlas drop answers overtaken by
 * a stop, a source switch or a hidden window.
 */
#include "App/Connection/HalvoDesktopHost.h"
#include "App/Desktop/DesktopAutostart.h"
#include "App/Desktop/DesktopJson.h"
#include "App/Desktop/DesktopPreferences.h"
#include "App/Desktop/DesktopShell.h"
#include "Platform/Runtime/MainLoop.h"
#include "Platform/ServiceManagement/AppService.h"

namespace halvo {

namespace {

void fail(const DesktopShell::InvokeCompletion& completion) {
    completion(std::nullopt, DesktopShell::failure());
}

// There is no is_object check here, because invoke passes only what parseDesktopArguments returns,
// which is always an object.
const nlohmann::json* member(const nlohmann::json& arguments, const char* key) {
    auto it = arguments.find(key);
    return it == arguments.end() ? nullptr : &*it;
}

}  // namespace

void DesktopShell::answer(const InvokeCompletion& completion, const nlohmann::json& value) {
    if (auto text = writeDesktopAnswer(value)) {
        completion(std::move(*text), std::nullopt);
    } else {
        fail(completion);
    }
}

void DesktopShell::invoke(std::string_view action, std::string_view json, InvokeCompletion completion) {
    // Every failure is found here, before any work leaves the main thread.
    const auto parsed = parseDesktopArguments(json);
    // Unparseable argument text fails every action, including those that take no arguments.
    if (!parsed) return fail(completion);
    const nlohmann::json& arguments = *parsed;

    // Names are compared in order; an unknown action falls through to the single failure at the
    // end.
    if (action == "readPreferences") return answer(completion, preferences());
    if (action == "getAutostart") return answer(completion, autostartStatus());
    if (action == "setAutostart") {
        const auto* enabled = member(arguments, "enabled");
        // Only a real Boolean is accepted; the string "true" or the number 1 fails.
        if (!enabled || !enabled->is_boolean()) return fail(completion);
        auto status = setAutostart(enabled->get<bool>());
        if (!status) return fail(completion);
        return answer(completion, *status);
    }
    if (action == "openAutostartSettings") {
        // Answering success when nothing opened would leave the person waiting for a window.
        if (DesktopAutostart(*env_.loginItem).openSettings()) return fail(completion);
        return answer(completion, nullptr);
    }
    if (action == "savePreferences") {
        // A record that did not reach the disk would be lost at the next start.
        if (DesktopPreferences(*env_.defaults).save(arguments)) return fail(completion);
        return answer(completion, nullptr);
    }
    if (action == "updateTray") {
        // The record is stored as given, unchecked, and renderMenu builds the menu from it.
        tray_ = arguments;
        renderMenu();
        return answer(completion, nullptr);
    }
    if (action == "showWindow") {
        core().showWindow();
        return answer(completion, nullptr);
    }
    if (action == "readAtlasTraffic") {
        const auto* source = member(arguments, "source");
        // Anything but the exact string "direct" selects the VPN source, including a missing key.
        const bool direct = source && source->is_string() && source->get_ref<const std::string&>() == "direct";
        const auto* trace = member(arguments, "trace");
        // Tracing is on only for the Boolean true; any other value or type leaves it off.
        const bool tracing = trace && trace->is_boolean() && trace->get<bool>();
        return readAtlasTraffic(direct ? AtlasSource::direct : AtlasSource::vpn, tracing, std::move(completion));
    }
    if (action == "stopAtlasTraffic") {
        stopAtlasTraffic();
        return answer(completion, nullptr);
    }
    if (action == "traceAtlasRoute") return traceAtlasRoute(arguments, std::move(completion));
    if (action == "probeLatency") return probeLatency(arguments, std::move(completion));
    fail(completion);
}

void DesktopShell::traceAtlasRoute(const nlohmann::json& arguments, InvokeCompletion completion) {
    const auto* ip = member(arguments, "ip");
    if (!ip || !ip->is_string()) return fail(completion);
    const std::string address = ip->get<std::string>();
    if (address.size() > kTraceAddressLimit) return fail(completion);
    // The uplink lookup runs here on the main thread, as DesktopAtlasProbes requires; only the
    // trace itself blocks in the background.
    const auto uplink = env_.probes->uplink(address);
    if (!uplink) return fail(completion);
    auto probes = env_.probes;
    // The job holds its own copy of the probes pointer, so it does not depend on the shell. The
    // completion is called on the background thread.
    probes->background([probes, address, uplink = *uplink, completion = std::move(completion)] {
        std::string text = "null";
        if (auto result = probes->trace(address, uplink, kTraceLimit)) {
            try {
                // A result whose JSON text cannot be written answers "null" as a success, not as
                // the failure.
                text = result->toJSONText();
            } catch (const nlohmann::json::exception&) {
                text = "null";
            }
        }
        // A trace that found nothing also answers "null" with no error.
        completion(std::move(text), std::nullopt);
    });
}

void DesktopShell::probeLatency(const nlohmann::json& arguments, InvokeCompletion completion) {
    const auto* ip = member(arguments, "ip");
    // Only dotted quads are probed; the text is copied only when it is captured for the job.
    if (!ip || !ip->is_string() || !isDottedQuad(ip->get_ref<const std::string&>())) return fail(completion);
    auto probes = env_.probes;
    probes->background([probes, address = ip->get<std::string>(), completion = std::move(completion)] {
        // latencyAnswer turns no sample or a non-finite one into "null", so 12 ms answers "12.0".
        completion(latencyAnswer(probes->latency(address)), std::nullopt);
    });
}

bool DesktopShell::canReadAtlas(AtlasSource source) const {
    const HalvoDesktopHost& host = core();
    // Reads are refused while the window is closing or the application quits, and while the window
    // is hidden or miniaturized.
    if (host.closingWindow() || host.quitting()) return false;
    auto window = host.window();
    if (!window || !window->isVisible() || window->isMiniaturized()) return false;
    // The direct source also needs the VPN control to report direct reads as available.
    return source == AtlasSource::vpn || env_.vpn->atlasDirectAvailable();
}

void DesktopShell::readAtlasTraffic(AtlasSource source, bool trace, InvokeCompletion completion) {
    if (!canReadAtlas(source)) {
        // A refused read also ends recording, so the next allowed read starts from a stopped
        // state.
        stopAtlasTraffic();
        return completion("null", std::nullopt);
    }
    // A source switch stops both samplers, and the VPN stream when it was the source, before the
    // new source is recorded.
    if (atlasSource_ != source) {
        stopAtlasTraffic();
        atlasSource_ = source;
    }
    // Captured before the request goes out, so the answer step can compare it with the generation
    // current when the reply arrives.
    const std::int64_t generation = atlasEgress().generation();

    // The answer step, on the main thread: a stop (or a source switch) since
    // the read began, or a window gone out of sight, turns the reply into
    // "null" without obtaining the snapshot, so the sampler keeps its state.
    auto step = [weak = weak_from_this(), source, trace, generation, completion = std::move(completion)](
                    const std::function<std::optional<AtlasTrafficSnapshot>(DesktopShell&)>& obtain) {
        auto self = weak.lock();
        if (!self || self->atlasEgress().generation() != generation || !self->canReadAtlas(source))
            return completion("null", std::nullopt);
        // update gets nullopt when the VPN bytes were missing or unreadable; its own nullopt reply
        // is sent as "null".
        auto reply = self->atlasEgress().update(obtain(*self), trace, source == AtlasSource::vpn);
        completion(reply ? std::move(*reply) : std::string("null"), std::nullopt);
    };

    // Replies come from other threads and may outlive the loop.
    LoopHandle loop = env_.loop->handle();
    if (source == AtlasSource::vpn) {
        // The VPN callback may arrive on any thread, so it only posts the reply to the main loop
        // through the captured handle.
        env_.vpn->requestAtlasTraffic([loop, step = std::move(step)](std::optional<std::string> bytes) {
            loop.post([step, bytes = std::move(bytes)] {
                step([&bytes](DesktopShell&) -> std::optional<AtlasTrafficSnapshot> {
                    if (!bytes) return std::nullopt;
                    return AtlasTrafficSnapshot::fromJSONText(*bytes);
                });
            });
        });
        return;
    }
    auto probes = env_.probes;
    probes->background([probes, loop, step = std::move(step)] {
        auto sample = probes->directSample();
        // mutable lets the captured sample be moved into consume instead of copied.
        loop.post([step, sample = std::move(sample)]() mutable {
            step([&sample](DesktopShell& self) { return self.atlasDirect().consume(std::move(sample)); });
        });
    });
}

void DesktopShell::stopAtlasTraffic() {
    atlasEgress().stop();
    // Direct reads keep their previous sample in atlasDirect; clearing it keeps a sample from
    // before the stop out of the next recording.
    atlasDirect().previous.reset();
    // Only a VPN recording has a stream in the VPN control to end; direct recording is held in
    // this process.
    if (atlasSource_ == AtlasSource::vpn) env_.vpn->stopAtlasTraffic();
    atlasSource_.reset();
}

}  // namespace halvo
