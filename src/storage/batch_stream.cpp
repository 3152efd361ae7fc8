#include "storage/batch_stream.hpp"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "storage/quantization.hpp"

namespace kvl {

namespace {

// Bytes a record takes in the file (raw; compressed records are rarely larger), and how many of
// them are lent (float32 values of Draft cells, written from the cell's memory).
struct Estimate {
    std::size_t record = 0;
    std::size_t lent = 0;
};
Estimate record_estimate(const Cell& c) {
    const std::size_t n = c.stored_value().size();
    std::size_t value = 20 * quant_group_count(n);
    if (c.value_precision == ValuePrecision::F16) value = 2 * n;
    if (c.value_precision == ValuePrecision::F32) value = 4 * n;
    const bool lent = c.value_precision == ValuePrecision::F32 && c.tier == Tier::Draft;
    return {128 + 20 * quant_group_count(c.stored_key().size()) + value + 4 * c.aux.size(), lent ? value : 0};
}

}  // namespace

std::span<const std::span<const std::byte>> BatchStream::Chunk::file_order() {
    pieces.clear();
    const std::span<const std::byte> all(bytes);
    std::size_t from = 0;
    for (const cell_record::Lent& l : lent) {
        pieces.push_back(all.subspan(from, l.at - from));
        pieces.push_back(l.bytes);
        from = l.at;
    }
    pieces.push_back(all.subspan(from));
    return pieces;
}

std::vector<std::uint64_t> BatchStream::run(std::span<const Cell> cells, const Writer& write) {
    std::vector<std::uint64_t> rel(cells.size());
    if (cells.empty()) return rel;
    struct Trim {
        BatchStream& s;
        ~Trim() { s.trim(); }
    } trim_after{*this};
    // Streaming pays off by the bytes written, lent ones included: their writeback starts early too.
    std::size_t total = 0, buffered = 0;
    for (const Cell& c : cells) {
        const Estimate e = record_estimate(c);
        total += e.record;
        buffered += e.record - e.lent;
    }
    if (total >= STREAM_BYTES && cells.size() >= 2) {
        encode_streamed(cells, rel, write);
    } else {
        chunks_[0].bytes.reserve(buffered);
        encode_whole(cells, rel, write);
    }
    return rel;
}

void BatchStream::encode_whole(std::span<const Cell> cells, std::vector<std::uint64_t>& rel, const Writer& write) {
    Chunk& c = chunks_[0];
    cell_record::KeyMemo memo;
    std::uint64_t at = 0;
    for (std::size_t i = 0; i < cells.size(); ++i) {
        rel[i] = at;
        at += cell_record::encode(cells[i], c.bytes, &memo, &c.lent);
    }
    write(c.file_order(), true);
}

void BatchStream::encode_streamed(std::span<const Cell> cells, std::vector<std::uint64_t>& rel, const Writer& write) {
    // The helper encodes chunks in sequence into the ring; this thread writes them in the same
    // sequence. `encoded` and `written` count chunks; a chunk's slot is free again once written.
    std::mutex m;
    std::condition_variable cv;
    std::size_t encoded = 0, written = 0;
    bool finished = false;  // the helper encoded its last chunk, or failed
    bool stop = false;      // the writer failed: the helper gives up
    std::exception_ptr encode_error;            // guarded by m
    std::vector<bool> last_of_batch(1, false);  // per chunk: whether it ends the batch (guarded by m)

    std::jthread helper;
    try {
        helper = std::jthread([&] {
            try {
                cell_record::KeyMemo memo;
                std::uint64_t at = 0;
                std::size_t i = 0;
                while (i < cells.size()) {
                    {
                        std::unique_lock lock(m);
                        cv.wait(lock, [&] { return stop || encoded - written < chunks_.size(); });
                        if (stop) break;
                    }
                    Chunk& c = chunks_[encoded % chunks_.size()];
                    c.bytes.clear();
                    c.lent.clear();
                    std::uint64_t size = 0;
                    while (i < cells.size() && size < CHUNK_BYTES) {
                        rel[i] = at;
                        const std::uint64_t n = cell_record::encode(cells[i], c.bytes, &memo, &c.lent);
                        at += n;
                        size += n;
                        ++i;
                    }
                    std::lock_guard lock(m);
                    if (last_of_batch.size() <= encoded) last_of_batch.resize(encoded + 1);
                    last_of_batch[encoded] = i == cells.size();
                    ++encoded;
                    cv.notify_all();
                }
            } catch (...) {
                std::lock_guard lock(m);
                encode_error = std::current_exception();
            }
            std::lock_guard lock(m);
            finished = true;
            cv.notify_all();
        });
    } catch (const std::system_error&) {
        // No thread to spare: the batch is encoded whole on this one, as a small batch is.
        encode_whole(cells, rel, write);
        return;
    }

    try {
        for (;;) {
            bool last = false;
            {
                std::unique_lock lock(m);
                cv.wait(lock, [&] { return written < encoded || finished; });
                // Done, or the helper failed: nothing more is written (what is written stays).
                if (encode_error || written == encoded) break;
                last = last_of_batch[written];
            }
            write(chunks_[written % chunks_.size()].file_order(), last);
            std::lock_guard lock(m);
            ++written;
            cv.notify_all();
        }
    } catch (...) {
        {
            std::lock_guard lock(m);
            stop = true;
            cv.notify_all();
        }
        helper.join();
        throw;
    }
    helper.join();
    if (encode_error) std::rethrow_exception(encode_error);
}

void BatchStream::trim() {
    for (Chunk& c : chunks_) {
        c.bytes.clear();
        c.lent.clear();
        c.pieces.clear();
        if (c.bytes.capacity() > 4 * CHUNK_BYTES) std::vector<std::byte>().swap(c.bytes);
    }
}

}  // namespace kvl
