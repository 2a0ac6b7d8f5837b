#pragma once

// The application's delegate and its script host ("the factory"): made once
// when the application starts and kept for the life of the process.
//  - On creation it makes the script host with the script bundle's location,
//    registers the native modules, and records appStarted.
//  - Launch sets the application icon when the bundle has one; becoming
//    active records appBecameActive.
//  - Closing the last window never ends the process; reopening shows the
//    window through the desktop host.
//  - Every termination request goes to the desktop shell's quit flow and is
//    answered later with the flow's verdict.
// Main thread.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "Platform/AppKit/Application.h"
#include "Platform/AppKit/Image.h"
#include "Platform/ScriptHost/ScriptHost.h"

namespace halvo {

class Bundle;
class DesktopShell;

// Answers where the script bundle is.
class ReactDelegate {
public:
    explicit ReactDelegate(const Bundle& bundle) : bundle_(bundle) {}
    // The bundle's resource "main.jsbundle", or none when it is missing.
    [[nodiscard]] std::optional<std::filesystem::path> bundleURL() const;
    // Where the resource "main.jsbundle" belongs, whatever stands there.
    [[nodiscard]] std::filesystem::path bundleLocation() const;
    // The older per-bridge question: the same answer.
    [[nodiscard]] std::optional<std::filesystem::path> sourceURL() const { return bundleURL(); }

private:
    const Bundle& bundle_;
};

class AppDelegate final : public ApplicationDelegate {
public:
    struct Environment {
        const Bundle* bundle = nullptr;                            // default: Bundle::main()
        DesktopShell* shell = nullptr;                             // default: DesktopShell::shared(), asked when used
        std::function<std::shared_ptr<Image>()> icon;              // default: sharedApplicationIcon()
        std::function<void(ScriptHost&)> registerModules;          // default: registerNativeModules()
        MainLoop* loop = nullptr;                                  // default: MainLoop::main()
    };

    AppDelegate() : AppDelegate(Environment{}) {}
    explicit AppDelegate(Environment environment);

    // What every script host of the application offers: the modules
    // "HalvoDesktop" and "HalvoVpnMacNative" and the view "HalvoConnectionAtlas".
    static void registerNativeModules(ScriptHost& host);

    [[nodiscard]] const ReactDelegate& reactDelegate() const { return reactDelegate_; }
    [[nodiscard]] ScriptHost& factory() { return *factory_; }

    void applicationDidFinishLaunching(Application& app) override;
    void applicationDidBecomeActive(Application& app) override;
    bool applicationShouldTerminateAfterLastWindowClosed(Application& app) override { return false; }
    bool applicationShouldHandleReopen(Application& app, bool hasVisibleWindows) override;
    TerminateReply applicationShouldTerminate(Application& app) override;

private:
    [[nodiscard]] DesktopShell& shell() const;

    Environment env_;
    ReactDelegate reactDelegate_;
    std::unique_ptr<ScriptHost> factory_;
};

}  // namespace halvo
