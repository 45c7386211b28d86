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

// Where a record source takes its bytes from.
class ByteInput {
public:
    virtual ~ByteInput() = default;
    // Up to `count` bytes (count > 0) into `into`; 0 only once the input has ended.
    virtual std::size_t read_some(char* into, std::size_t count) = 0;
    // Once a read gave 0: the input failed rather than came to its end.
    virtual bool failed() const = 0;
};

// A standard stream as input. Only what its buffer holds is taken at a time: a read that
// refills it may fail part-way, and a failed read says nothing of the bytes it took.
class IstreamInput final : public ByteInput {
public:
    explicit IstreamInput(std::istream& in) : in_(&in) {}
    std::size_t read_some(char* into, std::size_t count) override;
    bool failed() const override { return in_->bad() || !in_->eof(); }

private:
    std::istream* in_;
};

// Reads records from an input, one at a time; the caller keeps a stream it passes.
class RecordSource {
public:
    RecordSource(std::istream& in, RecordFormat format, std::uint64_t max_record_bytes, std::uint64_t chunk_bytes);
    RecordSource(std::unique_ptr<ByteInput> in, RecordFormat format, std::uint64_t max_record_bytes,
                 std::uint64_t chunk_bytes);

    // The magic of a record file; raw input has none.
    infra::Result<void> check_magic();
    // True with the next record in `record`, false at the clean end of the input.
    infra::Result<bool> next(std::string& record);
    // The same without a copy: `record` points into the reader's own buffer and stays valid
    // until the next call.
    infra::Result<bool> next_in_place(std::string_view& record);
    // Reads a piece more of a record file into the buffer's free room, leaving the record
    // last taken in place where it is: a reader that would wait for its consumer reads the
    // file meanwhile instead of when the buffer runs dry. True when it took bytes.
    bool read_ahead();

    // Records up to this size are parsed where they lie, longer ones are read into a buffer
    // of their own; the input is read this much at most in one go where a record needs it.
    static constexpr std::size_t buffer_bytes = 65536;
    // What one look ahead reads at most: little more than a consumer takes out of a full
    // stream of small records in the time, and each read costs a look at the file's links.
    static constexpr std::size_t ahead_bytes = 16384;

private:
    // The buffer is a ring of this many bytes, the records' positions counted from the
    // start of the input; a record across its end is copied out whole.
    static constexpr std::size_t ring_bytes = 4 * buffer_bytes;

    infra::Result<bool> next_record(std::string_view& record);
    infra::Result<bool> next_chunk(std::string& record);
    // One read of at most `most` bytes into the free room after end_: false when there is
    // none or the input has ended.
    bool fill(std::size_t most);
    // At least `count` bytes buffered (count <= buffer_bytes + record_length_bytes) unless
    // the input ends first.
    std::size_t buffer_at_least(std::size_t count);
    // Reads until `count` bytes came or the input ended: the count read.
    std::size_t read_full(char* into, std::size_t count);
    // Copies buffered bytes out from the position, across the ring's end if need be.
    void copy_out(std::uint64_t from, char* into, std::size_t count) const;

    std::unique_ptr<ByteInput> in_;
    RecordFormat format_;
    std::uint64_t max_record_bytes_;
    std::uint64_t chunk_bytes_;
    // [begin_, end_) is read from the input and not yet taken; [held_, begin_) is the
    // record last taken in place, which no read may overwrite.
    std::unique_ptr<char[]> buffer_;
    std::uint64_t held_ = 0;
    std::uint64_t begin_ = 0;
    std::uint64_t end_ = 0;
    bool ended_ = false;
    std::string long_record_;
};

}  // namespace dev
