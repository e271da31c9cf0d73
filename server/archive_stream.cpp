#include "archive_stream.hpp"

#include <exception>
#include <string_view>
#include <utility>

namespace tarnu {

namespace {

/// The output buffer: the response gets the archive in blocks of this size.
constexpr std::size_t kOutputBlock = 4096;
/// The central directory is handed over in pieces of this size.
constexpr std::size_t kCentralPiece = 64 * 1024;
/// Chunks on their way at once (being read, compressed, or waiting for their turn to be added),
/// each with about 1 MiB of buffers: enough to keep every thread of the pool compressing while
/// the response is written.
constexpr std::size_t kChunksInFlight = 4;

} // namespace

ArchiveStream::ArchiveStream(Exchange& ex)
    : ex_(ex), work_(ex),
      writer_([this](std::string_view bytes) { buffered_.append(bytes); }, kArchiveLevel) {}

Task<void> ArchiveStream::pack(ArchiveFolder top, std::vector<ArchiveEntry> entries) {
    walk_.emplace(ex_.config(), std::move(top), std::move(entries));
    std::exception_ptr failure;
    try {
        co_await pump();
    } catch (...) {
        failure = std::current_exception();
    }
    // Chunks still on the pool use this object: stop them early and wait for them.
    cancelled_ = true;
    while (running_ > 0)
        co_await work_.wait();
    if (failure)
        std::rethrow_exception(failure);
    // The central directory goes out in pieces, so that it is not held twice.
    while (!writer_.finishStep(kCentralPiece))
        co_await handOver(false);
    co_await handOver(true);
}

// Keeps chunks on their way and adds each to the archive once it and those before it are
// done, until the walk is over.
Task<void> ArchiveStream::pump() {
    for (;;) {
        startChunks();
        if (order_.empty())
            co_return;
        Chunk* chunk = order_.front();
        while (!chunk->Done) {
            co_await work_.wait();
            startChunks();
        }
        order_.pop_front();
        add(*chunk);
        std::exception_ptr failure = chunk->Failure;
        spare_.push_back(chunk);
        co_await handOver(false);
        if (failure)
            std::rethrow_exception(failure);
    }
}

// Starts the next chunk when none is being read, the walk goes on and there is room.
void ArchiveStream::startChunks() {
    if (reading_ || ended_ || order_.size() >= kChunksInFlight)
        return;
    Chunk* chunk;
    if (spare_.empty()) {
        chunk = chunks_.emplace_back(std::make_unique<Chunk>()).get();
    } else {
        chunk = spare_.back();
        spare_.pop_back();
    }
    chunk->clear();
    order_.push_back(chunk);
    reading_ = true;
    ++running_;
    work_.start([this, chunk] { runChunk(*chunk); });
}

// Runs on the blocking pool: reads the chunk, lets the next be started, compresses it.
// Its last note is its last use of this object.
void ArchiveStream::runChunk(Chunk& chunk) {
    if (cancelled_) {
        chunk.End = true;
    } else {
        try {
            walk_->fill(chunk);
        } catch (...) {
            chunk.Failure = std::current_exception();
        }
    }
    bool over = chunk.End || chunk.Failure;
    work_.note([this, over] {
        reading_ = false;
        ended_ = ended_ || over;
    });
    if (!cancelled_)
        compress(chunk);
    work_.note([this, &chunk] {
        chunk.Done = true;
        --running_;
    });
}

// Adds the compressed pieces of a chunk to the archive, in order.
void ArchiveStream::add(Chunk& chunk) {
    for (const Piece& p : chunk.Pieces) {
        if (p.IsFolder) {
            writer_.addFolder(p.Name, p.Info);
            continue;
        }
        if (p.Begins)
            writer_.beginEntry(p.Name, p.Info);
        writer_.writeDeflated(p.Output);
    }
}

// Writes every full block of the output buffer to the response, and with `all` the rest.
// Each write returns once the socket has taken the bytes, so a slow client holds the
// producer back.
Task<void> ArchiveStream::handOver(bool all) {
    std::size_t at = 0;
    while (buffered_.size() - at >= kOutputBlock) {
        co_await ex_.write(std::string_view(buffered_).substr(at, kOutputBlock));
        at += kOutputBlock;
    }
    if (all && at < buffered_.size()) {
        co_await ex_.write(std::string_view(buffered_).substr(at));
        at = buffered_.size();
    }
    buffered_.erase(0, at);
}

} // namespace tarnu
