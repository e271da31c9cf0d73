/*
 * Keeps resumable uploads on disk in a staging folder under the root. Each upload is a token-named
 * ".part" file holding its bytes and a ".meta" record holding its path, account, length,
 * completion, protocol and metadata as hex text; the record is replaced by an atomic rename.
 * Staging keeps this process's Upload objects in map_ and, guarded by mu_, the bytes reserved
 * against maxBytes_ in held_; each Upload's own fields are guarded by its M. A request first takes
 * an upload over with takeOver, which bumps Generation, and then appends, settles, sets the length
 * or completes; a call carrying an older generation is refused as stale. Another instance may
 * share the folder, so the code rereads records, holds an flock on the part file during a
 * request's appends, and checks the file's size against what it last knew. A detached thread
 * sweeps out expired uploads.
 */
#include "staging.hpp"

#include "config.hpp"
#include "lib/directory.hpp"
#include "lib/random_token.hpp"
#include "log.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <thread>
#include <vector>

namespace tarnu {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kPart = ".part";
constexpr std::string_view kRecord = ".meta";
// writeRecord adds a random suffix to these names, and load removes any name containing this text.
constexpr std::string_view kRecordNew = ".meta.new";
// A record is a few lines; anything larger is no record of ours.
constexpr std::size_t kMaxRecord = 64 * 1024;

// Each byte becomes two digits from kHexDigits, high nibble first: byte 0x2f gives the digits at
// positions 2 and 15.
std::string hex(std::string_view text) {
    std::string out;
    out.reserve(text.size() * 2);
    for (unsigned char c : text) {
        out.push_back(kHexDigits[c >> 4]);
        out.push_back(kHexDigits[c & 0xf]);
    }
    return out;
}

// The reverse of hex. An odd length, or any character outside kHexDigits, gives nullopt; empty
// text gives an empty string.
std::optional<std::string> unhex(std::string_view text) {
    if (text.size() % 2 != 0)
        return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        auto digit = [](char c) -> int {
            std::size_t at = kHexDigits.find(c);
            return at == std::string_view::npos ? -1 : static_cast<int>(at);
        };
        int high = digit(text[i]);
        int low = digit(text[i + 1]);
        if (high < 0 || low < 0)
            return std::nullopt;
        out.push_back(static_cast<char>(high * 16 + low));
    }
    return out;
}

// The record's text: one "key value" line each, texts in hex so that any byte of a path fits.
std::string formatRecord(const UploadRecord& rec) {
    // parseRecord requires this version line with the value "1".
    std::string out = "tarnu-upload 1\n";
    out += "path " + hex(rec.Path) + "\n";
    out += "account " + hex(rec.Account) + "\n";
    out += "length " + (rec.Length ? std::to_string(*rec.Length) : std::string("-")) + "\n";
    out += std::string("complete ") + (rec.Complete ? "1" : "0") + "\n";
    out += std::string("protocol ") + (rec.Kind == Protocol::Tus ? "tus" : "draft") + "\n";
    out += "metadata " + hex(rec.Metadata) + "\n";
    return out;
}

// Lines may come in any order, unknown keys are skipped and a repeated key overrides the earlier
// one. Parsing fails on a last line with no newline, a line with no space, bad hex or a malformed
// length, and it needs the version line and a path line. Keys that are absent keep the
// UploadRecord defaults.
std::optional<UploadRecord> parseRecord(std::string_view text) {
    UploadRecord rec;
    bool versioned = false, hasPath = false;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        if (end == std::string_view::npos)
            return std::nullopt; // cut short
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end + 1);
        std::size_t space = line.find(' ');
        if (space == std::string_view::npos)
            return std::nullopt;
        std::string_view key = line.substr(0, space);
        std::string_view value = line.substr(space + 1);
        if (key == "tarnu-upload") {
            versioned = value == "1";
        } else if (key == "path" || key == "account" || key == "metadata") {
            auto decoded = unhex(value);
            if (!decoded)
                return std::nullopt;
            (key == "path" ? rec.Path : key == "account" ? rec.Account : rec.Metadata) = *decoded;
            hasPath = hasPath || key == "path";
        } else if (key == "length") {
            if (value != "-") {
                std::uint64_t n = 0;
                auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
                // from_chars rejects a sign and reports overflow, and the end check rejects
                // trailing text such as "12x".
                if (ec != std::errc() || p != value.data() + value.size())
                    return std::nullopt;
                rec.Length = n;
            }
        } else if (key == "complete") {
            rec.Complete = value == "1";
        } else if (key == "protocol") {
            // Any value other than "tus" reads as Draft.
            rec.Kind = value == "tus" ? Protocol::Tus : Protocol::Draft;
        }
    }
    if (!versioned || !hasPath)
        return std::nullopt;
    return rec;
}

