// The staging of resumable uploads: each upload under way is a partial file and a small record
// in the staging folder at the top of the shared folder (same file system, so completion is
// one rename into place), named by a secret token of 128 random bits. Bytes are made durable
// before their offset is told to anyone, the records survive a restart, abandoned uploads
// expire, and the bytes held in staging stay below a bound. Every call here may wait for the
// disk: callers run them on the blocking pool.
#pragma once

#include "confine.hpp"
#include "failure.hpp"
#include "lib/descriptor.hpp"
#include "staging_name.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tarnu {

struct Config;

/// Which protocol created an upload: the HTTP working group's resumable uploads, or tus 1.0.
enum class Protocol { Draft, Tus };

/// What is kept of an upload besides its bytes.
struct UploadRecord {
    std::string Path;    ///< the destination: the request path (URL prefix included), decoded
    std::string Account; ///< the account that created it; empty without accounts
    std::optional<std::uint64_t> Length; ///< the whole content's length, once known
    bool Complete = false;               ///< moved into place
    Protocol Kind = Protocol::Draft;
    std::string Metadata; ///< tus "Upload-Metadata" as received
};

/// One upload. Its fields belong to the staging, under M.
struct Upload {
    explicit Upload(std::string token) : Token(std::move(token)) {}
    const std::string Token;
    std::mutex M;
    UploadRecord Rec;
    std::uint64_t Written = 0;  ///< bytes in the partial file
    std::uint64_t Durable = 0;  ///< bytes made durable: the offset told to clients
    std::uint64_t Reserved = 0; ///< bytes counted against the staging bound
    /// Raised by each request that takes the upload over; a request whose number is no longer
    /// the upload's writes nothing more.
    std::uint64_t Generation = 0;
    bool Gone = false; ///< cancelled or expired
    Descriptor Fd;     ///< the partial file, open for writing while it exists
    /// This process holds the partial file's flock: its appends exclude every other
    /// instance's, from the first append of a request to the request's settle.
    bool Locked = false;
    std::chrono::steady_clock::time_point Active; ///< last creation, append or completion
};

/// The staging bound would be passed: answered 507.
class StagingFull : public Failure {
public:
    StagingFull()
        : Failure("staging full: the bytes held for unfinished uploads reach the bound") {}
};

/// The content goes past the declared length.
class LengthExceeded : public Failure {
public:
    LengthExceeded() : Failure("upload content longer than its declared length") {}
};

/// A newer request took the upload over, or it was cancelled or expired, while this one wrote.
class UploadStale : public Failure {
public:
    UploadStale() : Failure("upload taken over by a newer request, or cancelled") {}
};

/// Another instance over the same folder is appending to the upload right now.
class UploadBusy : public Failure {
public:
    UploadBusy() : Failure("upload in use through another instance") {}
};

/// What a request is told of an upload.
struct UploadState {
    std::uint64_t Offset = 0;
    UploadRecord Rec;
    std::chrono::seconds Remaining{0}; ///< until it expires, from now
};

class Staging {
public:
    /// The process's staging, set up by start().
    static Staging& instance();

    /// Before serving: takes the options, reads the records a previous run left (removing
    /// expired uploads, partial files without a record and unfinished record writes) and
    /// starts the thread that removes expired uploads. `expiry`: how long an upload lives
    /// after its last creation, append or completion; `maxBytes`: the bound on bytes held.
    void start(const Config& config, std::chrono::seconds expiry, std::uint64_t maxBytes);

    std::chrono::seconds expiry() const { return expiry_; }
    std::uint64_t maxBytes() const { return maxBytes_; }

    /// The staging folder's file system identity (device), creating the folder if needed.
    dev_t device();

    /// Creates an upload: an empty partial file and its record, both durable. Throws
    /// StagingFull when the declared length does not fit under the bound.
    std::shared_ptr<Upload> create(UploadRecord rec);
    /// The upload `token` names, or null (none, or expired: then removed). One this process
    /// does not hold yet (created through another instance over the same folder) is read from
    /// the staging folder; one it holds has its record read again, so that a completion or a
    /// cancellation through another instance shows.
    std::shared_ptr<Upload> find(const std::string& token);
    /// True for a text of the form of an upload's token: 32 lower-case hex digits.
    static bool isToken(std::string_view token);

    /// Takes the upload over for a new request: earlier requests write nothing more, and what
    /// they wrote is made durable; bytes another instance appended meanwhile are taken in (made
    /// durable too). Returns the request's generation.
    std::uint64_t takeOver(Upload& up);
    UploadState state(Upload& up);
    /// The durable offset, with what another instance appended taken in.
    std::uint64_t refreshedOffset(Upload& up);
    /// Appends `data` at the end of the partial file, starting its writeback at once when
    /// `startWriteback` (so that settle() finds little left to do); settle() makes it durable.
    /// The first append of a request takes the partial file's flock (held until settle): throws
    /// UploadBusy when another instance holds it, UploadStale when another instance appended
    /// since the request took the upload over. Also throws LengthExceeded, StagingFull, or the
    /// file system's failure.
    void append(Upload& up, std::uint64_t generation, std::string_view data,
                bool startWriteback = true);
    /// Ends a request's appending: makes everything written durable (one fdatasync), except
    /// when the upload holds all its bytes and goes into place next, as durable as any upload;
    /// lets other instances append; returns the offset that may now be acknowledged.
    std::uint64_t settle(Upload& up, std::uint64_t generation);
    /// Records the whole content's length (false when it contradicts the one known, or the
    /// bytes already held).
    bool setLength(Upload& up, std::uint64_t generation, std::uint64_t length);
    /// Moves the partial file into place at `dest` (resolved with Reach::Place, its rules
    /// checked by the caller) by one rename, after the same checks the plain upload makes of
    /// an existing file. Returns true when it replaced a file.
    bool complete(Upload& up, std::uint64_t generation, const Target& dest);
    /// Removes the upload and its files.
    void cancel(Upload& up);
    /// Removes every expired upload.
    void sweep();

private:
    int folder(); // the staging folder (O_RDONLY), created on first use
    void writeRecord(const Upload& up);
    void removeFiles(const std::string& token);
    void sync(Upload& up);
    void release(Upload& up); // gives back its reservation (caller holds up.M)
    bool expired(const Upload& up, std::chrono::steady_clock::time_point now) const;
    bool expiredOnDisk(Upload& up, std::chrono::steady_clock::time_point now);
    void unlock(Upload& up);
    bool lockNow(Upload& up);
    std::optional<UploadRecord> readRecord(const std::string& token);
    void takeIn(Upload& up); // bytes another instance appended
    void takeInOrRefuse(Upload& up);
    bool reread(Upload& up);
    bool completeLocked(Upload& up, const Target& dest);
    void drop(Upload& up); // forgets it: gone (caller holds up.M)
    std::shared_ptr<Upload> loadOne(const std::string& token, bool tidy);
    void load();

    int rootFd_ = -1;
    std::string shown_; // the staging folder's path, for messages
    std::chrono::seconds expiry_{24 * 3600};
    std::uint64_t maxBytes_ = 0;
    std::mutex mu_; // map_, held_, folder_
    std::unordered_map<std::string, std::shared_ptr<Upload>> map_;
    std::uint64_t held_ = 0;
    Descriptor folder_;
};

} // namespace tarnu
