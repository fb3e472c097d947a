#pragma once
// The program's own icon, built into the program from one 256 px PNG: the
// window offers it to the desktop in the sizes below, and the completion
// notifications carry it as their picture.
#include <array>
#include <cstdint>
#include <span>

namespace kld::window {

// The PNG's bytes (icons/icon.png).
std::span<const std::uint8_t> app_icon_png();

// The sizes of the window's icon list, smallest first.
inline constexpr std::array<int, 10> APP_ICON_SIZES{16, 20, 24, 32, 40, 48, 64, 96, 128, 256};

// The size of the notifications' picture.
inline constexpr int NOTIFICATION_ICON_SIZE = 128;

}  // namespace kld::window
