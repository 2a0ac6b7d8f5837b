#pragma once

namespace halvo {

// The look a window or bar asks for.
enum class Appearance {
    system,    // follows the system
    aqua,      // light
    darkAqua,  // dark
};
// "system", "NSAppearanceNameAqua", "NSAppearanceNameDarkAqua".
[[nodiscard]] const char* appearanceName(Appearance appearance);

}  // namespace halvo
