/*
 * Turns console input into actions on the script host and the application, one input at a time.
 * takeLine, takeTooLongLine and takeEndOfInput append to queue_, and pump takes the front only
 * after start has run, while nothing else is in flight, and once whenSettled sees the main loop
 * with no posted work left; carryOut then parses the line and run dispatches it. A call whose
 * method returns a promise is remembered in calls_ until the host answers through promiseResolved
 * or promiseRejected; other calls print their resolve after the work already posted. Once the
 * application reports it terminated, queued input is dropped and host deliveries print nothing.
 */
#include "App/Console/ConsoleSession.h"

#include <algorithm>

#include "Platform/ScriptHost/EventEmitter.h"

namespace halvo {

namespace {

// Merges several lambdas into one visitor, so std::visit picks the lambda whose parameter matches
// the alternative held.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace

// The Passkey keeps construction to make, which matters because attach and the posted callbacks
// rely on shared_from_this and weak_from_this.
std::shared_ptr<ConsoleSession> ConsoleSession::make(Environment environment) {
    return std::make_shared<ConsoleSession>(Passkey{}, std::move(environment));
}

// Needs an object owned by a shared_ptr (made by make); shared_from_this fails otherwise.
void ConsoleSession::attach() { env_.host->setObserver(shared_from_this()); }

void ConsoleSession::start() {
    if (started_) return;
    // busy_ holds pump back until ready is printed, so lines taken before then wait in the queue
    // instead of running.
    busy_ = true;
    whenSettled([weakSelf = weak_from_this()] {
        auto self = weakSelf.lock();
        if (!self) return;
        self->started_ = true;
        self->busy_ = false;
        self->env_.print(nlohmann::ordered_json{{"ready", true}, {"modules", self->env_.host->moduleNames()}});
        self->pump();
    });
}

void ConsoleSession::takeLine(std::string line) {
    ++lineNumber_;
    if (isBlankConsoleLine(line)) return;  // a person pressing return
    queue_.push_back(Line{lineNumber_, std::move(line)});
    pump();
}

void ConsoleSession::takeTooLongLine() {
    ++lineNumber_;
    queue_.push_back(TooLong{lineNumber_});
    pump();
}

// End of input takes no line number, since no line was read.
void ConsoleSession::takeEndOfInput() {
    queue_.push_back(EndOfInput{});
    pump();
}

// Each time the posted task finds other work pending it posts itself again behind that work, one
// step of patience per try; at zero patience it runs anyway. With the default 100000, a loop that
// keeps posting delays the work by at most that many re-posts.
void ConsoleSession::whenSettled(std::function<void()> work, int patience) {
    env_.loop->post([weakSelf = weak_from_this(), work = std::move(work), patience]() mutable {
        auto self = weakSelf.lock();
        if (!self) return;
        // Work posted meanwhile runs first; patience bounds a loop that
        // keeps posting forever.
        if (self->env_.loop->pendingPostCount() > 0 && patience > 0) {
            self->whenSettled(std::move(work), patience - 1);
            return;
        }
        work();
    });
}

void ConsoleSession::pump() {
    // After termination nothing more is carried out, so anything still queued is dropped.
    if (ended()) queue_.clear();
    // Only one input is in flight: the next waits until this one's task has finished.
    if (!started_ || busy_ || queue_.empty()) return;
    busy_ = true;
    whenSettled([weakSelf = weak_from_this()] {
        auto self = weakSelf.lock();
        if (!self) return;
        // The loop runs what was posted before it stops: nothing more once
        // the application has ended.
        if (self->ended()) {
            self->queue_.clear();
            self->busy_ = false;
            return;
        }
        // busy_ stays true through carryOut, so a pump reached meanwhile returns at once; the pump
        // after it moves on to the next input.
        Input input = std::move(self->queue_.front());
        self->queue_.pop_front();
        self->carryOut(input);
        self->busy_ = false;
        self->pump();
    });
}

void ConsoleSession::carryOut(const Input& input) {
    std::visit(Overloaded{
                   [this](const Line& line) {
                       // A parse failure is reported with whatever id the parser could still read,
                       // so the caller can match the error to its call.
                       auto parsed = parseConsoleCommand(line.text);
                       if (auto* failure = std::get_if<ConsoleParseError>(&parsed)) {
                           printError(failure->message, line.number, failure->id);
                           return;
                       }
                       run(std::get<ConsoleCommand>(parsed), line.number);
                   },
                   [this](const TooLong& tooLong) {
                       printError("the line is longer than the console takes (8 MiB)", tooLong.number);
                   },
                   [this](const EndOfInput&) {
                       // As a person choosing Quit: the quit flow decides.
                       env_.application->terminate();
                   },
               },
               input);
}

// Commands that act on the main window go through mainWindow, which prints the error itself when
// there is none yet.
void ConsoleSession::run(const ConsoleCommand& command, std::uint64_t line) {
    std::visit(Overloaded{
                   [&](const console::Call& c) { call(c, line); },
                   [&](const console::Listen& c) { listen(c.event, true, line); },
                   [&](const console::Unlisten& c) { listen(c.event, false, line); },
                   [&](const console::Mount&) {
                       auto root = env_.rootView();
                       if (!root) return printError("there is no root view yet", line);
                       root->childViewDidMount();
                       env_.print(nlohmann::ordered_json{{"mounted", true}});
                   },
                   [&](const console::CreateView& c) { createView(c, line); },
                   [&](const console::UpdateView& c) {
                       // The updated line is printed before the viewUpdated hook runs, so anything
                       // the hook prints comes after it.
                       auto updated = env_.host->updateView(c.tag, c.props);
                       if (!updated) return printError(updated.error().description, line);
                       env_.print(nlohmann::ordered_json{{"updated", c.tag}});
                       viewUpdated(c.tag);
                   },
                   [&](const console::RemoveView& c) {
                       // The tag is checked first because removeView gives back no result to
                       // report.
                       if (!env_.host->view(c.tag)) return printError("there is no view " + std::to_string(c.tag), line);
                       env_.host->removeView(c.tag);
                       env_.print(nlohmann::ordered_json{{"removed", c.tag}});
                   },
                   [&](const console::MenuChoice& c) { chooseMenuItem(c.item, line); },
                   [&](const console::AppMenuChoice& c) { chooseAppMenuItem(c.title, line); },
                   [&](const console::CloseWindow&) {
                       if (auto window = mainWindow(line)) window->performClose();
                   },
                   [&](const console::Reopen&) { env_.application->reopen(); },
                   [&](const console::Minimize&) {
                       if (auto window = mainWindow(line)) window->miniaturize();
                   },
                   [&](const console::Quit&) { env_.application->terminate(); },
                   [&](const console::Resize& c) {
                       if (auto window = mainWindow(line)) window->userResize({c.width, c.height});
                   },
                   [&](const console::Screenshot&) {
                       // Without a screenshot hook the command is refused instead of doing
                       // nothing.
                       if (!env_.screenshot) return printError("this console takes no screenshots", line);
                       env_.screenshot();
                   },
               },
               command);
}

void ConsoleSession::call(const console::Call& command, std::uint64_t line) {
    // Ids are compared only with calls still waiting, so an id can be used again once its answer
    // was printed.
    for (const auto& [hostCall, id] : calls_) {
        if (id == command.id) return printError("a call with this id is still waiting for its answer", line, command.id);
    }
    // A call the host refuses is answered as a rejection with code call_failed, not as an error
    // line, so callers wait on one shape of answer.
    auto invoked = env_.host->invoke(command.target, command.args);
    if (!invoked) {
        env_.print(nlohmann::ordered_json{{"id", command.id},
                    {"reject", {{"code", "call_failed"}, {"message", invoked.error().description}}}});
        return;
    }
    // The module name is the text before the first dot and the method name the text after it.
    const std::string_view target = command.target;
    const auto dot = target.find('.');
    bool returnsPromise = false;
    if (auto module = env_.host->module(target.substr(0, dot))) {
        auto method = module->methods().find(target.substr(dot + 1));
        // An unknown module or method counts as returning no promise.
        returnsPromise = method != module->methods().end() && method->second.returnsPromise;
    }
    if (returnsPromise) {
        // Keyed by the host's own call id, which is what promiseResolved and promiseRejected
        // receive.
        calls_[*invoked] = command.id;
    } else {
        // No promise: the call is done once its method ran.
        printAfterPosted(nlohmann::ordered_json{{"id", command.id}, {"resolve", nullptr}});
    }
}

// The first module, in moduleNames order, that is an EventEmitter and lists the event takes the
// listener.
void ConsoleSession::listen(const std::string& event, bool on, std::uint64_t line) {
    std::shared_ptr<EventEmitter> emitter;
    for (const auto& name : env_.host->moduleNames()) {
        auto candidate = std::dynamic_pointer_cast<EventEmitter>(env_.host->module(name));
        if (!candidate) continue;
        const auto events = candidate->supportedEvents();
        if (std::find(events.begin(), events.end(), event) != events.end()) {
            emitter = std::move(candidate);
            break;
        }
    }
    if (!emitter) return printError("no module sends the event \"" + event + "\"", line);

    // listeners_ counts only listeners this console added, so unlisten is refused at zero rather
    // than removing listeners added by the script.
    auto& count = listeners_[event];
    if (!on && count == 0) return printError("not listening to \"" + event + "\"", line);
    // Adding passes the event name; removing asks removeListeners to drop one.
    auto invoked = on ? env_.host->invoke(emitter->name(), "addListener", nlohmann::json::array({event}))
                      : env_.host->invoke(emitter->name(), "removeListeners", nlohmann::json::array({1}));
    if (!invoked) return printError(invoked.error().description, line);
    // The count changes only once the host accepted the call.
    count += on ? 1 : -1;
    // Printed after the posted work, so anything addListener posted runs first.
    printAfterPosted(nlohmann::ordered_json{{on ? "listening" : "unlistened", event}});
}

// The view line is printed before any props are set; if setting them fails, the error follows and
// the view stays.
void ConsoleSession::createView(const console::CreateView& command, std::uint64_t line) {
    auto tag = env_.host->createView(command.name);
    if (!tag) return printError(tag.error().description, line);
    // Without a hook, view or window the view is left unplaced and nothing is printed about it.
    if (env_.placeView) {
        auto view = env_.host->view(*tag);
        auto window = env_.window();
        if (view && window) env_.placeView(*view, window);
    }
    env_.print(nlohmann::ordered_json{{"view", {{"tag", *tag}, {"name", command.name}}}});
    if (!command.props.empty()) {
        auto updated = env_.host->updateView(*tag, command.props);
        if (!updated) return printError(updated.error().description, line);
        viewUpdated(*tag);
    }
}

void ConsoleSession::viewUpdated(ScriptViewTag tag) {
    if (!env_.viewUpdated) return;
    if (auto view = env_.host->view(tag)) env_.viewUpdated(*view);
}

void ConsoleSession::chooseMenuItem(const std::string& item, std::uint64_t line) {
    // Keeps the last item in the status bar's order that has not been removed.
    std::shared_ptr<StatusItem> statusItem;
    for (const auto& candidate : env_.statusBar->items())
        if (!candidate->isRemoved()) statusItem = candidate;
    if (!statusItem || !statusItem->menu()) return printError("there is no menu-bar item", line);
    // Menu-bar entries are matched by represented object, while application menu entries below are
    // matched by title.
    auto entry = statusItem->menu()->itemWithRepresentedObject(item);
    if (!entry) return printError("the menu-bar item's menu has no item \"" + item + "\"", line);
    if (!entry->isEnabled()) return printError("\"" + entry->title() + "\" is disabled", line);
    (void)statusItem->chooseMenuItem(item);
}

// Top-level menus are searched in order and the first entry whose title matches, separators
// skipped, decides: if it is disabled the search stops with an error.
void ConsoleSession::chooseAppMenuItem(const std::string& title, std::uint64_t line) {
    const auto& bar = env_.application->mainMenu();
    if (bar) {
        for (const auto& top : bar->items()) {
            const auto& menu = top->submenu();
            if (!menu) continue;
            for (std::size_t i = 0; i < menu->numberOfItems(); ++i) {
                auto entry = menu->itemAt(i);
                if (entry->isSeparatorItem() || entry->title() != title) continue;
                if (!entry->isEnabled()) return printError("\"" + title + "\" is disabled", line);
                (void)menu->performActionForItem(i);
                return;
            }
        }
    }
    printError("the application menu has no item \"" + title + "\"", line);
}

std::shared_ptr<Window> ConsoleSession::mainWindow(std::uint64_t line) {
    auto window = env_.window();
    if (!window) printError("there is no window yet", line);
    return window;
}

// Dropped if the application has terminated by the time it runs.
void ConsoleSession::printAfterPosted(nlohmann::ordered_json line) {
    // The loop runs posted work in order: this comes after what was posted so far.
    env_.loop->post([weakSelf = weak_from_this(), line = std::move(line)] {
        if (auto self = weakSelf.lock(); self && !self->ended()) self->env_.print(line);
    });
}

void ConsoleSession::printError(std::string message, std::uint64_t line, const nlohmann::json& id) {
    nlohmann::ordered_json out = {{"error", std::move(message)}, {"line", line}};
    // The id is added only when one was given; lines without a call have none.
    if (!id.is_null()) out["id"] = id;
    env_.print(out);
}

// ---- the script host's deliveries ------------------------------------------------------

void ConsoleSession::promiseResolved(ScriptCallId call, const ScriptValue& value) {
    // Answers for calls not in calls_, such as methods that returned no promise, are ignored.
    if (ended()) return;
    auto it = calls_.find(call);
    if (it == calls_.end()) return;
    auto id = std::move(it->second);
    // The entry is removed before printing, so the id is free again once its answer is out.
    calls_.erase(it);
    env_.print(nlohmann::ordered_json{{"id", std::move(id)}, {"resolve", value}});
}

void ConsoleSession::promiseRejected(ScriptCallId call, const std::string& code, const std::string& message,
                                     const std::optional<ScriptError>& error) {
    if (ended()) return;
    auto it = calls_.find(call);
    if (it == calls_.end()) return;
    auto id = std::move(it->second);
    calls_.erase(it);
    nlohmann::ordered_json reject = {{"code", code}, {"message", message}};
    // The error object is included only when the module gave one.
    if (error) reject["error"] = error->toScriptValue();
    env_.print(nlohmann::ordered_json{{"id", std::move(id)}, {"reject", std::move(reject)}});
}

void ConsoleSession::deviceEvent(const std::string& name, const ScriptValue& body) {
    if (ended()) return;
    env_.print(nlohmann::ordered_json{{"event", name}, {"body", body}});
}

void ConsoleSession::viewEvent(ScriptViewTag tag, const std::string& property, const ScriptValue& body) {
    if (ended()) return;
    env_.print(nlohmann::ordered_json{{"viewEvent", {{"tag", tag}, {"property", property}, {"body", body}}}});
}

}  // namespace halvo
