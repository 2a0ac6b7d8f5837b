#pragma once

#include <nlohmann/json.hpp>

namespace halvo {

class Menu;
class StatusItem;
class Window;
struct AboutPanel;

// What a person sees of a model object, as JSON, for front ends and tests
// that print or compare the visible state. Keys are sorted; absent values
// are left out.

// [{"title", "enabled", "representedObject"?, "keyEquivalent"?, "submenu"?}
//  or {"separator": true}, ...]
[[nodiscard]] nlohmann::json jsonDescription(const Menu& menu);
// {"title"?, "toolTip", "accessibilityLabel", "image"?: {"template",
//  "accessibilityDescription"}, "menu"?: [...], "removed"?: true}
[[nodiscard]] nlohmann::json jsonDescription(const StatusItem& item);
// {"identifier"?, "title", "contentSize": [w, h], "contentMinSize",
//  "contentMaxSize", "visible", "miniaturized", "key",
//  "backgroundColor": [r, g, b, a] (0...255), "appearance"}
[[nodiscard]] nlohmann::json jsonDescription(const Window& window);
// {"applicationName", "version", "buildVersion", "hasIcon", "credits":
//  [{"text", "fontSize"?, "link"?}, ...]}
[[nodiscard]] nlohmann::json jsonDescription(const AboutPanel& panel);

}  // namespace halvo
