#pragma once
// The images inside an .ico file, and which of them suits a size in pixels.
#include <cstdint>
#include <optional>
#include <span>

namespace Veridane::Ui::IconFile {

// The bytes of the image to draw at `size` pixels: the smallest image at least that wide, or,
// when none is, the largest; among equal widths the first. None when the file is shorter than
// its header or directory, the chosen image lies outside it, or that image has no bytes.
[[nodiscard]] std::optional<std::span<const std::uint8_t>> Choose(std::span<const std::uint8_t> file, int size) noexcept;

}  // namespace Veridane::Ui::IconFile
