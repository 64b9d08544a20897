#include "ui/IconFile.h"

#include <cstddef>

namespace Veridane::Ui::IconFile {

namespace {

std::uint32_t Read(std::span<const std::uint8_t> bytes, std::size_t at, int count) noexcept {
    std::uint32_t value = 0;
    for (int i = count - 1; i >= 0; --i) value = value << 8 | bytes[at + static_cast<std::size_t>(i)];
    return value;
}

}  // namespace

std::optional<std::span<const std::uint8_t>> Choose(std::span<const std::uint8_t> file, int size) noexcept {
    constexpr std::size_t headerSize = 6;
    constexpr std::size_t entrySize = 16;
    if (file.size() < headerSize) return std::nullopt;
    std::size_t count = Read(file, 4, 2);
    if (file.size() < headerSize + count * entrySize) return std::nullopt;

    std::optional<std::size_t> chosen;
    int best = 0;
    for (std::size_t i = 0; i < count; ++i) {
        std::size_t entry = headerSize + i * entrySize;
        int width = file[entry] == 0 ? 256 : file[entry];
        bool take = !chosen || (width >= size && (best < size || width < best)) || (best < size && width > best);
        if (take) {
            chosen = entry;
            best = width;
        }
    }
    if (!chosen) return std::nullopt;
    std::uint64_t bytes = Read(file, *chosen + 8, 4);
    std::uint64_t offset = Read(file, *chosen + 12, 4);
    if (bytes == 0 || offset + bytes > file.size()) return std::nullopt;
    return file.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(bytes));
}

}  // namespace Veridane::Ui::IconFile
