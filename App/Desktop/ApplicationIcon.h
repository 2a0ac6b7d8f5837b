#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "Platform/AppKit/Image.h"

namespace halvo {

class Bundle;

// The application icon: the bundle's "HalvoVPN.icns" read as an image, made
// of the icon file's PNG-coded members (the form every current icon size
// uses); none when the file is missing or holds no readable PNG member.
[[nodiscard]] std::shared_ptr<Image> loadApplicationIcon(const Bundle& bundle);
// loadApplicationIcon(Bundle::main()), read once per process on first use.
[[nodiscard]] std::shared_ptr<Image> sharedApplicationIcon();

// The icon file's contents as an image (see above); none when malformed.
[[nodiscard]] std::shared_ptr<Image> decodeIcns(std::span<const std::uint8_t> bytes);

}  // namespace halvo