// Retries on EINTR and continues after short writes, each time at an explicit offset, so the file
// position does not matter.
bool writeAll(int fd, std::string_view data, off_t at) {
    while (!data.empty()) {
        ssize_t n = ::pwrite(fd, data.data(), data.size(), at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        data.remove_prefix(static_cast<std::size_t>(n));
        at += n;
    }
    return true;
}

// Disk full and quota exceeded are the errors that callers turn into StagingFull.
bool noRoom(int err) {
    return err == ENOSPC || err == EDQUOT;
}

// A single read of at most kMaxRecord bytes. An empty file or a read error gives nullopt.
std::optional<UploadRecord> readRecordFrom(int fd) {
    std::string text(kMaxRecord, '\0');
    ssize_t n = ::read(fd, text.data(), text.size());
    if (n <= 0)
        return std::nullopt;
    return parseRecord(std::string_view(text.data(), static_cast<std::size_t>(n)));
}

// Converts a file's modification time, which is wall-clock time, into a steady_clock point through
// its age: an mtime 30 s ago gives now minus 30 s. A modification time in the future clamps the
// age to zero, giving now.
Clock::time_point activeSince(const struct stat& st, Clock::time_point now) {
    auto age = std::chrono::system_clock::now() -
               std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                     std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    return now - std::chrono::duration_cast<Clock::duration>(
                     std::max<std::chrono::system_clock::duration>(age, {}));
}

} // namespace

// Never destroyed: the sweeping thread uses it until the process ends.
Staging& Staging::instance() {
    static auto* staging = new Staging;
    return *staging;
}

void Staging::start(const Config& config, std::chrono::seconds expiry, std::uint64_t maxBytes) {
    rootFd_ = config.RootFd;
    // Only used in messages. A root of "/" is special-cased to avoid a doubled slash; a root of
    // "/srv" gives "/srv/" followed by kStagingFolder.
    shown_ = (config.Root == "/" ? std::string() : config.Root) + "/" + std::string(kStagingFolder);
    expiry_ = expiry;
    maxBytes_ = maxBytes;
    try {
        load();
    } catch (const std::exception& e) {
        // Uploads of the previous run are lost; new ones still try the folder again.
        logLine(std::string("staging: ") + e.what());
    }
    // Expired uploads go within half their lifetime, and at least once a minute.
    auto every = std::clamp<Clock::duration>(expiry_ / 2, std::chrono::milliseconds(50),
                                             std::chrono::seconds(60));
    // The sweep interval comes from the clamp above. An expiry of 24 h sweeps every 60 s, an
    // expiry of 1 s sweeps every 500 ms, and an expiry of 0 sweeps every 50 ms.
    std::thread([this, every] {
        std::mutex m;
        std::condition_variable never;
        std::unique_lock lock(m);
        for (;;) {
            // Nothing ever notifies this condition variable, so the wait acts as a sleep; a
            // spurious wake only makes the sweep run early.
            never.wait_for(lock, every);
            try {
                // Errors are logged so that the thread keeps sweeping.
                sweep();
            } catch (const std::exception& e) {
                logLine(std::string("staging: ") + e.what());
            }
        }
    }).detach();
}

