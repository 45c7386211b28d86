#pragma once
// What the console pages and the stream cursors share of taking stream records in
// batches bounded by their data.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "infra/tree/stream_types.hpp"

namespace mcp {

// Records above this travel without their bytes; a batch carries at most this much.
inline constexpr std::size_t record_data_most = 65536;

// "record", "cleared", "gone" or "finished".
inline const char* record_word(std::int32_t status) {
    switch (status) {
    case infra::StreamRead::cleared: return "cleared";
    case infra::StreamRead::gone: return "gone";
    case infra::StreamRead::finished: return "finished";
    default: return "record";
    }
}

// The record the last batch kept back, else the reader's next one without waiting.
inline infra::StreamRead next_record(std::optional<infra::StreamRead>& held, infra::StreamReader& reader) {
    if (!held) return reader.read();
    infra::StreamRead next = std::move(*held);
    held.reset();
    return next;
}

// A record that would carry the batch's data past its bound waits for the next batch;
// one that is too large to carry at all never does.
inline bool waits_for_next_batch(std::size_t size, std::size_t carried) {
    return size <= record_data_most && carried + size > record_data_most;
}

// The end of the stream ends the batch too.
inline bool ends_batch(std::int32_t status) {
    return status == infra::StreamRead::gone || status == infra::StreamRead::finished;
}

}  // namespace mcp
