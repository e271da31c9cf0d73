// What a folder gives its archive: the folder as the archive walk holds it, and its entries in
// archive order, only those the archive may take.
#pragma once

#include "confine.hpp"
#include "lib/descriptor.hpp"
#include "lib/zip_writer.hpp"

#include <string>
#include <vector>

namespace tarnu {

struct Config;

/// One entry of a listed folder that goes into the archive: a folder to walk, or a file (or a
/// link, read through) to pack.
struct ArchiveEntry {
    std::string Name;
    bool IsFolder;
    ZipEntryInfo Info; // a folder's own time and mode (a file's are read when it is opened)
};

/// A folder of the archive: its open descriptor, where it lies below the shared root, and its
/// confined path (ending in "/") for messages.
struct ArchiveFolder {
    Descriptor Fd;
    WalkPlace Place;
    std::string Shown;
};

/// Lists `folder` in byte order of names, each entry with its own status, and keeps what the
/// archive may take: hidden entries are left out (readFolderNames); named pipes, sockets and
/// devices are always left out, since reading one can block for ever. Links are kept: the link
/// rule is applied when one is opened. An entry that vanishes before its status is read is
/// skipped. Throws when the folder cannot be listed.
std::vector<ArchiveEntry> archivedEntries(const Config& config, const ArchiveFolder& folder);

} // namespace tarnu
