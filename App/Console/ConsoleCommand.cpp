/*
 * Parses one console line into a ConsoleCommand or a ConsoleParseError. parseConsoleCommand reads
 * the JSON text with parseOutsideJson, requires an object and hands it to parseObject. parseObject
 * finds the single command key and dispatches to parseCall, to parseUi or to one of its own
 * branches. Each branch rejects keys outside its allowed set and checks only the types and shapes
 * of values. An error carries an id only for a call whose id is usable, so a reply can be matched
 * to that call.
 */
#include "App/Console/ConsoleCommand.h"

#include <cmath>
#include <initializer_list>
#include <set>

#include "Platform/Foundation/OutsideJson.h"

namespace halvo {

namespace {

// id defaults to null, which marks an error that cannot be tied to a call.
ConsoleParseError error(std::string message, nlohmann::json id = nullptr) {
    return ConsoleParseError{std::move(message), std::move(id)};
}

// Only strings and integers count as ids; floats, booleans, null, arrays and objects do not.
bool isUsableId(const nlohmann::json& id) {
    return id.is_string() || id.is_number_integer() || id.is_number_unsigned();
}

// The first key of `object` outside `allowed`, if any.
std::optional<std::string> unexpectedKey(const nlohmann::json& object, std::initializer_list<const char*> allowed) {
    // nlohmann::json keeps object keys sorted, so when there are several stray keys, the
    // alphabetically first one is named.
    for (const auto& [key, value] : object.items()) {
        bool known = false;
        for (const char* name : allowed) known = known || key == name;
        if (!known) return key;
    }
    return std::nullopt;
}

// Accepts 1 through INT64_MAX. An unsigned value above INT64_MAX is refused before get<int64_t>,
// so it cannot wrap to a negative number; zero and negatives are refused after. For example, 5
// gives 5, 0 gives nothing and 2^63 gives nothing.
std::optional<std::int64_t> viewTag(const nlohmann::json& value) {
    if (!value.is_number_integer() && !value.is_number_unsigned()) return std::nullopt;
    if (value.is_number_unsigned() && value.get<std::uint64_t>() > INT64_MAX) return std::nullopt;
    const auto tag = value.get<std::int64_t>();
    if (tag <= 0) return std::nullopt;
    return tag;
}

// A null pointer stands for a missing key. Any JSON number counts, integer or float, but
// non-finite values, zero and negatives give nothing; 440 gives 440.0.
std::optional<double> positiveNumber(const nlohmann::json* value) {
    if (!value || !value->is_number()) return std::nullopt;
    const double number = value->get<double>();
    if (!std::isfinite(number) || number <= 0) return std::nullopt;
    return number;
}

using Parsed = std::variant<ConsoleCommand, ConsoleParseError>;

Parsed parseCall(const nlohmann::json& object) {
    // The id is read before the checks below so that later errors can echo it; an id that is
    // present but unusable becomes null.
    const nlohmann::json id = object.contains("id") && isUsableId(object["id"]) ? object["id"] : nlohmann::json();
    // A missing id and an unusable id get different messages, and neither error carries an id.
    if (!object.contains("id")) return error("a call needs an \"id\" (a number or a string)");
    if (id.is_null()) return error("\"id\" must be an integer or a string");
    // From here on, every error carries the call's id.
    if (auto key = unexpectedKey(object, {"id", "call", "args"})) return error("unexpected key \"" + *key + "\" in a call", id);
    const auto& target = object["call"];
    if (!target.is_string()) return error("\"call\" must be a text \"Module.method\"", id);
    const auto& name = target.get_ref<const std::string&>();
    // The target needs a dot with text on both sides: "A.b" passes, while ".b", "A." and "Ab" do
    // not. Only the first dot is checked, so "A.b.c" passes too.
    const auto dot = name.find('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size())
        return error("\"call\" must be written \"Module.method\"", id);
    // args stays an empty array when the key is absent.
    console::Call call{id, name, nlohmann::json::array()};
    if (object.contains("args")) {
        if (!object["args"].is_array()) return error("\"args\" must be an array", id);
        call.args = object["args"];
    }
    return ConsoleCommand{std::move(call)};
}

Parsed parseUi(const nlohmann::json& object) {
    const auto& ui = object["ui"];
    if (!ui.is_string()) return error("\"ui\" must be a text");
    const auto& action = ui.get_ref<const std::string&>();
    // A missing item and a non-string item both give nothing, so they produce the same error.
    auto item = [&]() -> std::optional<std::string> {
        auto it = object.find("item");
        if (it == object.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    if (action == "menu" || action == "appMenu") {
        if (auto key = unexpectedKey(object, {"ui", "item"})) return error("unexpected key \"" + *key + "\"");
        auto chosen = item();
        if (!chosen) return error("{\"ui\": \"" + action + "\"} needs an \"item\" text");
        if (action == "menu") return ConsoleCommand{console::MenuChoice{*chosen}};
        return ConsoleCommand{console::AppMenuChoice{*chosen}};
    }
    if (action == "resize") {
        // Both sizes must pass positiveNumber, so a width of 0, a negative height or a size given
        // as text is refused.
        if (auto key = unexpectedKey(object, {"ui", "width", "height"})) return error("unexpected key \"" + *key + "\"");
        auto width = positiveNumber(object.contains("width") ? &object["width"] : nullptr);
        auto height = positiveNumber(object.contains("height") ? &object["height"] : nullptr);
        if (!width || !height) return error("{\"ui\": \"resize\"} needs a positive \"width\" and \"height\"");
        return ConsoleCommand{console::Resize{*width, *height}};
    }
    // Every remaining action allows no key besides ui. This check runs before the action name is
    // looked at, so an unknown action with an extra key reports the key, not the action.
    if (auto key = unexpectedKey(object, {"ui"})) return error("unexpected key \"" + *key + "\"");
    if (action == "close") return ConsoleCommand{console::CloseWindow{}};
    if (action == "reopen") return ConsoleCommand{console::Reopen{}};
    if (action == "minimize") return ConsoleCommand{console::Minimize{}};
    if (action == "quit") return ConsoleCommand{console::Quit{}};
    if (action == "screenshot") return ConsoleCommand{console::Screenshot{}};
    return error("unknown ui action \"" + action +
                 "\" (menu, appMenu, close, reopen, minimize, quit, resize, screenshot)");
}

Parsed parseObject(const nlohmann::json& object) {
    static const std::set<std::string> kinds{"call", "listen", "unlisten", "mount", "view", "update", "remove", "ui"};
    std::string kind;
    // Each key is checked against the command kinds, and a second kind key is refused. Keys that
    // are not kinds are left to each branch's own key check. Because keys arrive sorted, the
    // message names the two kinds in alphabetical order.
    for (const auto& [key, value] : object.items()) {
        if (!kinds.count(key)) continue;
        if (!kind.empty()) return error("one command per line: both \"" + kind + "\" and \"" + key + "\"");
        kind = key;
    }
    if (kind.empty()) {
        return error("unknown command: expected one of \"call\" (with \"id\"), \"listen\", \"unlisten\", "
                     "\"mount\", \"view\", \"update\", \"remove\" or \"ui\"");
    }
    // Calls are handled before the id check because only calls may carry an id.
    if (kind == "call") return parseCall(object);
    // This error carries no id, even though the line has one.
    if (object.contains("id")) return error("\"id\" belongs to calls only");
    if (kind == "ui") return parseUi(object);

    if (kind == "listen" || kind == "unlisten") {
        // The kind's own key is the only one allowed, and an empty event name is refused.
        if (auto key = unexpectedKey(object, {kind.c_str()})) return error("unexpected key \"" + *key + "\"");
        const auto& event = object[kind];
        if (!event.is_string() || event.get_ref<const std::string&>().empty())
            return error("\"" + kind + "\" must name an event");
        if (kind == "listen") return ConsoleCommand{console::Listen{event.get<std::string>()}};
        return ConsoleCommand{console::Unlisten{event.get<std::string>()}};
    }
    if (kind == "mount") {
        if (auto key = unexpectedKey(object, {"mount"})) return error("unexpected key \"" + *key + "\"");
        // Only the JSON value true passes; 1 and "true" compare unequal and are refused.
        if (object["mount"] != true) return error("\"mount\" takes true");
        return ConsoleCommand{console::Mount{}};
    }
    if (kind == "view") {
        if (auto key = unexpectedKey(object, {"view", "props"})) return error("unexpected key \"" + *key + "\"");
        if (!object["view"].is_string()) return error("\"view\" must name a view manager");
        // props stays an empty object when the key is absent.
        console::CreateView create{object["view"].get<std::string>(), nlohmann::json::object()};
        if (object.contains("props")) {
            if (!object["props"].is_object()) return error("\"props\" must be an object");
            create.props = object["props"];
        }
        return ConsoleCommand{std::move(create)};
    }
    if (kind == "update") {
        if (auto key = unexpectedKey(object, {"update", "props"})) return error("unexpected key \"" + *key + "\"");
        auto tag = viewTag(object["update"]);
        if (!tag) return error("\"update\" takes a view tag (a positive integer)");
        // Unlike view, update requires props.
        if (!object.contains("props") || !object["props"].is_object()) return error("\"update\" needs \"props\", an object");
        return ConsoleCommand{console::UpdateView{*tag, object["props"]}};
    }
    // remove
    if (auto key = unexpectedKey(object, {"remove"})) return error("unexpected key \"" + *key + "\"");
    // The only kind left at this point is remove.
    auto tag = viewTag(object["remove"]);
    if (!tag) return error("\"remove\" takes a view tag (a positive integer)");
    return ConsoleCommand{console::RemoveView{*tag}};
}

}  // namespace

bool isBlankConsoleLine(std::string_view line) {
    // Also true for an empty line, since no character other than space, tab, CR or LF is found.
    return line.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

std::variant<ConsoleCommand, ConsoleParseError> parseConsoleCommand(std::string_view line) {
    auto parsed = parseOutsideJson(line);
    if (!parsed) {
        // A nesting error is worded from the parser's own message, without the "not JSON" prefix.
        if (parsed.error().kind == OutsideJsonError::Kind::tooDeep) return error("the line " + parsed.error().message);
        // The parser's text names the position and the problem.
        return error("not JSON: " + parsed.error().message);
    }
    const nlohmann::json& value = *parsed;
    // Valid JSON that is an array, string, number, boolean or null is still refused.
    if (!value.is_object()) return error("each line must be one JSON object");
    return parseObject(value);
}

}  // namespace halvo
