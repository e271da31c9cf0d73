// The archive of one request as it is sent: chunks of the walk read and compressed on the
// blocking pool, several at once, added to the archive in order by the request's coroutine and
// written to the response in 4096-byte blocks.
#pragma once

#include "archive_chunk.hpp"
#include "archive_walk.hpp"
#include "exchange.hpp"
#include "lib/zip_writer.hpp"
#include "pool_work.hpp"

#include <atomic>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarnu {

/// The archive of one request: the ZIP writer, the output buffer it fills, and the chunks on
/// their way. Reading is in order: a chunk is started on the blocking pool once the one before
/// it has been read, and is then compressed there while the next is read on another thread.
/// The request's coroutine adds the chunks to the archive in the order they were started and
/// writes the output to the response, so a slow client holds the producer back.
class ArchiveStream {
public:
    explicit ArchiveStream(Exchange& ex);

    /// Packs everything below `top`, whose own entries are `entries`, finishes the archive
    /// (central directory and end record) and hands over every byte. Throws the first failure,
    /// after handing over what the entries before it produced.
    Task<void> pack(ArchiveFolder top, std::vector<ArchiveEntry> entries);

private:
    Task<void> pump();
    void startChunks();
    void runChunk(Chunk& chunk);
    void add(Chunk& chunk);
    Task<void> handOver(bool all);

    Exchange& ex_;
    PoolWork work_;
    std::string buffered_; // archive bytes not yet handed to the response
    ZipWriter writer_;
    std::optional<ArchiveWalk> walk_;
    std::vector<std::unique_ptr<Chunk>> chunks_; // every chunk made, reused
    std::deque<Chunk*> order_;                   // the chunks on their way, in order
    std::vector<Chunk*> spare_;                  // the chunks free for reuse
    // Set on the request's loop (by notes of the pieces of work, which read cancelled_ alone).
    bool reading_ = false;    // a chunk is being read
    bool ended_ = false;      // the walk is over (or failed): no chunk is started any more
    std::size_t running_ = 0; // chunks whose work has not ended
    std::atomic<bool> cancelled_ = false;
};

} // namespace tarnu
