#include "plugins/devices/cpp/dev/record_file.hpp"

#include <array>
#include <cstring>

namespace dev {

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

infra::Result<void> RecordSource::check_magic() {
    if (format_ != RecordFormat::records) return {};
    std::array<char, record_magic.size()> magic{};
    if (read_some(magic.data(), magic.size()) != magic.size() || in_->bad() ||
        std::string_view(magic.data(), magic.size()) != record_magic)
        return infra::fail("expected ZAQREC1 record file");
    return {};
}

infra::Result<bool> RecordSource::next(std::string& record) {
    return format_ == RecordFormat::records ? next_record(record) : next_chunk(record);
}

infra::Result<bool> RecordSource::next_record(std::string& record) {
    std::array<unsigned char, record_length_bytes> field{};
    const std::uint64_t got = read_some(reinterpret_cast<char*>(field.data()), field.size());
    if (got == 0 && in_->eof() && !in_->bad()) return false;
    if (got != field.size() || in_->bad()) return infra::fail("truncated record length");
    std::uint64_t length = 0;
    for (std::size_t i = field.size(); i-- > 0;) length = (length << 8) | field[i];
    // Judged on the field alone: nothing is reserved for a length the reader refuses.
    if (length > max_record_bytes_) return infra::fail("file record exceeds configured byte limit");
    record.resize(length);
    if (length == 0) return true;
    if (read_some(record.data(), length) != length || in_->bad()) return infra::fail("truncated record payload");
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
