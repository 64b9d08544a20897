// Links in the place of what the service writes, as a user could leave them: natively real
// POSIX links, a symbolic one and a hard one (a second name of a file elsewhere).
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "core/Log.h"
#include "os/FileWriter.h"
#include "os/Files.h"
#include "tests/support/TestSupport.h"

namespace Veridane::Os {
namespace {

using Files::ItemKind;
using Testing::ReadFile;
using Testing::TempDir;
using Testing::WriteFile;

// A symbolic link is a separate entry pointing at a path. A hard link is a second name of the same
// file, so at its path it looks like an ordinary file.
enum class Link { Symbolic, Hard };

// Makes the link's parent folders first. On failure the ASSERT ends only this helper, so the
// calling test goes on.
void MakeLink(Link kind, const std::string& target, const std::string& link) {
    std::filesystem::create_directories(std::filesystem::path(link).parent_path());
    int rc = kind == Link::Symbolic ? ::symlink(target.c_str(), link.c_str()) : ::link(target.c_str(), link.c_str());
    ASSERT_EQ(rc, 0) << link;
}

TEST(FileLinks, WritesRefuseALinkAndLeaveWhatItLeadsTo) {
    // Each way the service writes a file, so all three are held to the same rule.
    struct Writer {
        const char* name;
        std::function<void(const std::string&)> write;
    };
    const Writer writers[] = {
        {"WriteAll", [](const std::string& path) { Files::WriteAll(path, "written"); }},
        {"Append", [](const std::string& path) { Files::Append(path, "written"); }},
        {"FileWriter", [](const std::string& path) {
             FileWriter writer(path);
             writer.Write("written");
             writer.Close();
         }},
    };
    for (const Writer& writer : writers) {
        for (Link kind : {Link::Symbolic, Link::Hard}) {
            // A fresh folder per case keeps the links of one case out of the next.
            TempDir dir;
            WriteFile(dir / "elsewhere/target", "not the service's");
            MakeLink(kind, dir / "elsewhere/target", dir / "data/file");
            // Every writer must throw FileError on either link kind, and the target must still
            // hold its old bytes afterwards.
            EXPECT_THROW(writer.write(dir / "data/file"), FileError) << writer.name;
            EXPECT_EQ(ReadFile(dir / "elsewhere/target"), "not the service's") << writer.name;
        }
    }
}

TEST(FileLinks, ATouchOfALinkInTheFilesPlaceChangesNothing) {
    for (Link kind : {Link::Symbolic, Link::Hard}) {
        TempDir dir;
        WriteFile(dir / "elsewhere/target", "not the service's");
        // The target is aged by 48 hours, so any touch through the link would show as a changed
        // time.
        Testing::SetAge(dir / "elsewhere/target", std::chrono::hours(48));
        auto before = std::filesystem::last_write_time(dir / "elsewhere/target");
        MakeLink(kind, dir / "elsewhere/target", dir / "data/policy.json");
        // TouchLastWriteTime reports false instead of touching through the link.
        EXPECT_FALSE(Files::TouchLastWriteTime(dir / "data/policy.json"));
        EXPECT_EQ(std::filesystem::last_write_time(dir / "elsewhere/target"), before);
    }
}

TEST(FileLinks, KindsAreToldWithoutFollowing) {
    TempDir dir;
    WriteFile(dir / "file", "x");
    WriteFile(dir / "named/twice", "x");
    std::filesystem::create_directories(dir / "folder");
    MakeLink(Link::Symbolic, dir / "folder", dir / "to-folder");
    MakeLink(Link::Symbolic, dir / "file", dir / "to-file");
    MakeLink(Link::Symbolic, dir / "nothing", dir / "dangling");
    MakeLink(Link::Hard, dir / "named/twice", dir / "second-name");
    struct Case {
        const char* name;
        ItemKind kind;
    };
    // Kinds are read from the entry itself. Symbolic links, dangling ones included, are Link, and
    // both names of a file with a hard link read as Link. A path below a file is Missing, not an
    // error.
    const Case cases[] = {{"file", ItemKind::File},          {"folder", ItemKind::Folder},
                          {"to-folder", ItemKind::Link},     {"to-file", ItemKind::Link},
                          {"dangling", ItemKind::Link},      {"second-name", ItemKind::Link},
                          {"named/twice", ItemKind::Link},   {"missing", ItemKind::Missing},
                          {"file/below", ItemKind::Missing}};
    for (const Case& c : cases) EXPECT_EQ(Files::KindOf(dir / c.name), c.kind) << c.name;

    // Items lists only the folder's own entries, not what named holds. Their order is not relied
    // on, hence the sort.
    std::vector<Files::FolderItem> items = Files::Items(dir.String());
    std::sort(items.begin(), items.end(), [](auto& a, auto& b) { return a.Name < b.Name; });
    std::vector<std::pair<std::string, ItemKind>> listed;
    for (auto& item : items) listed.emplace_back(item.Name, item.Kind);
    EXPECT_EQ(listed, (std::vector<std::pair<std::string, ItemKind>>{{"dangling", ItemKind::Link},
                                                                    {"file", ItemKind::File},
                                                                    {"folder", ItemKind::Folder},
                                                                    {"named", ItemKind::Folder},
                                                                    {"second-name", ItemKind::Link},
                                                                    {"to-file", ItemKind::Link},
                                                                    {"to-folder", ItemKind::Link}}));
    try {
        (void)Files::Items(dir / "missing");
        ADD_FAILURE() << "a missing folder was listed";
    } catch (const FileError& e) {
        // A missing folder is reported as a FileError marked NotFound.
        EXPECT_TRUE(e.NotFound());
    }
}

TEST(FileLinks, RemoveLinkRemovesTheLinkAlone) {
    TempDir dir;
    WriteFile(dir / "elsewhere/inside", "kept");
    MakeLink(Link::Symbolic, dir / "elsewhere", dir / "to-folder");
    MakeLink(Link::Hard, dir / "elsewhere/inside", dir / "second-name");
    // Removing the symbolic link to a folder must leave the folder's contents in place.
    Files::RemoveLink(dir / "to-folder");
    Files::RemoveLink(dir / "second-name");
    EXPECT_EQ(Files::KindOf(dir / "to-folder"), ItemKind::Missing);
    EXPECT_EQ(Files::KindOf(dir / "second-name"), ItemKind::Missing);
    EXPECT_EQ(ReadFile(dir / "elsewhere/inside"), "kept");
    // Once the hard link's second name is gone, the file reads as File again.
    EXPECT_EQ(Files::KindOf(dir / "elsewhere/inside"), ItemKind::File) << "one name left";

    // What is no link stays.
    EXPECT_THROW(Files::RemoveLink(dir / "elsewhere/inside"), FileError);
    EXPECT_THROW(Files::RemoveLink(dir / "elsewhere"), FileError);
    EXPECT_EQ(ReadFile(dir / "elsewhere/inside"), "kept");
}

TEST(FileLinks, AMoveOntoALinkReplacesTheLinkItself) {
    TempDir dir;
    WriteFile(dir / "elsewhere/target", "not the service's");
    WriteFile(dir / "new.tmp", "new");
    MakeLink(Link::Symbolic, dir / "elsewhere/target", dir / "file");
    // Replace moves the new file onto the path itself, so the link is swapped out and its target
    // keeps its bytes.
    Files::Replace(dir / "new.tmp", dir / "file");
    EXPECT_EQ(Files::KindOf(dir / "file"), ItemKind::File);
    EXPECT_EQ(ReadFile(dir / "file"), "new");
    EXPECT_EQ(ReadFile(dir / "elsewhere/target"), "not the service's");
}

TEST(FileLinks, TheLogNeitherWritesNorRotatesThroughALink) {
    TempDir dir;
    const std::string log = dir / "logs/agent.log";
    WriteFile(dir / "elsewhere/target", "not the service's");
    MakeLink(Link::Symbolic, dir / "elsewhere/target", log);
    // Init on a link path must not write lines through it, and Warn must not throw either.
    Core::Log::Init(log);
    Core::Log::Warn("a line");
    EXPECT_EQ(ReadFile(dir / "elsewhere/target"), "not the service's") << "no line through the link";

    // A full log rotates onto a link in the old generation's place: the link goes, not its target.
    std::filesystem::remove(log);
    WriteFile(log, std::string(Core::Log::RotateAbove + 1, 'x'));
    WriteFile(dir / "elsewhere/old", "not the service's either");
    MakeLink(Link::Symbolic, dir / "elsewhere/old", log + ".1");
    Core::Log::Warn("after the rotation");
    EXPECT_EQ(ReadFile(dir / "elsewhere/old"), "not the service's either");
    EXPECT_EQ(Files::KindOf(log + ".1"), ItemKind::File);
    // The rotated file at .1 is the old log at its full size, in place of the link.
    EXPECT_EQ(std::filesystem::file_size(log + ".1"), Core::Log::RotateAbove + 1);
    EXPECT_NE(ReadFile(log).find("after the rotation"), std::string::npos);
}

}  // namespace
}  // namespace Veridane::Os
