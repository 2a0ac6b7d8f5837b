#pragma once

// ConsoleSession: lets a person or a test play both the user-interface
// script and the user of the headless application, over JSON lines (the
// commands of ConsoleCommand.h in, one object per line out):
//
//   {"ready": true, "modules": [...]}      once the application has started
//   {"id": N, "resolve": <value>}          a call's promise resolved (a method
//                                          without promise: null once it ran)
//   {"id": N, "reject": {"code", "message", "error"?}}
//                                          rejected (the error object when the
//                                          module gave one); a call the script
//                                          host refuses (no such module or
//                                          method, arguments that do not fit)
//                                          rejects with code "call_failed"
//   {"event": <name>, "body": <value>}     a device event the script listens to
//   {"listening": <event>}, {"unlistened": <event>}
//   {"mounted": true}
//   {"view": {"tag", "name"}}, {"updated": tag}, {"removed": tag}
//   {"viewEvent": {"tag", "property", "body"}}
//   {"ui": ...}                            what a person sees (ConsoleScreen)
//   {"error": <text>, "line": <n>, "id"?}  a line that could not be carried out
//
// Lines are taken one at a time, each once the main loop has run all the
// work the previous one posted (the loop has nothing left to do at once;
// timers, processes and background work may still be under way), as if a
// person read the screen before acting. End of input asks the application
// to terminate, as the Quit command does; if the quit flow refuses (the VPN
// could not be disconnected) the application keeps running like one whose
// person stopped typing, and a termination signal asks again. Once the
// application has terminated nothing more is carried out or printed.
//
// Main loop only.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "App/Console/ConsoleCommand.h"
#include "App/Console/ConsoleScreen.h"
#include "Platform/AppKit/Application.h"
#include "Platform/AppKit/StatusBar.h"
#include "Platform/AppKit/Window.h"
#include "Platform/Runtime/MainLoop.h"
#include "Platform/ScriptHost/ScriptHost.h"
#include "Platform/ScriptHost/ScriptRootView.h"

namespace halvo {

class ConsoleSession : public ScriptHostObserver, public std::enable_shared_from_this<ConsoleSession> {
public:
    using Print = ConsoleScreen::Print;

    struct Environment {
        MainLoop* loop = nullptr;
        Application* application = nullptr;
        StatusBar* statusBar = nullptr;
        ScriptHost* host = nullptr;
        // The application's main window and the script's root view, asked
        // for when needed (they exist once the application launched).
        std::function<std::shared_ptr<Window>()> window;
        std::function<std::shared_ptr<ScriptRootView>()> rootView;
        // Places a new view of the script inside the main window (the
        // script's layout); may be empty.
        std::function<void(ScriptView& view, const std::shared_ptr<Window>& window)> placeView;
        // Told after the script set properties of a view; may be empty.
        std::function<void(ScriptView& view)> viewUpdated;
        // Writes a picture of the main window and prints where (or why
        // not); may be empty, then the command is refused.
        std::function<void()> screenshot;
        Print print;
    };

    // Every member but placeView must be set.
    [[nodiscard]] static std::shared_ptr<ConsoleSession> make(Environment environment);
    ConsoleSession(const ConsoleSession&) = delete;
    ConsoleSession& operator=(const ConsoleSession&) = delete;

    // Becomes the script host's observer.
    void attach();
    // Prints {"ready": ...} once the loop settled, and from then on carries
    // out queued lines.
    void start();

    // Input, queued in order.
    void takeLine(std::string line);
    void takeTooLongLine();
    void takeEndOfInput();

    // ScriptHostObserver
    void promiseResolved(ScriptCallId call, const ScriptValue& value) override;
    void promiseRejected(ScriptCallId call, const std::string& code, const std::string& message,
                         const std::optional<ScriptError>& error) override;
    void deviceEvent(const std::string& name, const ScriptValue& body) override;
    void viewEvent(ScriptViewTag tag, const std::string& property, const ScriptValue& body) override;

private:
    struct Passkey {};

public:
    ConsoleSession(Passkey, Environment environment) : env_(std::move(environment)) {}

private:
    struct Line {
        std::uint64_t number;
        std::string text;
    };
    struct TooLong {
        std::uint64_t number;
    };
    struct EndOfInput {};
    using Input = std::variant<Line, TooLong, EndOfInput>;

    // Runs `work` once the loop has no posted work left.
    void whenSettled(std::function<void()> work, int patience = 100000);
    void pump();
    void carryOut(const Input& input);
    void run(const ConsoleCommand& command, std::uint64_t line);

    void call(const console::Call& command, std::uint64_t line);
    void listen(const std::string& event, bool on, std::uint64_t line);
    void createView(const console::CreateView& command, std::uint64_t line);
    void viewUpdated(ScriptViewTag tag);
    void chooseMenuItem(const std::string& item, std::uint64_t line);
    void chooseAppMenuItem(const std::string& title, std::uint64_t line);
    // After the work posted so far ran: print `line`.
    void printAfterPosted(nlohmann::ordered_json line);
    void printError(std::string message, std::uint64_t line, const nlohmann::json& id = nullptr);
    [[nodiscard]] std::shared_ptr<Window> mainWindow(std::uint64_t line);
    // The application terminated: the session is over.
    [[nodiscard]] bool ended() const { return env_.application->isTerminated(); }

    Environment env_;
    std::deque<Input> queue_;
    std::uint64_t lineNumber_ = 0;
    bool started_ = false;
    bool busy_ = false;
    std::map<ScriptCallId, nlohmann::json> calls_;  // waiting promises: host call -> console id
    std::map<std::string, std::int64_t> listeners_;  // per event, added by this console
};

}  // namespace halvo
