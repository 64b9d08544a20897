/*
 * Lists a folder's entries with their kinds, and narrows that to files and links for FileNames. An
 * entry that vanishes between listing and KindOf reads as Missing and is skipped.
 */
#include "os/Files.h"

namespace Veridane::Os::Files {

std::vector<FolderItem> Items(const std::string& folder) {
    std::vector<FolderItem> items;
    for (std::string& name : Names(folder)) {
        ItemKind kind = KindOf(Join(folder, name));
        if (kind != ItemKind::Missing) items.push_back({std::move(name), kind});
    }
    return items;
}

std::vector<std::string> FileNames(const std::string& folder) {
    std::vector<std::string> names;
    try {
        for (FolderItem& item : Items(folder))
            if (item.Kind == ItemKind::File || item.Kind == ItemKind::Link) names.push_back(std::move(item.Name));
    } catch (const FileError& e) {
        // Only a missing folder becomes an empty list; any other failure reaches the caller.
        if (!e.NotFound()) throw;
    }
    return names;
}

}  // namespace Veridane::Os::Files
