#pragma once

// HalvoConnectionAtlasManager: the view manager that gives the script the
// native view "HalvoConnectionAtlas", a HalvoConnectionAtlasView, with the
// properties
//   atlasState     "NSDictionary"         the state the page draws (null clears it)
//   onAtlasStatus  "RCTDirectEventBlock"  hears {"status": "ready" | "unavailable"}
// Its views share one WebProcessPool. Register it with
// host.registerViewManager<HalvoConnectionAtlasManager>().
// Main loop only.

#include <memory>
#include <string_view>

#include "App/AtlasExplorer/HalvoConnectionAtlasView.h"
#include "Platform/ScriptHost/ViewManager.h"

namespace halvo {

class HalvoConnectionAtlasManager final : public ViewManager {
public:
    [[nodiscard]] static std::string_view moduleName() { return "HalvoConnectionAtlas"; }

    // Views use the process's own environment.
    HalvoConnectionAtlasManager();
    // Views are made with `environment` (tests).
    explicit HalvoConnectionAtlasManager(HalvoConnectionAtlasView::Environment environment);

    // A new atlas view with a zero frame; its layout gives it a size.
    [[nodiscard]] std::shared_ptr<ScriptView> view() override;

    // Makes the next view now, so that its page loads while the script is
    // still starting; view() hands it out first.
    void prepareView();

private:
    HalvoConnectionAtlasView::Environment environment_;
    std::shared_ptr<HalvoConnectionAtlasView> prepared_;
};

}  // namespace halvo
