#pragma once

// The page the interface script runs in: a shell served as
// halvo://app/index.html that describes the host's modules and views to the
// bridge package, catches the page's errors and console messages before the
// bundle runs, loads the bundle (halvo://app/main.jsbundle) and then runs
// the registered root component.

#include <string>

#include "Platform/ScriptHost/ScriptHost.h"
#include "Platform/ScriptHost/ScriptValue.h"

namespace halvo {

inline constexpr const char* kScriptPageOrigin = "halvo://app";
inline constexpr const char* kScriptPageURL = "halvo://app/index.html";
inline constexpr const char* kScriptBundleURL = "halvo://app/main.jsbundle";
inline constexpr const char* kScriptBridgeHandler = "halvoBridge";

// {"rootModule", "modules": {name: {"methods": {m: {"promise"}}, "events"?}},
//  "viewManagers": {name: {"props": {p: type name}}}}: what the bridge
// package builds NativeModules and native components from. The host must be
// running.
[[nodiscard]] ScriptValue scriptBridgeConfiguration(const ScriptHost& host, const std::string& rootModule);

// The shell's HTML with `configuration` built in.
[[nodiscard]] std::string scriptPageShell(const ScriptValue& configuration, const std::string& backgroundColour);

}  // namespace halvo
