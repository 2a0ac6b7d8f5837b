#pragma once

// ConsoleAtlasSnapshots: lets the person at the console see the atlas. Each
// time an atlas view settles as "ready", and each time the script hands a
// ready view a new state, the page as drawn is written as a PNG file,
// <folder>/Atlas.png (replaced each time), and the console prints
//   {"ui": "atlasSnapshot", "file": <path>}
// A snapshot that fails, or a file that cannot be written, prints
//   {"ui": "atlasSnapshot", "error": <why>}
// One snapshot is taken at a time; changes that come meanwhile are drawn by
// the next one.
//
// Main loop only.

#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "App/AtlasExplorer/HalvoConnectionAtlasView.h"
#include "Platform/Foundation/NotificationCenter.h"

namespace halvo {

class ConsoleAtlasSnapshots : public std::enable_shared_from_this<ConsoleAtlasSnapshots> {
    struct Passkey {
        explicit Passkey() = default;
    };

public:
    using Print = std::function<void(const nlohmann::ordered_json& line)>;
    static constexpr const char* kFileName = "Atlas.png";

    [[nodiscard]] static std::shared_ptr<ConsoleAtlasSnapshots> make(std::filesystem::path folder, Print print,
                                                                     NotificationCenter& center);
    ConsoleAtlasSnapshots(Passkey, std::filesystem::path folder, Print print, NotificationCenter& center);

    // Snapshots `view` whenever it settles as ready.
    void watch(const std::shared_ptr<HalvoConnectionAtlasView>& view);
    // The script gave `view` a new state.
    void stateChanged(HalvoConnectionAtlasView& view);

    [[nodiscard]] std::filesystem::path file() const { return folder_ / kFileName; }

private:
    void request(const std::shared_ptr<HalvoConnectionAtlasView>& view);
    void take(const std::shared_ptr<HalvoConnectionAtlasView>& view);
    void finish(std::shared_ptr<Image> image, std::optional<PlatformError> error);

    std::filesystem::path folder_;
    Print print_;
    NotificationCenter& center_;
    std::vector<ScopedObservation> observations_;
    bool inFlight_ = false;
    std::weak_ptr<HalvoConnectionAtlasView> again_;  // a view to take once more after the one in flight
};

}  // namespace halvo
