#include "App/AtlasExplorer/HalvoConnectionAtlasManager.h"

namespace halvo {

HalvoConnectionAtlasManager::HalvoConnectionAtlasManager()
    : HalvoConnectionAtlasManager(HalvoConnectionAtlasView::Environment{}) {}

HalvoConnectionAtlasManager::HalvoConnectionAtlasManager(HalvoConnectionAtlasView::Environment environment)
    : environment_(std::move(environment)) {
    exportProperty("atlasState", ViewPropertyType::dictionary, [](ScriptView& view, const ScriptValue& value) {
        if (auto* atlas = dynamic_cast<HalvoConnectionAtlasView*>(&view))
            atlas->setAtlasState(value.is_null() ? std::nullopt : std::optional<nlohmann::json>(value));
    });
    exportEventProperty("onAtlasStatus", [](ScriptView& view, DirectEventBlock block) {
        if (auto* atlas = dynamic_cast<HalvoConnectionAtlasView*>(&view)) atlas->setOnAtlasStatus(std::move(block));
    });
}

std::shared_ptr<ScriptView> HalvoConnectionAtlasManager::view() {
    return HalvoConnectionAtlasView::make(Rect{}, environment_);
}

}  // namespace halvo
