/*
 * Keeps a manager's declared properties by name, each with its type and either a value setter or,
 * for direct events, a block setter. setProperty() looks the property up, checks the value against
 * the type and only then runs the setter. propConfig() and propertyTypes() expose the declarations
 * to the host and to the page configuration.
 */
#include "Platform/ScriptHost/ViewManager.h"

#include <cmath>

namespace halvo {

std::string_view viewPropertyTypeName(ViewPropertyType type) {
    switch (type) {
        case ViewPropertyType::dictionary: return "NSDictionary";
        case ViewPropertyType::directEventBlock: return "RCTDirectEventBlock";
        case ViewPropertyType::string: return "NSString";
        case ViewPropertyType::boolean: return "BOOL";
        case ViewPropertyType::number: return "double";
    }
    // Reached only for a value outside the listed enumerators, which yields empty text.
    return "";
}

std::optional<ViewPropertyType> ViewManager::propConfig(std::string_view property) const {
    auto it = properties_.find(property);
    if (it == properties_.end()) return std::nullopt;
    return it->second.type;
}

bool ViewManager::setProperty(ScriptView& view, std::string_view property, const ScriptValue& value,
                              DirectEventBlock block) {
    auto it = properties_.find(property);
    if (it == properties_.end()) return false;
    const auto& entry = it->second;
    switch (entry.type) {
        case ViewPropertyType::directEventBlock:
            entry.setBlock(view, std::move(block));
            return true;
        case ViewPropertyType::dictionary:
            // Dictionary and string properties accept null and pass it to the setter; boolean and
            // number properties do not.
            if (!value.is_object() && !value.is_null()) return false;
            break;
        case ViewPropertyType::string:
            if (!value.is_string() && !value.is_null()) return false;
            break;
        case ViewPropertyType::boolean:
            if (!value.is_boolean()) return false;
            break;
        case ViewPropertyType::number:
            // Rejects NaN and infinities as well as non-numbers; integers pass and are read as
            // double.
            if (!value.is_number() || !std::isfinite(value.get<double>())) return false;
            break;
    }
    entry.setValue(view, value);
    return true;
}

void ViewManager::exportProperty(std::string name, ViewPropertyType type,
                                 std::function<void(ScriptView&, const ScriptValue&)> setter) {
    // Exporting a name again replaces its earlier declaration, type included.
    properties_[std::move(name)] = Property{type, std::move(setter), {}};
}

void ViewManager::exportEventProperty(std::string name, std::function<void(ScriptView&, DirectEventBlock)> setter) {
    properties_[std::move(name)] = Property{ViewPropertyType::directEventBlock, {}, std::move(setter)};
}

std::map<std::string, ViewPropertyType> ViewManager::propertyTypes() const {
    std::map<std::string, ViewPropertyType> types;
    for (const auto& [name, property] : properties_) types.emplace(name, property.type);
    return types;
}

}  // namespace halvo
