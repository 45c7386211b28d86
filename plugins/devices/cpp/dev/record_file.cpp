/*
 * Frames payloads for writing, and cuts an input back into records or fixed-size chunks. A record
 * reader runs check_magic once, then next or next_in_place until it gives false. Record mode goes
 * through a ring that fill tops up: held_ <= begin_ <= end_ are counters that grow, and their
 * remainder by ring_bytes is the place in the buffer. Raw chunks and the rest of long records
 * bypass the ring through read_full. Once the input gives 0 bytes, ended_ stops further reads.
 */
#include "plugins/devices/cpp/dev/record_file.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>

namespace dev {

using traits = std::istream::traits_type;

std::string record_frame(std::string_view payload) {
    std::string frame;
    record_frame_into(frame, payload);
    return frame;
}

// A payload of 300 bytes (0x12c) gets the prefix 2c 01 and six zero bytes. The payload must not
// point into frame, since the resize may move or cut its bytes.
void record_frame_into(std::string& frame, std::string_view payload) {
    frame.resize(record_length_bytes + payload.size());
    std::uint64_t length = payload.size();
    for (std::size_t i = 0; i < record_length_bytes; ++i, length >>= 8) frame[i] = static_cast<char>(length & 0xff);
    if (!payload.empty()) std::memcpy(frame.data() + record_length_bytes, payload.data(), payload.size());
}

std::size_t IstreamInput::read_some(char* into, std::size_t count) {
    if (!in_->good() || traits::eq_int_type(in_->peek(), traits::eof())) return 0;
    // The look ahead refilled the buffer: what it holds is there whatever comes later.
    const std::streamsize ready = in_->rdbuf()->in_avail();
    // A stream without a buffer is sure of the one byte it looked at.
    const std::size_t n = ready > 0 ? std::min(static_cast<std::size_t>(ready), count) : 1;
    in_->read(into, static_cast<std::streamsize>(n));
    return static_cast<std::size_t>(in_->gcount());
}

RecordSource::RecordSource(std::istream& in, RecordFormat format, std::uint64_t max_record_bytes,
                           std::uint64_t chunk_bytes)
    : RecordSource(std::make_unique<IstreamInput>(in), format, max_record_bytes, chunk_bytes) {}

RecordSource::RecordSource(std::unique_ptr<ByteInput> in, RecordFormat format, std::uint64_t max_record_bytes,
                           std::uint64_t chunk_bytes)
    : in_(std::move(in)), format_(format), max_record_bytes_(max_record_bytes), chunk_bytes_(chunk_bytes) {}

bool RecordSource::fill(std::size_t most) {
    if (ended_) return false;
    if (!buffer_) buffer_ = std::make_unique_for_overwrite<char[]>(ring_bytes);
    const std::size_t room = ring_bytes - static_cast<std::size_t>(end_ - held_);
    const std::size_t at = static_cast<std::size_t>(end_ % ring_bytes);
    // One read stays in one piece of the ring and off the held record. With end_ at 262000, 144
    // bytes are left before the ring's end, so at most 144 are read and the next call goes on at
    // place 0.
    const std::size_t n = std::min({room, ring_bytes - at, most});
    // A full ring is not the end of the input, so ended_ stays false and later calls can read
    // again.
    if (n == 0) return false;
    const std::size_t got = in_->read_some(buffer_.get() + at, n);
    if (got == 0) {
        ended_ = true;
        return false;
    }
    end_ += got;
    return true;
}

std::size_t RecordSource::buffer_at_least(std::size_t count) {
    while (end_ - begin_ < count && fill(buffer_bytes)) {}
    return static_cast<std::size_t>(end_ - begin_);
}

bool RecordSource::read_ahead() { return format_ == RecordFormat::records && fill(ahead_bytes); }

std::size_t RecordSource::read_full(char* into, std::size_t count) {
    std::size_t done = 0;
    while (done < count && !ended_) {
        const std::size_t got = in_->read_some(into + done, count - done);
        if (got == 0) ended_ = true;
        done += got;
    }
    return done;
}

// The range must already be buffered. Eight bytes at place 262140 come as four from the end of the
// ring and four from its start.
void RecordSource::copy_out(std::uint64_t from, char* into, std::size_t count) const {
    const std::size_t at = static_cast<std::size_t>(from % ring_bytes);
    const std::size_t first = std::min(count, ring_bytes - at);
    std::memcpy(into, buffer_.get() + at, first);
    if (first < count) std::memcpy(into + first, buffer_.get(), count - first);
}

// Without this call the magic itself would be taken as the first record's length.
infra::Result<void> RecordSource::check_magic() {
    if (format_ != RecordFormat::records) return {};
    char magic[record_magic.size()];
    if (buffer_at_least(record_magic.size()) < record_magic.size()) return infra::fail("expected ZAQREC1 record file");
    copy_out(begin_, magic, sizeof magic);
    if (std::string_view(magic, sizeof magic) != record_magic) return infra::fail("expected ZAQREC1 record file");
    begin_ += record_magic.size();
    held_ = begin_;
    return {};
}

infra::Result<bool> RecordSource::next(std::string& record) {
    if (format_ != RecordFormat::records) return next_chunk(record);
    std::string_view view;
    const bool more = INFRA_TRY(next_record(view));
    record.assign(view);
    return more;
}

infra::Result<bool> RecordSource::next_in_place(std::string_view& record) {
    if (format_ == RecordFormat::records) return next_record(record);
    const bool more = INFRA_TRY(next_chunk(long_record_));
    record = long_record_;
    return more;
}

infra::Result<bool> RecordSource::next_record(std::string_view& record) {
    held_ = begin_;  // the record last taken is the caller's no more
    // Bytes already buffered stand even where a later read failed: the old reader took them
    // one record at a time, before the failure.
    const std::size_t have = end_ - begin_ >= record_length_bytes ? record_length_bytes
                                                                  : buffer_at_least(record_length_bytes);
    // Fewer than eight bytes means the input has ended, so failed() can be asked. Nothing left
    // after a whole record is the clean end; one to seven bytes, or a failed input, is an error.
    if (have == 0 && !in_->failed()) return false;
    if (have < record_length_bytes) return infra::fail("truncated record length");
    std::uint64_t length = 0;
    if (const std::size_t at = static_cast<std::size_t>(begin_ % ring_bytes); at + record_length_bytes <= ring_bytes)
        std::memcpy(&length, buffer_.get() + at, record_length_bytes);  // the rule: one load
    else
        copy_out(begin_, reinterpret_cast<char*>(&length), record_length_bytes);
    if constexpr (std::endian::native == std::endian::big) length = std::byteswap(length);
    // Judged on the field alone: nothing is reserved for a length the reader refuses.
    if (length > max_record_bytes_) return infra::fail("file record exceeds configured byte limit");
    begin_ += record_length_bytes;
    if (length <= buffer_bytes) {
        if (end_ - begin_ < length && buffer_at_least(length) < length) return infra::fail("truncated record payload");
        const std::size_t at = static_cast<std::size_t>(begin_ % ring_bytes);
        // A length of 0 also comes this way and gives an empty record with true, unlike the end of
        // input. For 100 bytes at place 262100 the sum is 262200, past the ring's 262144, so 44
        // and 56 bytes are joined in long_record_.
        if (at + length <= ring_bytes) {
            record = std::string_view(buffer_.get() + at, length);
            // Set before begin_ moves on, so read_ahead cannot write over the bytes the caller
            // still views.
            held_ = begin_;
        } else {
            // Across the ring's end: copied out, the ring's bytes are free at once.
            long_record_.resize(length);
            copy_out(begin_, long_record_.data(), length);
            record = long_record_;
            held_ = begin_ + length;
        }
        begin_ += length;
        // The next record's length, asked for while this record is handed on.
        if (end_ - begin_ >= record_length_bytes) __builtin_prefetch(buffer_.get() + begin_ % ring_bytes);
        return true;
    }
    // Longer than records parsed in place: what the buffer holds, then the rest straight from
    // the input.
    long_record_.resize(length);
    const std::size_t buffered = static_cast<std::size_t>(std::min<std::uint64_t>(end_ - begin_, length));
    if (buffered > 0) copy_out(begin_, long_record_.data(), buffered);
    begin_ += buffered;
    held_ = begin_;
    // If the record was not wholly buffered, the ring is now empty and the input stands at the
    // record's next byte, so direct reading keeps the order: with 70000 of 200000 bytes buffered,
    // 130000 are read here. If it was, the count is 0.
    if (read_full(long_record_.data() + buffered, length - buffered) != length - buffered)
        return infra::fail("truncated record payload");
    record = long_record_;
    return true;
}

infra::Result<bool> RecordSource::next_chunk(std::string& record) {
    record.resize(chunk_bytes_);
    const std::size_t got = read_full(record.data(), chunk_bytes_);
    // A short chunk before a failed read is refused whole. At a clean end, 150000 bytes in chunks
    // of 65536 give 65536, 65536 and 18928, then false.
    if (got < chunk_bytes_ && in_->failed()) return infra::fail("raw file read failed");
    if (got > 0) {
        record.resize(got);
        return true;
    }
    record.clear();
    return false;
}

}  // namespace dev
