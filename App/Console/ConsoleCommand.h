#pragma once

// One line of console input: a JSON object that is either a script call, a
// listener change, the root view's mount, a view of the script, or a
// person's action on the application.
//
//   {"id": 1, "call": "HalvoDesktop.invoke", "args": ["readPreferences", "{}"]}
//   {"listen": "halvoDesktopAction"}        {"unlisten": "halvoDesktopAction"}
//   {"mount": true}
//   {"view": "HalvoConnectionAtlas", "props": {"onAtlasStatus": true}}
//   {"update": 1, "props": {"atlasState": {...}}}      {"remove": 1}
//   {"ui": "menu", "item": "toggle"}   {"ui": "close"}   {"ui": "reopen"}
//   {"ui": "minimize"}   {"ui": "quit"}
//   {"ui": "resize", "width": 440, "height": 800}
//   {"ui": "appMenu", "item": "Show HalvoVPN"}
//   {"ui": "screenshot"}     a picture of the window as it is on screen
//
// Parsing checks the shape only; whether a module, event or menu item exists
// is the session's business.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace halvo {

namespace console {

struct Call {
    nlohmann::json id;  // a number or a string, echoed back as given
    std::string target;  // "Module.method"
    nlohmann::json args = nlohmann::json::array();
};
struct Listen {
    std::string event;
};
struct Unlisten {
    std::string event;
};
struct Mount {};
struct CreateView {
    std::string name;
    nlohmann::json props = nlohmann::json::object();
};
struct UpdateView {
    std::int64_t tag = 0;
    nlohmann::json props;
};
struct RemoveView {
    std::int64_t tag = 0;
};

// A person's action.
struct MenuChoice {  // the menu-bar item's menu, by represented object
    std::string item;
};
struct AppMenuChoice {  // the application menu, by title
    std::string title;
};
struct CloseWindow {};
struct Reopen {};
struct Minimize {};
struct Quit {};
struct Resize {
    double width = 0;
    double height = 0;
};
struct Screenshot {};

}  // namespace console

using ConsoleCommand =
    std::variant<console::Call, console::Listen, console::Unlisten, console::Mount, console::CreateView,
                 console::UpdateView, console::RemoveView, console::MenuChoice, console::AppMenuChoice,
                 console::CloseWindow, console::Reopen, console::Minimize, console::Quit, console::Resize,
                 console::Screenshot>;

struct ConsoleParseError {
    std::string message;
    nlohmann::json id;  // the line's "id" when it had a usable one, else null
};

// The command of one line (without its line break), or why it is none.
[[nodiscard]] std::variant<ConsoleCommand, ConsoleParseError> parseConsoleCommand(std::string_view line);

// True for a line a person may leave empty (only white space).
[[nodiscard]] bool isBlankConsoleLine(std::string_view line);

}  // namespace halvo
