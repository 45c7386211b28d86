#pragma once
// What the console pages and the stream cursors share of taking stream records in
// batches bounded by their data.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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

// Console text without its colour and style sequences (CSI ... m), which an agent pays for
// and cannot see; a sequence cut off at the end goes too.
inline std::string strip_sgr(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
            std::size_t end = i + 2;
            while (end < text.size() &&
                   ((text[end] >= '0' && text[end] <= '9') || text[end] == ';' || text[end] == ':'))
                ++end;
            if (end == text.size() || text[end] == 'm') {
                i = end == text.size() ? end : end + 1;
                continue;
            }
        }
        out.push_back(text[i++]);
    }
    return out;
}

}  // namespace mcp
