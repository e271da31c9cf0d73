// Folder archives: zipRPC packs a folder below the shared root into a ZIP archive while it is
// sent. The folder is opened and listed here; its walk (archive_walk), the chunks of work
// (archive_chunk) and their pipeline to the response (archive_stream) do the packing.
#include "zip.hpp"
#include "archive_entries.hpp"
#include "archive_stream.hpp"
#include "config.hpp"
#include "confine.hpp"
#include "failure.hpp"
#include "lib/url.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace tarnu {

Task<void> zipRPC(Exchange& ex) {
    std::string zipPath = formValue(ex.rawQuery(), "zipPath");
    std::string zipName = formValue(ex.rawQuery(), "zipName");
    ex.arm("zip", zipPath);
    ex.setHeader("Content-Disposition", attachmentDisposition(zipName + ".zip"));
    Target target = resolve(ex.config(), zipPath, Reach::Content);
    ArchiveFolder top;
    top.Shown = target.Shown + (target.Shown.back() == '/' ? "" : "/");
    if (target.Missing != 0)
        throwSystem("open", top.Shown, target.Missing);
    if (!target.File.isOpen())
        throwSystem("open", top.Shown, target.OpenError);
    if (target.StatusError != 0)
        throwSystem("open", top.Shown, target.StatusError);
    if (!S_ISDIR(target.Status.st_mode))
        throwSystem("open", top.Shown, ENOTDIR);
    top.Place = entryPlace(target);
    top.Fd = std::move(target.File);

    // The answer is decided here, once the folder is open and listed: whether anything is
    // packed gives the type (an archive without entries is no "application/zip" to the
    // sniffing of its first bytes), so HEAD gets the header GET does without packing
    // anything, and a failure while packing can only cut the archive short.
    std::vector<ArchiveEntry> entries;
    // GCC12: co_await-temporary
    std::function<void()> list = [&] { entries = archivedEntries(ex.config(), top); };
    co_await ex.offload(std::move(list));
    ex.setHeader("Content-Type", entries.empty() ? "application/octet-stream" : "application/zip");
    ex.commitHeader();
    if (ex.headerOnly())
        co_return;
    ArchiveStream archive(ex);
    co_await archive.pack(std::move(top), std::move(entries));
}

} // namespace tarnu
