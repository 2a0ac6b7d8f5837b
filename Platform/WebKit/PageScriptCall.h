#pragma once

// PageScriptCall: one asynchronous call from native code into a page.
//
// The function body is fixed script text of ours ("window.updateAtlas?.(state)");
// every value the call carries travels in `arguments`, a dictionary whose
// entries become the parameters of that name, handed to the page as one
// serialised JSON value. Values are never written into script text, so no
// text they hold can run as script.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace halvo {

// The set of scripts the call runs among: the page's own (it sees the page's
// functions) or one kept apart for native code.
enum class ContentWorld { page, defaultClient };

struct PageScriptCall {
    std::string functionBody;
    nlohmann::json arguments = nlohmann::json::object();
    ContentWorld world = ContentWorld::page;
};

// Whether `name` can be a parameter name: an ASCII script identifier that is
// not a reserved word.
[[nodiscard]] bool isScriptIdentifier(std::string_view name);

// The arguments as the JSON text an engine hands to the page; none unless
// they are a dictionary whose keys are all script identifiers. Text that is
// not UTF-8 goes over with U+FFFD in place of each ill-formed sequence, and a
// number that is not finite as null, so any value can be passed.
[[nodiscard]] std::optional<std::string> pageArgumentsJson(const nlohmann::json& arguments);

}  // namespace halvo
