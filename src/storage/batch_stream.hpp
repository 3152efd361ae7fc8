// Encoding a batch of cells into segment records for a writer, for the segment store's
// append_batch.
//
// A batch whose records take a megabyte or more (in the file) is streamed: a helper thread encodes the records
// into chunks of about four megabytes while the calling thread hands each finished chunk to the
// writer, so that encoding, the copy into the page cache and the device's writing of the chunks
// before overlap. A smaller batch is encoded whole on the calling thread and written in one call.
// Either way the bytes are exactly those of encoding every cell alone, in order, and float32
// values of Draft cells are written from the cells' memory (cell_record::Lent), not copied.
//
// Not thread-safe: one batch at a time (the segment store's write lock). The chunk buffers are
// kept between batches, so that a steady stream of packs does not fault in fresh memory for every
// one; a buffer that had to grow far beyond a chunk (one very large record) is given back.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "core/cell.hpp"
#include "storage/cell_record.hpp"

namespace kvl {

class BatchStream {
public:
    // Batches whose records take at least this many bytes are streamed.
    static constexpr std::size_t STREAM_BYTES = std::size_t{1} << 20;
    // A streamed chunk is closed once it holds this many bytes: large enough that a write call and
    // the writeback it starts are worth their cost, small enough that the first write starts
    // early and a chunk stays in the processor's caches between encoding and writing.
    static constexpr std::size_t CHUNK_BYTES = std::size_t{4} << 20;

    // The bytes of one run of whole records, in file order, valid during the call; `last` is
    // true for the batch's last run.
    using Writer = std::function<void(std::span<const std::span<const std::byte>> pieces, bool last)>;

    // Encodes `cells` and calls `write` for each run of whole records, in order. Returns each
    // record's offset from the batch's first byte. The first failure (an encode error, or one
    // thrown by `write`) stops both threads and is rethrown once the helper has finished; runs
    // already handed to `write` stay written.
    std::vector<std::uint64_t> run(std::span<const Cell> cells, const Writer& write);

private:
    struct Chunk {
        std::vector<std::byte> bytes;
        std::vector<cell_record::Lent> lent;
        std::vector<std::span<const std::byte>> pieces;
        // Fills `pieces` with the bytes in file order: buffer runs with the lent blocks between.
        std::span<const std::span<const std::byte>> file_order();
    };
    void encode_whole(std::span<const Cell> cells, std::vector<std::uint64_t>& rel, const Writer& write);
    void encode_streamed(std::span<const Cell> cells, std::vector<std::uint64_t>& rel, const Writer& write);
    void trim();

    // Three: the writer's chunk, the one being encoded, and one ready in between.
    std::array<Chunk, 3> chunks_;
};

}  // namespace kvl
