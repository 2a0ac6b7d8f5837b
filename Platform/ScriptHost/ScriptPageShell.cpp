/*
 * Builds the HTML page the interface script runs in. scriptBridgeConfiguration() describes the
 * running host's modules, methods, events and view properties as a ScriptValue. scriptPageShell()
 * embeds that value as window.__halvoBridgeConfig, followed by the prelude, the bundle and the run
 * script, in that order. The prelude installs window.__halvoPost, which forwards errors and
 * console output through the halvoBridge message handler; kRun also uses it to report a bundle
 * that set up no bridge. The config and prelude must exist before the bundle runs, and kRun must
 * come only after it.
 */
#include "Platform/ScriptHost/ScriptPageShell.h"

#include "Platform/ScriptHost/EventEmitter.h"

namespace halvo {

namespace {

// Runs before the bundle: the bridge's way out, and errors and console
// messages passed on with where they came from. Failures here must never
// stop the page, so every hand-over is guarded.
constexpr const char* kPrelude = R"JS(
(function () {
  "use strict";
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.halvoBridge;
  function post(message) {
    try { channel.postMessage(JSON.stringify(message)); } catch (e) {}
  }
  window.__halvoPost = post;
  function callSite(stack, skip) {
    var lines = String(stack || "").split("\n");
    for (var i = skip; i < lines.length; i++) {
      var m = /(?:@|\()?((?:halvo|file|https?):[^\s()]*?):(\d+):(\d+)\)?\s*$/.exec(lines[i]);
      if (m) return { source: m[1], line: Number(m[2]) };
    }
    return { source: "", line: 0 };
  }
  window.addEventListener("error", function (event) {
    var error = event.error;
    post({ t: "error", kind: "exception",
           message: String(event.message || (error && error.message) || "Script error"),
           source: String(event.filename || ""), line: event.lineno | 0, column: event.colno | 0 });
  });
  window.addEventListener("unhandledrejection", function (event) {
    var reason = event.reason;
    var site = callSite(reason && reason.stack, 0);
    post({ t: "error", kind: "rejection",
           message: "Unhandled promise rejection: " + String(reason && reason.message !== undefined ? reason.message : reason),
           source: site.source, line: site.line });
  });
  ["log", "info", "warn", "error", "debug"].forEach(function (level) {
    var original = console[level];
    console[level] = function () {
      var parts = [];
      for (var i = 0; i < arguments.length; i++) {
        var value = arguments[i];
        try {
          parts.push(typeof value === "string" ? value
                     : value instanceof Error ? String(value.stack || value)
                     : JSON.stringify(value));
        } catch (e) { parts.push(String(value)); }
      }
      var site = callSite(new Error().stack, 1);
      post({ t: "console", level: level, message: parts.join(" ").slice(0, 65536), source: site.source, line: site.line });
      if (original) { try { original.apply(console, arguments); } catch (e) {} }
    };
  });
})();
)JS";

// Runs after the bundle's script element. It starts the bridge with the configured rootModule, or
// posts a noBridge error through the prelude's __halvoPost when the bundle did not install
// window.__halvoBridge.run.
constexpr const char* kRun = R"JS(
(function () {
  var config = window.__halvoBridgeConfig || {};
  if (window.__halvoBridge && typeof window.__halvoBridge.run === "function") {
    window.__halvoBridge.run(config.rootModule);
  } else {
    window.__halvoPost({ t: "error", kind: "noBridge",
      message: "the bundle did not set up the HalvoVPN bridge (window.__halvoBridge)" });
  }
})();
)JS";

// Dumps compactly, with non-ASCII kept as UTF-8 and invalid UTF-8 replaced instead of throwing,
// then escapes every '<' so the JSON can sit inside a script element.
std::string jsonForScriptElement(const ScriptValue& value) {
    const std::string json = value.dump(-1, ' ', false, ScriptValue::error_handler_t::replace);
    std::string out;
    out.reserve(json.size());
    // '<' only ever stands inside JSON strings, where \u003c means the same
    // and no "</script>" can end the element early.
    for (char c : json) {
        if (c == '<')
            out += "\\u003c";
        else
            out += c;
    }
    return out;
}

}  // namespace

// Reads the created modules and managers, not the factories, so before start() both lists come out
// empty.
ScriptValue scriptBridgeConfiguration(const ScriptHost& host, const std::string& rootModule) {
    ScriptValue modules = ScriptValue::object();
    for (const auto& name : host.moduleNames()) {
        auto module = host.module(name);
        if (!module) continue;
        ScriptValue methods = ScriptValue::object();
        // Each method reports only whether it returns a promise; parameter types stay on the
        // native side, where invoke() checks them.
        for (const auto& [method, exported] : module->methods()) methods[method] = {{"promise", exported.returnsPromise}};
        ScriptValue entry = {{"methods", std::move(methods)}};
        // Only modules that are EventEmitters get an "events" key, holding their
        // supportedEvents().
        if (auto emitter = std::dynamic_pointer_cast<EventEmitter>(module)) entry["events"] = emitter->supportedEvents();
        modules[name] = std::move(entry);
    }
    ScriptValue managers = ScriptValue::object();
    for (const auto& name : host.viewManagerNames()) {
        auto manager = host.viewManager(name);
        if (!manager) continue;
        ScriptValue props = ScriptValue::object();
        // Types are sent by name, so a boolean property appears as "BOOL".
        for (const auto& [property, type] : manager->propertyTypes()) props[property] = viewPropertyTypeName(type);
        managers[name] = {{"props", std::move(props)}};
    }
    return {{"rootModule", rootModule}, {"modules", std::move(modules)}, {"viewManagers", std::move(managers)}};
}

// backgroundColour is placed into the CSS unchanged, so it must already be a CSS colour value.
std::string scriptPageShell(const ScriptValue& configuration, const std::string& backgroundColour) {
    std::string html;
    html += "<!doctype html>\n<html><head><meta charset=\"utf-8\">\n";
    // Nothing but the bundle's own folder for anything that loads: no other
    // site, no data: or blob: content, no plug-ins, frames, workers or form
    // posts. (The web context keeps the page off the network as well.)
    html +=
        "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src halvo:; script-src halvo: 'unsafe-inline'; "
        "style-src halvo: 'unsafe-inline'; img-src halvo:; font-src halvo:; media-src halvo:; connect-src halvo:; "
        "worker-src 'none'; manifest-src 'none'; object-src 'none'; frame-src 'none'; child-src 'none'; "
        "base-uri 'none'; form-action 'none'\">\n";
    html += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
    html += "<style>html, body { margin: 0; height: 100%; overflow: hidden; background: " + backgroundColour +
            "; } #root { display: flex; flex-direction: column; height: 100%; }</style>\n";
    // The configuration comes first so window.__halvoBridgeConfig exists before the prelude and
    // the bundle run.
    html += "<script>window.__halvoBridgeConfig = " + jsonForScriptElement(configuration) + ";</script>\n";
    html += "<script>";
    // The prelude runs before the bundle, so errors and console output from the bundle's first
    // lines are already forwarded.
    html += kPrelude;
    html += "</script>\n</head><body><div id=\"root\"></div>\n";
    // The bundle loads from halvo:, the only script source the policy above allows besides inline
    // scripts.
    html += "<script src=\"" + std::string(kScriptBundleURL) + "\"></script>\n";
    html += "<script>";
    // kRun comes after the bundle's element so that window.__halvoBridge is set up by the time it
    // runs.
    html += kRun;
    html += "</script>\n</body></html>\n";
    return html;
}

}  // namespace halvo
