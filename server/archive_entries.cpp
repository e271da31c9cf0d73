/*
 * Lists a folder's names through readFolderNames, sorts them bytewise and checks each with
 * fstatat, keeping folders and regular files or links in that order. Folders carry their own
 * seconds-resolution mtime and mode; files get an empty Info, filled when opened.
 */
#include "archive_entries.hpp"

#include "failure.hpp"
#include "folder_entries.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

namespace tarnu {

std::vector<ArchiveEntry> archivedEntries(const Config& config, const ArchiveFolder& folder) {
    std::vector<std::string> names = readFolderNames(folder.Fd.get(), folder.Shown, config);
    std::sort(names.begin(), names.end()); // byte order: B.txt before a.txt

    std::vector<ArchiveEntry> kept;
    for (std::string& name : names) {
        struct stat st;
        // AT_SYMLINK_NOFOLLOW reports the link itself, so a link to a folder is kept as a file
        // entry and only resolved later when opened.
        if (::fstatat(folder.Fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT)
                continue; // removed since it was listed
            throwSystem("lstat", folder.Shown + name, errno);
        }
        if (S_ISDIR(st.st_mode))
            kept.push_back({std::move(name), true, {st.st_mtim.tv_sec, st.st_mode}});
        else if (S_ISLNK(st.st_mode) || S_ISREG(st.st_mode))
            kept.push_back({std::move(name), false, {}});
    }
    return kept;
}

} // namespace tarnu