// Creates the folder on first use with mode 0700, accepting one that already exists, and opens it
// with O_NOFOLLOW so that a symlink in its place fails. The descriptor is cached under mu_, and
// every later call returns it.
int Staging::folder() {
    std::lock_guard lock(mu_);
    if (folder_.isOpen())
        return folder_.get();
    if (rootFd_ < 0)
        throwSystem("open", shown_, ENOENT);
    std::string name(kStagingFolder);
    if (::mkdirat(rootFd_, name.c_str(), 0700) != 0 && errno != EEXIST)
        throwSystem("mkdir", shown_, errno);
    Descriptor fd(::openat(rootFd_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.isOpen())
        throwSystem("open", shown_, errno);
    folder_ = std::move(fd);
    return folder_.get();
}

dev_t Staging::device() {
    struct stat st;
    if (::fstat(folder(), &st) != 0)
        throwSystem("stat", shown_, errno);
    return st.st_dev;
}

// Runs from start before any request. It takes a snapshot of the names first, because entries are
// removed while it walks them.
void Staging::load() {
    std::string name(kStagingFolder);
    struct stat st;
    if (rootFd_ < 0 || ::fstatat(rootFd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return; // no upload was ever staged here
    int dir = folder();
    std::vector<std::string> names;
    {
        DirectoryReader reader(dir);
        while (auto entry = reader.next())
            names.emplace_back(*entry);
    }
    std::vector<std::string> keep;
    for (const std::string& entry : names) {
        // Searching anywhere in the name also catches the random suffix that writeRecord appends.
        if (entry.find(kRecordNew) != std::string::npos) {
            ::unlinkat(dir, entry.c_str(), 0);
            continue;
        }
        if (!entry.ends_with(kRecord))
            continue;
        std::string token = entry.substr(0, entry.size() - kRecord.size());
        // loadOne, with tidy set, removes an upload that is broken or expired; only the part files
        // of the uploads it keeps survive the loop below.
        if (!isToken(token) || !loadOne(token, true))
            continue;
        keep.push_back(token + std::string(kPart));
    }
    // Partial files whose record was never written.
    for (const std::string& entry : names)
        if (entry.ends_with(kPart) && std::find(keep.begin(), keep.end(), entry) == keep.end())
            ::unlinkat(dir, entry.c_str(), 0);
}

// Only names of exactly this form are looked up in the folder.
bool Staging::isToken(std::string_view token) {
    return token.size() == 32 && token.find_first_not_of(kHexDigits) == std::string_view::npos;
}

// Gives nullopt when the record is missing or does not parse, and reread takes that to mean the
// upload is gone.
std::optional<UploadRecord> Staging::readRecord(const std::string& token) {
    std::string entry = token + std::string(kRecord);
    Descriptor file(::openat(folder(), entry.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!file.isOpen())
        return std::nullopt;
    return readRecordFrom(file.get());
}

// Reads one upload's record and partial file, as left by a previous run or by another instance
// over the same folder. `tidy` (at start-up, when no request can be under way on it) removes
// what is left of a broken or expired one.
std::shared_ptr<Upload> Staging::loadOne(const std::string& token, bool tidy) {
    int dir = folder();
    std::string entry = token + std::string(kRecord);
    Descriptor file(::openat(dir, entry.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!file.isOpen())
        return nullptr;
    std::optional<UploadRecord> rec = readRecordFrom(file.get());
    std::string partName = token + std::string(kPart);
    Descriptor part;
    // Only an incomplete upload has a part file; a completed one has already been renamed to its
    // destination.
    if (rec && !rec->Complete)
        part = Descriptor(::openat(dir, partName.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
    // A record without its bytes lost part of its state, unless it is a completed one.
    if (!rec || (!rec->Complete && !part.isOpen())) {
        if (tidy)
            removeFiles(token);
        return nullptr;
    }
    // The offset told is what is durable: whatever reached the file, made durable now.
    if (part.isOpen() && ::fdatasync(part.get()) != 0)
        throwSystem("sync", shown_ + "/" + partName, errno);
    struct stat changed;
    // The modification time of the part file, or of the record for a completed upload, becomes
    // Active.
    if (::fstat(part.isOpen() ? part.get() : file.get(), &changed) != 0)
        return nullptr;
    auto now = Clock::now();
    auto up = std::make_shared<Upload>(token);
    up->Rec = std::move(*rec);
    up->Active = activeSince(changed, now);
    if (part.isOpen()) {
        up->Written = up->Durable = static_cast<std::uint64_t>(changed.st_size);
        // A declared length of 100 with 40 bytes written reserves 100; with no length declared,
        // the same file reserves 40.
        up->Reserved = std::max(up->Rec.Length.value_or(0), up->Written);
        // At start-up the descriptor is not kept, and takeOver opens the part file again when a
        // request needs it.
        if (!tidy)
            up->Fd = std::move(part);
    }
    if (expired(*up, now)) {
        if (tidy)
            removeFiles(token);
        return nullptr;
    }
    std::lock_guard lock(mu_);
    // If another thread loaded the same token meanwhile, its entry wins and held_ is not counted
    // twice.
    auto [it, fresh] = map_.emplace(token, up);
    if (fresh)
        held_ += up->Reserved;
    return it->second;
}

bool Staging::expired(const Upload& up, Clock::time_point now) const {
    // Strictly greater: an upload whose idle time equals the expiry has not yet expired.
    return now - up.Active > expiry_;
}

// Expired in this process's eyes: asks the disk too, since another instance over the same
// folder may have appended, completed or set its length since (caller holds up.M).
bool Staging::expiredOnDisk(Upload& up, Clock::time_point now) {
    if (!expired(up, now))
        return false;
    int dir = folder();
    for (std::string_view suffix : {kPart, kRecord}) {
        struct stat st;
        if (::fstatat(dir, (up.Token + std::string(suffix)).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
            up.Active = std::max(up.Active, activeSince(st, now));
    }
    return expired(up, now);
}

// Does not wait. Another holder, such as another instance, gives false; any other error throws.
bool Staging::lockNow(Upload& up) {
    if (::flock(up.Fd.get(), LOCK_EX | LOCK_NB) == 0) {
        up.Locked = true;
        return true;
    }
    if (errno == EWOULDBLOCK)
        return false;
    throwSystem("lock", shown_ + "/" + up.Token + std::string(kPart), errno);
}

void Staging::unlock(Upload& up) {
    if (!up.Locked)
        return;
    up.Locked = false;
    if (up.Fd.isOpen())
        (void)::flock(up.Fd.get(), LOCK_UN);
}

// After taking the lock for a request's appends: the file must hold what the request was told.
void Staging::takeInOrRefuse(Upload& up) {
    struct stat st;
    if (::fstat(up.Fd.get(), &st) != 0)
        throwSystem("stat", shown_ + "/" + up.Token + std::string(kPart), errno);
    if (static_cast<std::uint64_t>(st.st_size) != up.Written) {
        unlock(up);
        throw UploadBusy();
    }
}

// Adopts appends made elsewhere: it makes them durable, advances Written and Durable, refreshes
// Active and recomputes the reservation. With held_ 500, Reserved 100 and a new reserve of 150,
// held_ becomes 550.
void Staging::takeIn(Upload& up) {
    struct stat st;
    if (::fstat(up.Fd.get(), &st) != 0)
        throwSystem("stat", shown_ + "/" + up.Token + std::string(kPart), errno);
    auto size = static_cast<std::uint64_t>(st.st_size);
    if (size == up.Written)
        return;
    if (::fdatasync(up.Fd.get()) != 0)
        throwSystem("sync", shown_ + "/" + up.Token + std::string(kPart), errno);
    up.Written = up.Durable = size;
    up.Active = std::max(up.Active, activeSince(st, Clock::now()));
    std::uint64_t reserve = std::max(up.Rec.Length.value_or(0), size);
    std::lock_guard registry(mu_);
    held_ = held_ - std::min(held_, up.Reserved) + reserve;
    up.Reserved = reserve;
}

// Writes the text to a temporary file, makes it durable, renames it over the record and syncs the
// folder so that the rename survives a crash. A reader therefore sees either the old record or the
// new one in full.
void Staging::writeRecord(const Upload& up) {
    int dir = folder();
    std::string text = formatRecord(up.Rec);
    // A name of its own for each write: another instance may write the same record at once.
    std::string fresh =
        up.Token + std::string(kRecordNew) + "." + randomToken(8, kLowerAlphanumerics);
    std::string final = up.Token + std::string(kRecord);
    Descriptor fd(::openat(dir, fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd.isOpen())
        throwSystem("open", shown_ + "/" + fresh, errno);
    if (!writeAll(fd.get(), text, 0) || ::fdatasync(fd.get()) != 0 || fd.close() != 0) {
        // errno is saved before unlinkat can change it.
        int err = errno;
        ::unlinkat(dir, fresh.c_str(), 0);
        if (noRoom(err))
            throw StagingFull();
        throwSystem("write", shown_ + "/" + fresh, err);
    }
    if (::renameat(dir, fresh.c_str(), dir, final.c_str()) != 0)
        throwSystem("rename", shown_ + "/" + fresh, shown_ + "/" + final, errno);
    if (::fsync(dir) != 0)
        throwSystem("sync", shown_, errno);
}

void Staging::removeFiles(const std::string& token) {
    int dir = folder();
    ::unlinkat(dir, (token + std::string(kPart)).c_str(), 0);
    ::unlinkat(dir, (token + std::string(kRecord)).c_str(), 0);
}

// The declared length is reserved before any file exists. If the part file or the record fails,
// both files are removed and the reservation is given back. The upload enters map_ only after its
// record is durable.
std::shared_ptr<Upload> Staging::create(UploadRecord rec) {
    int dir = folder();
    auto up = std::make_shared<Upload>(secretToken(16));
    up->Rec = std::move(rec);
    up->Reserved = up->Rec.Length.value_or(0);
    {
        std::lock_guard lock(mu_);
        // Written to avoid overflow: with maxBytes_ 1000 and held_ 900 the room is 100, and a
        // held_ above the limit leaves no room. An upload with no declared length reserves 0 and
        // always passes.
        if (up->Reserved > maxBytes_ - std::min(held_, maxBytes_))
            throw StagingFull();
        held_ += up->Reserved;
    }
    try {
        std::string part = up->Token + std::string(kPart);
        up->Fd = Descriptor(::openat(dir, part.c_str(),
                                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (!up->Fd.isOpen())
            throwSystem("open", shown_ + "/" + part, errno);
        writeRecord(*up);
    } catch (...) {
        removeFiles(up->Token);
        std::lock_guard lock(mu_);
        held_ -= up->Reserved;
        throw;
    }
    up->Active = Clock::now();
    std::lock_guard lock(mu_);
    map_.emplace(up->Token, up);
    return up;
}

std::shared_ptr<Upload> Staging::find(const std::string& token) {
    if (!isToken(token))
        return nullptr;
    std::shared_ptr<Upload> up;
    {
        std::lock_guard lock(mu_);
        auto it = map_.find(token);
        if (it != map_.end())
            up = it->second;
    }
    // An upload missing from the map may have been created by another instance, so it is looked
    // for on disk.
    if (!up)
        return loadOne(token, false);
    std::lock_guard lock(up->M);
    // The check is done under the upload's lock, so it agrees with what other instances wrote
    // last.
    if (up->Gone || !reread(*up))
        return nullptr;
    if (expiredOnDisk(*up, Clock::now())) {
        drop(*up);
        removeFiles(up->Token);
        return nullptr;
    }
    return up;
}

// Reads the record again, for what another instance did: false when the upload is gone
// (cancelled or expired there), then forgotten here (caller holds up.M).
bool Staging::reread(Upload& up) {
    std::optional<UploadRecord> rec = readRecord(up.Token);
    if (!rec) {
        drop(up);
        return false;
    }
    // The part file has already been moved elsewhere, so its descriptor and reservation go, and
    // the final length becomes the offset.
    if (rec->Complete && !up.Rec.Complete) {
        // Completed through another instance.
        unlock(up);
        up.Fd.close();
        release(up);
        up.Written = up.Durable = rec->Length.value_or(up.Written);
    }
    up.Rec = std::move(*rec);
    return true;
}

// Gone, together with the new generation, makes every later call of any request stale. The files
// are left to the caller.
void Staging::drop(Upload& up) {
    up.Gone = true;
    ++up.Generation;
    release(up);
    unlock(up);
    up.Fd.close();
    std::lock_guard registry(mu_);
    map_.erase(up.Token);
}

void Staging::sync(Upload& up) {
    if (up.Written == up.Durable)
        return;
    if (::fdatasync(up.Fd.get()) != 0)
        throwSystem("sync", shown_ + "/" + up.Token + std::string(kPart), errno);
    up.Durable = up.Written;
}

// Bumping Generation makes the previous request's calls stale, and unlocking means this request's
// first append must take the lock again and check the size. The part file is reopened when it was
// loaded without a descriptor.
std::uint64_t Staging::takeOver(Upload& up) {
    std::lock_guard lock(up.M);
    if (up.Gone)
        throw UploadStale();
    ++up.Generation;
    unlock(up); // an earlier request's appends end here
    if (!up.Rec.Complete && !up.Fd.isOpen()) {
        std::string part = up.Token + std::string(kPart);
        up.Fd = Descriptor(::openat(folder(), part.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!up.Fd.isOpen())
            throwSystem("open", shown_ + "/" + part, errno);
    }
    if (!up.Rec.Complete) {
        sync(up);
        takeIn(up);
    }
    return up.Generation;
}

std::uint64_t Staging::refreshedOffset(Upload& up) {
    std::lock_guard lock(up.M);
    if (!up.Gone && !up.Rec.Complete && up.Fd.isOpen()) {
        sync(up);
        takeIn(up);
    }
    return up.Durable;
}

UploadState Staging::state(Upload& up) {
    std::lock_guard lock(up.M);
    UploadState s;
    s.Offset = up.Durable;
    s.Rec = up.Rec;
    // duration_cast truncates: with an expiry of 3600 s and 100.7 s since Active, Remaining is
    // 3500 s; it never goes below zero.
    auto left =
        expiry_ - std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - up.Active);
    s.Remaining = std::max(left, std::chrono::seconds(0));
    return s;
}

void Staging::append(Upload& up, std::uint64_t generation, std::string_view data,
                     bool startWriteback) {
    std::lock_guard lock(up.M);
    if (up.Gone || generation != up.Generation || up.Rec.Complete)
        throw UploadStale();
    // The check runs only on the first append, because Locked stays set until settle, complete or
    // takeOver gives the lock back.
    if (!up.Locked) {
        // The request's first append: from here until its settle no other instance appends,
        // and none may have appended since the request took the upload over.
        if (!lockNow(up))
            throw UploadBusy();
        takeInOrRefuse(up);
    }
    std::uint64_t end = up.Written + data.size();
    if (up.Rec.Length && end > *up.Rec.Length)
        throw LengthExceeded();
    // Growth is reserved before writing: with Reserved 100 and 50 bytes arriving at offset 100,
    // held_ grows by 50.
    if (end > up.Reserved) {
        std::lock_guard registry(mu_);
        if (held_ - up.Reserved + end > maxBytes_)
            throw StagingFull();
        held_ += end - up.Reserved;
        up.Reserved = end;
    }
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::pwrite(up.Fd.get(), data.data() + done, data.size() - done,
                             static_cast<off_t>(up.Written + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            int err = errno;
            // Written records the bytes that reached the file before the error, so that the offset
            // stays accurate.
            up.Written += done;
            if (noRoom(err))
                throw StagingFull();
            throwSystem("write", shown_ + "/" + up.Token + std::string(kPart), err);
        }
        done += static_cast<std::size_t>(n);
    }
    // The disk starts writing the piece now, so that the next sync finds little left to do and
    // the appends do not stall on it. Only a hint: its failure changes nothing.
    if (startWriteback)
        (void)::sync_file_range(up.Fd.get(), static_cast<off_t>(up.Written),
                                static_cast<off_t>(data.size()), SYNC_FILE_RANGE_WRITE);
    up.Written = end;
    up.Active = Clock::now();
}

// A stale or completed call acts on nothing and only reports the durable offset. Unlocking ends
// this request's exclusive appends.
std::uint64_t Staging::settle(Upload& up, std::uint64_t generation) {
    std::lock_guard lock(up.M);
    if (up.Gone || generation != up.Generation || up.Rec.Complete)
        return up.Durable;
    if (up.Rec.Length && up.Written == *up.Rec.Length)
        up.Durable = up.Written; // whole: it goes into place next, as durable as any upload
    else
        sync(up);
    unlock(up);
    return up.Durable;
}

// An already-declared length succeeds only when it is repeated exactly. A length below the bytes
// already written is refused. A larger length reserves its bytes and is persisted in the record.
bool Staging::setLength(Upload& up, std::uint64_t generation, std::uint64_t length) {
    std::lock_guard lock(up.M);
    if (up.Gone || generation != up.Generation)
        throw UploadStale();
    if (up.Rec.Length)
        return *up.Rec.Length == length;
    if (length < up.Written)
        return false;
    if (length > up.Reserved) {
        std::lock_guard registry(mu_);
        if (held_ - up.Reserved + length > maxBytes_)
            throw StagingFull();
        held_ += length - up.Reserved;
        up.Reserved = length;
    }
    up.Rec.Length = length;
    writeRecord(up);
    return true;
}

bool Staging::complete(Upload& up, std::uint64_t generation, const Target& dest) {
    std::lock_guard lock(up.M);
    if (up.Gone || generation != up.Generation || up.Rec.Complete)
        throw UploadStale();
    // On any failure the lock is given back; unlock does nothing when completeLocked already did
    // so.
    if (!up.Locked && !lockNow(up))
        throw UploadBusy();
    try {
        return completeLocked(up, dest);
    } catch (...) {
        unlock(up);
        throw;
    }
}

// complete(), under the partial file's lock; gives it back when done.
bool Staging::completeLocked(Upload& up, const Target& dest) {
    // Under the lock: another instance may have completed, cancelled or appended meanwhile.
    std::optional<UploadRecord> rec = readRecord(up.Token);
    // The upload was cancelled or completed elsewhere.
    if (!rec || rec->Complete) {
        unlock(up);
        throw UploadBusy();
    }
    takeInOrRefuse(up);
    int into = dest.Folder.get();
    const char* name = dest.Name.c_str();
    struct stat st;
    // The result of this check is also what complete returns: true when an existing file is
    // replaced.
    bool exists = ::fstatat(into, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (!exists && errno != ENOENT)
        throwSystem("open", dest.Shown, errno);
    if (exists && S_ISDIR(st.st_mode))
        throwSystem("open", dest.Shown, EISDIR);
    if (exists && !S_ISREG(st.st_mode))
        throw Failure("open " + dest.Shown + ": not a regular file");
    if (exists && ::faccessat(into, name, W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0)
        throwSystem("open", dest.Shown, errno);
    if (exists) {
        // As the plain upload: the owner where allowed, the permission bits, never set-id ones.
        if (::fchown(up.Fd.get(), st.st_uid, st.st_gid) != 0)
            (void)::fchown(up.Fd.get(), static_cast<uid_t>(-1), st.st_gid);
        (void)::fchmod(up.Fd.get(), st.st_mode & 0777);
    }
    std::string part = up.Token + std::string(kPart);
    // renameat works only within one file system, so a destination on another file system fails
    // here with EXDEV.
    if (::renameat(folder(), part.c_str(), into, name) != 0)
        throwSystem("rename", shown_ + "/" + part, dest.Shown, errno);
    // The rename itself is made durable too.
    Descriptor holder(::openat(into, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (holder.isOpen())
        (void)::fsync(holder.get());
    up.Rec.Complete = true;
    // A completed upload reports the bytes it actually received as its length.
    up.Rec.Length = up.Written;
    up.Active = Clock::now();
    // Kept until it expires, so that a client that missed the answer learns the outcome. Written
    // before the lock goes, so that another instance that takes it next finds it complete.
    try {
        writeRecord(up);
    } catch (...) {
        unlock(up);
        up.Fd.close();
        release(up);
        throw;
    }
    unlock(up);
    up.Fd.close();
    release(up);
    return exists;
}

void Staging::release(Upload& up) {
    std::lock_guard registry(mu_);
    // The min keeps held_ from wrapping below zero.
    held_ -= std::min(held_, up.Reserved);
    up.Reserved = 0;
}

// Repeated calls do nothing once the upload is Gone.
void Staging::cancel(Upload& up) {
    std::lock_guard lock(up.M);
    if (up.Gone)
        return;
    drop(up);
    removeFiles(up.Token);
}

// A snapshot is taken under mu_ so that the per-upload work does not hold the registry lock.
// cancel is called after the upload's lock is released, because cancel takes up->M itself.
void Staging::sweep() {
    std::vector<std::shared_ptr<Upload>> all;
    {
        std::lock_guard lock(mu_);
        for (const auto& [token, up] : map_)
            all.push_back(up);
    }
    auto now = Clock::now();
    for (const auto& up : all) {
        {
            std::lock_guard lock(up->M);
            // What another instance did since counts: a completion gives back the bytes held.
            if (up->Gone || !reread(*up) || !expiredOnDisk(*up, now))
                continue;
        }
        cancel(*up);
    }
}

} // namespace tarnu
