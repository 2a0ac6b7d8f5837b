#pragma once

// ViewManager: makes one kind of native view for the script and sets its
// properties. A manager class provides `static std::string_view
// moduleName()` and declares each property with its type in its
// constructor; the host checks a value against the type before the setter
// runs. A direct-event property receives a block that delivers a dictionary
// to the script's callback property of that name. Main loop only.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/ScriptHost/ScriptValue.h"

namespace halvo {

// A native view the script shows.
class ScriptView {
public:
    virtual ~ScriptView() = default;
};

enum class ViewPropertyType {
    dictionary,        // "NSDictionary": a dictionary, or null
    directEventBlock,  // "RCTDirectEventBlock": a callback the view calls with a dictionary
    string,            // "NSString": a text, or null
    boolean,           // "BOOL"
    number,            // "double"
};

// "NSDictionary", "RCTDirectEventBlock", "NSString", "BOOL", "double".
[[nodiscard]] std::string_view viewPropertyTypeName(ViewPropertyType type);

using DirectEventBlock = std::function<void(const ScriptValue& body)>;

class ViewManager {
public:
    virtual ~ViewManager() = default;
    ViewManager(const ViewManager&) = delete;
    ViewManager& operator=(const ViewManager&) = delete;

    // Makes a new view.
    [[nodiscard]] virtual std::shared_ptr<ScriptView> view() = 0;

    // The declared type of a property, when there is one.
    [[nodiscard]] std::optional<ViewPropertyType> propConfig(std::string_view property) const;
    // Every declared property with its type, by name.
    [[nodiscard]] std::map<std::string, ViewPropertyType> propertyTypes() const;

    // Checks `value` against the property's type and runs the setter. For a
    // direct-event property, `block` is what the view receives (empty clears
    // it) and `value` is ignored. False when the property is unknown or the
    // value does not fit.
    bool setProperty(ScriptView& view, std::string_view property, const ScriptValue& value, DirectEventBlock block = {});

protected:
    ViewManager() = default;

    void exportProperty(std::string name, ViewPropertyType type,
                        std::function<void(ScriptView&, const ScriptValue&)> setter);
    void exportEventProperty(std::string name, std::function<void(ScriptView&, DirectEventBlock)> setter);

private:
    struct Property {
        ViewPropertyType type;
        std::function<void(ScriptView&, const ScriptValue&)> setValue;
        std::function<void(ScriptView&, DirectEventBlock)> setBlock;
    };
    std::map<std::string, Property, std::less<>> properties_;
};

}  // namespace halvo
