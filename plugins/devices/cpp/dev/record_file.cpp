#include "plugins/devices/cpp/dev/record_file.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

namespace dev {

using traits = std::istream::traits_type;

std::string record_frame(std::string_view payload) {
    std::string frame;
    record_frame_into(frame, payload);
    return frame;
}

void record_frame_into(std::string& frame, std::string_view payload) {
    frame.resize(record_length_bytes + payload.size());
    std::uint64_t length = payload.size();
    for (std::size_t i = 0; i < record_length_bytes; ++i, length >>= 8) frame[i] = static_cast<char>(length & 0xff);
    if (!payload.empty()) std::memcpy(frame.data() + record_length_bytes, payload.data(), payload.size());
}

RecordSource::RecordSource(std::istream& in, RecordFormat format, std::uint64_t max_record_bytes,
                           std::uint64_t chunk_bytes)
    : in_(&in), format_(format), max_record_bytes_(max_record_bytes), chunk_bytes_(chunk_bytes) {}

std::uint64_t RecordSource::read_some(char* buffer, std::uint64_t count) {
    if (!in_->good()) return 0;
    in_->read(buffer, static_cast<std::streamsize>(count));
    return static_cast<std::uint64_t>(in_->gcount());
}

std::size_t RecordSource::buffer_at_least(std::size_t count) {
    if (end_ - begin_ >= count) return end_ - begin_;
    if (!buffer_) buffer_ = std::make_unique_for_overwrite<char[]>(buffer_bytes);
    if (buffer_bytes - begin_ < count) {
        std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    while (end_ - begin_ < count && in_->good()) {
        // Only what the stream holds already: a read that refills it may fail part-way, and a
        // failed read says nothing of the bytes it took. A look ahead refills it, or ends it.
        if (traits::eq_int_type(in_->peek(), traits::eof())) break;
        std::streamsize ready = in_->rdbuf()->in_avail();
        if (ready <= 0) ready = static_cast<std::streamsize>(count - (end_ - begin_));  // a stream without a buffer
        const std::size_t got = read_some(
            buffer_.get() + end_, std::min(static_cast<std::uint64_t>(ready), std::uint64_t{buffer_bytes - end_}));
        end_ += got;
    }
    return end_ - begin_;
}

infra::Result<void> RecordSource::check_magic() {
    if (format_ != RecordFormat::records) return {};
    if (buffer_at_least(record_magic.size()) < record_magic.size() ||
        std::string_view(buffer_.get() + begin_, record_magic.size()) != record_magic)
        return infra::fail("expected ZAQREC1 record file");
    begin_ += record_magic.size();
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
    // Bytes already buffered stand even where a later read failed: the old reader took them
    // one record at a time, before the failure.
    const std::size_t have = buffer_at_least(record_length_bytes);
    if (have == 0 && in_->eof() && !in_->bad()) return false;
    if (have < record_length_bytes) return infra::fail("truncated record length");
    const auto* field = reinterpret_cast<const unsigned char*>(buffer_.get() + begin_);
    std::uint64_t length = 0;
    for (std::size_t i = record_length_bytes; i-- > 0;) length = (length << 8) | field[i];
    // Judged on the field alone: nothing is reserved for a length the reader refuses.
    if (length > max_record_bytes_) return infra::fail("file record exceeds configured byte limit");
    begin_ += record_length_bytes;
    if (length <= buffer_bytes) {
        if (buffer_at_least(length) < length) return infra::fail("truncated record payload");
        record = std::string_view(buffer_.get() + begin_, length);
        begin_ += length;
        return true;
    }
    // Longer than the buffer: what it holds, then the rest straight from the stream.
    long_record_.resize(length);
    const std::size_t buffered = end_ - begin_;
    std::memcpy(long_record_.data(), buffer_.get() + begin_, buffered);
    begin_ = end_ = 0;
    if (read_some(long_record_.data() + buffered, length - buffered) != length - buffered || in_->bad())
        return infra::fail("truncated record payload");
    record = long_record_;
    return true;
}

infra::Result<bool> RecordSource::next_chunk(std::string& record) {
    record.resize(chunk_bytes_);
    const std::uint64_t got = read_some(record.data(), chunk_bytes_);
    if (in_->bad()) return infra::fail("raw file read failed");
    if (got > 0) {
        record.resize(got);
        return true;
    }
    record.clear();
    if (in_->eof()) return false;
    return infra::fail("raw file read failed");
}

}  // namespace dev
