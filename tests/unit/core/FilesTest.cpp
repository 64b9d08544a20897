/*
 * Checks two Os::Files helpers against a temporary folder. FileNames lists the plain file names of
 * one folder, without entering subfolders and without failing on a missing path. Remove returns a
 * reason only when the path is still there afterwards.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "os/Files.h"
#include "tests/support/TestSupport.h"

namespace Veridane::Os {
namespace {

using Testing::TempDir;
using Testing::WriteFile;

TEST(FilesTest, FileNamesListsTheFilesOfOneFolderOnly) {
    TempDir dir;
    WriteFile(dir / "a.msi", "a");
    WriteFile(dir / "b.partial", "b");
    WriteFile(dir / "inner/c.txt", "c");
    std::vector<std::string> names = Files::FileNames(dir.String());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a.msi", "b.partial"}));
    // A missing folder, and a missing path under an existing folder, both give an empty list
    // rather than an error.
    EXPECT_TRUE(Files::FileNames(dir / "missing").empty());
    EXPECT_TRUE(Files::FileNames(dir / "inner/empty-missing").empty());
}

TEST(FilesTest, RemoveGivesTheReasonOnlyWhenTheFileStays) {
    TempDir dir;
    WriteFile(dir / "file", "x");
    EXPECT_EQ(Files::Remove(dir / "file"), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(dir / "file"));
    EXPECT_EQ(Files::Remove(dir / "file"), std::nullopt) << "a missing file is no failure";
    std::filesystem::create_directories(dir / "folder");
    // A folder is not something Remove deletes: it returns a non-empty reason and the folder
    // stays.
    std::optional<std::string> reason = Files::Remove(dir / "folder");
    ASSERT_TRUE(reason);
    EXPECT_FALSE(reason->empty());
    EXPECT_TRUE(std::filesystem::exists(dir / "folder"));
}

}  // namespace
}  // namespace Veridane::Os
