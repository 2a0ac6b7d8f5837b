/*
 * Builds the script view manager for atlas views. Both constructors end in one environment whose
 * process pool every view of this manager shares. It exports the two script properties and hands
 * out views, the prepared one first.
 */
#include "App/AtlasExplorer/HalvoConnectionAtlasManager.h"

#include <utility>

namespace halvo {

HalvoConnectionAtlasManager::HalvoConnectionAtlasManager()
    : HalvoConnectionAtlasManager(HalvoConnectionAtlasView::Environment{}) {}

HalvoConnectionAtlasManager::HalvoConnectionAtlasManager(HalvoConnectionAtlasView::Environment environment)
    : environment_(std::move(environment)) {
    // The views of one manager (one window's script) share one web context
    // and its processes, however many the script makes.
    if (!environment_.processPool) environment_.processPool = std::make_shared<WebProcessPool>();
    // The setter skips views of any other class, and a null script value clears the state instead
    // of storing a null.
    exportProperty("atlasState", ViewPropertyType::dictionary, [](ScriptView& view, const ScriptValue& value) {
        if (auto* atlas = dynamic_cast<HalvoConnectionAtlasView*>(&view))
            atlas->setAtlasState(value.is_null() ? std::nullopt : std::optional<nlohmann::json>(value));
    });
    exportEventProperty("onAtlasStatus", [](ScriptView& view, DirectEventBlock block) {
        if (auto* atlas = dynamic_cast<HalvoConnectionAtlasView*>(&view)) atlas->setOnAtlasStatus(std::move(block));
    });
}

std::shared_ptr<ScriptView> HalvoConnectionAtlasManager::view() {
    // std::exchange empties prepared_, so a prepared view is handed out once and the next call
    // makes a fresh one.
    if (prepared_) return std::exchange(prepared_, nullptr);
    return HalvoConnectionAtlasView::make(Rect{}, environment_);
}

void HalvoConnectionAtlasManager::prepareView() {
    if (!prepared_) prepared_ = HalvoConnectionAtlasView::make(Rect{}, environment_);
}

}  // namespace halvo
