/*
 * Builds small .ico files in memory and checks which image IconFile::Choose picks for a requested
 * size, and that damaged files give no image. Each fake image is as many bytes as its width, so
 * the length of the returned image tells which entry was chosen.
 */
#include "ui/IconFile.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace Veridane::Ui {
namespace {

// Writes the low bytes first, little-endian, as the .ico header stores its numbers.
void Put(std::vector<std::uint8_t>& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// An .ico file whose image for width w is w bytes of the value w (256 written as 0).
std::vector<std::uint8_t> Icon(std::initializer_list<int> widths) {
    std::vector<std::uint8_t> file;
    Put(file, 0, 2);
    Put(file, 1, 2);
    Put(file, static_cast<std::uint32_t>(widths.size()), 2);
    // Images start after the 6-byte header and one 16-byte directory entry per image, so with two
    // widths the first image begins at 38.
    std::uint32_t offset = 6 + 16 * static_cast<std::uint32_t>(widths.size());
    for (int w : widths) {
        file.push_back(static_cast<std::uint8_t>(w == 256 ? 0 : w));
        file.push_back(static_cast<std::uint8_t>(w == 256 ? 0 : w));
        // Colour count and reserved byte, then one plane, 32 bits per pixel, the image's byte size
        // and its offset.
        Put(file, 0, 2);
        Put(file, 1, 2);
        Put(file, 32, 2);
        Put(file, static_cast<std::uint32_t>(w), 4);
        Put(file, offset, 4);
        offset += static_cast<std::uint32_t>(w);
    }
    for (int w : widths) file.insert(file.end(), static_cast<std::size_t>(w), static_cast<std::uint8_t>(w & 0xFF));
    return file;
}

int ChosenWidth(const std::vector<std::uint8_t>& file, int size) {
    auto image = IconFile::Choose(file, size);
    if (!image) return -1;
    return static_cast<int>(image->size());
}

TEST(IconFile, ChoosesTheSmallestImageAtLeastTheSizeElseTheLargest) {
    auto tray = Icon({16, 20, 24, 32, 40, 48, 64});
    auto shuffled = Icon({64, 16, 40, 20, 48, 24, 32});
    auto app = Icon({16, 20, 24, 32, 40, 48, 64, 96, 128, 256});
    struct Case {
        const std::vector<std::uint8_t>* file;
        int size;
        int width;
    };
    // For 33 the smallest width not below it is 40. For 96 no image is large enough, so the
    // largest, 64, wins. The order of the entries in the file makes no difference.
    for (auto [file, size, width] : std::initializer_list<Case>{
             {&tray, 16, 16}, {&tray, 20, 20}, {&tray, 18, 20}, {&tray, 24, 24}, {&tray, 33, 40},
             {&tray, 64, 64}, {&tray, 96, 64}, {&tray, 1, 16},
             {&shuffled, 18, 20}, {&shuffled, 100, 64}, {&shuffled, 41, 48},
             {&app, 200, 256}, {&app, 256, 256}, {&app, 300, 256}, {&app, 32, 32}}) {
        EXPECT_EQ(ChosenWidth(*file, size), width) << "size " << size;
    }
}

TEST(IconFile, AmongEqualWidthsTheFirstCounts) {
    auto file = Icon({32, 32});
    auto image = IconFile::Choose(file, 32);
    ASSERT_TRUE(image);
    // With two entries of width 32, the first entry's bytes begin right after both directory
    // entries, at offset 38.
    EXPECT_EQ(image->data(), file.data() + 6 + 2 * 16);
}

TEST(IconFile, BrokenFilesGiveNoImage) {
    auto good = Icon({16, 32});
    auto truncatedImage = good;
    // Losing the last byte breaks only the 32-wide image, which is stored last.
    truncatedImage.resize(truncatedImage.size() - 1);
    auto truncatedDirectory = std::vector<std::uint8_t>(good.begin(), good.begin() + 6 + 16);
    auto emptyImage = Icon({0, 16});  // a zero-width entry reads as 256 wide and has no bytes
    auto farOffset = good;
    // Bytes 12 and 15 of the second entry are the lowest and highest bytes of its image offset,
    // which now points far beyond the file.
    farOffset[6 + 16 + 12] = 0xFF;
    farOffset[6 + 16 + 15] = 0xFF;
    struct Case {
        const char* name;
        std::vector<std::uint8_t> file;
        int size;
    };
    for (const auto& [name, file, size] : std::initializer_list<Case>{
             {"empty", {}, 16},
             {"header only", {0, 0, 1, 0}, 16},
             {"directory cut", truncatedDirectory, 16},
             {"image cut", truncatedImage, 32},
             {"no bytes", emptyImage, 200},
             {"offset past the end", farOffset, 32},
             {"no images", Icon({}), 16}}) {
        EXPECT_FALSE(IconFile::Choose(file, size)) << name;
    }
    EXPECT_EQ(ChosenWidth(truncatedImage, 16), 16) << "an intact image of a damaged file is still used";
}

}  // namespace
}  // namespace Veridane::Ui
