#include "archive_chunk.hpp"

#include <algorithm>
#include <string_view>

namespace tarnu {

void compress(Chunk& chunk) {
    std::size_t need = 0;
    for (const Piece& p : chunk.Pieces)
        need += p.IsFolder ? 0 : deflatedBound(p.Size);
    // Room for a chunk of whole input in the most pieces it can hold, made once; more only
    // for a chunk beyond that.
    const std::size_t usualRoom = deflatedBound(kChunkInput) + kChunkInput / kFileCost * 128;
    if (need > chunk.Output.size())
        chunk.Output = MappedBuffer(std::max(need, usualRoom));
    char* out = chunk.Output.get();
    for (std::size_t i = 0; i < chunk.Pieces.size(); ++i) {
        Piece& p = chunk.Pieces[i];
        if (p.IsFolder)
            continue;
        // Only a chunk's first piece can continue a file, primed with the history before it.
        std::string_view history;
        if (i == 0 && !p.Begins)
            history = std::string_view(chunk.input() - chunk.History, chunk.History);
        try {
            p.Output = deflateBlockInto(std::string_view(chunk.input() + p.From, p.Size), history,
                                        p.Last, kArchiveLevel, out);
        } catch (...) {
            if (!chunk.Failure)
                chunk.Failure = std::current_exception();
            chunk.Pieces.resize(i);
            return;
        }
        out += p.Output.Bytes.size();
    }
}

} // namespace tarnu
