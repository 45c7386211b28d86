#pragma once
// The record file: an 8-byte magic, then records back to back, each an unsigned 64-bit
// little-endian length and that many payload bytes. The same reader cuts any file into
// fixed-size raw chunks instead.

#include <cstdint>
#include <istream>
#include <memory>
#include <string>
#include <string_view>

#include "infra/tree/result.hpp"

namespace dev {

inline constexpr std::string_view record_magic{"ZAQREC1\n", 8};
inline constexpr std::uint64_t record_length_bytes = 8;
inline constexpr std::uint64_t default_max_record_bytes = 8388608;
inline constexpr std::uint64_t default_chunk_bytes = 65536;

// The length and the payload as the writer appends them: one buffer, one append.
std::string record_frame(std::string_view payload);
// The same into a buffer the caller keeps, so a writer allocates nothing per record.
void record_frame_into(std::string& frame, std::string_view payload);

enum class RecordFormat { records, raw };

// Reads records from a stream of bytes, one at a time; the caller keeps the stream.
class RecordSource {
public:
    RecordSource(std::istream& in, RecordFormat format, std::uint64_t max_record_bytes, std::uint64_t chunk_bytes);

    // The magic of a record file; raw input has none.
    infra::Result<void> check_magic();
    // True with the next record in `record`, false at the clean end of the input.
    infra::Result<bool> next(std::string& record);
    // The same without a copy: `record` points into the reader's own buffer and stays valid
    // until the next call.
    infra::Result<bool> next_in_place(std::string_view& record);

    // How many bytes the reader takes from the stream at most in one go: records up to this
    // size are parsed where they lie, longer ones are read into a buffer of their own.
    static constexpr std::size_t buffer_bytes = 65536;

private:
    infra::Result<bool> next_record(std::string_view& record);
    infra::Result<bool> next_chunk(std::string& record);
    std::uint64_t read_some(char* buffer, std::uint64_t count);
    // At least `count` bytes buffered (count <= buffer_bytes) unless the stream ends first.
    std::size_t buffer_at_least(std::size_t count);

    std::istream* in_;
    RecordFormat format_;
    std::uint64_t max_record_bytes_;
    std::uint64_t chunk_bytes_;
    // Records are cut from here: [begin_, end_) is read from the stream and not yet taken.
    std::unique_ptr<char[]> buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    std::string long_record_;
};

}  // namespace dev
