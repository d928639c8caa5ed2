// The tray icon: a 32 x 32 Windows icon (ICO) with an alpha channel and its mask.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace tray {

inline constexpr std::size_t kIconSize = 4286;

// The icon file's bytes: the 6-byte icon header, one 16-byte directory entry, then
// the image at offset 22: a 40-byte bitmap header of height 64, the 32-bit BGRA
// pixels bottom-up, and the 1-bit mask (four bytes a row).
extern const std::array<std::uint8_t, kIconSize> kIcon;

}  // namespace tray
