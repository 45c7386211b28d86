// Fuzz target for record files. Records taken from the input, written and read back,
// are the same records; the input's own bytes, read as a record file or as raw chunks,
// never crash the reader and fail only with its own messages; and a length at the
// reader's limit passes where one byte more is refused.
#include <cstddef>
#include <cstdint>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "plugins/devices/cpp/dev/record_file.hpp"
#include "tests/fuzz/fuzz_input.hpp"

namespace {

using dev::RecordFormat;
using dev::RecordSource;
using fuzz::require;

const std::set<std::string> messages = {
    "expected ZAQREC1 record file", "truncated record length", "file record exceeds configured byte limit",
    "truncated record payload",     "raw file read failed",
};

struct Replay {
    std::vector<std::string> records;
    bool clean = false;
};

Replay replay(std::string_view bytes, RecordFormat format, std::uint64_t max, std::uint64_t chunk) {
    std::istringstream in{std::string(bytes)};
    RecordSource source(in, format, max, chunk);
    Replay out;
    if (auto magic = source.check_magic(); !magic) {
        require(messages.contains(magic.error()));
        return out;
    }
    std::string record;
    for (;;) {
        auto next = source.next(record);
        if (!next) {
            require(messages.contains(next.error()));
            return out;
        }
        if (!*next) {
            out.clean = true;
            return out;
        }
        require(record.size() <= max);
        out.records.push_back(record);
    }
}

std::string file_of(const std::vector<std::string>& records) {
    std::string out(dev::record_magic);
    for (const auto& r : records) out += dev::record_frame(r);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes = fuzz::input(data, size);

    // Round trip: the parts between NULs are the records.
    const std::vector<std::string> records = fuzz::split_at_nul(bytes);
    std::uint64_t largest = 0;
    for (const auto& r : records) largest = std::max<std::uint64_t>(largest, r.size());
    const std::string file = file_of(records);
    Replay back = replay(file, RecordFormat::records, largest, 1);
    require(back.clean && back.records == records);
    if (largest > 0) {
        // The largest record one byte over the limit stops the replay just before it.
        Replay short_of = replay(file, RecordFormat::records, largest - 1, 1);
        require(!short_of.clean);
        std::size_t first_big = 0;
        while (records[first_big].size() != largest) ++first_big;
        require(short_of.records == std::vector<std::string>(records.begin(), records.begin() + first_big));
    }
    // Every cut of a whole file gives its complete records first, then fails.
    const std::size_t cut = bytes.empty() ? 0 : static_cast<unsigned char>(bytes[0]) % (file.size() + 1);
    Replay partial = replay(std::string_view(file).substr(0, cut), RecordFormat::records, largest, 1);
    require(partial.records.size() <= records.size());
    for (std::size_t i = 0; i < partial.records.size(); ++i) require(partial.records[i] == records[i]);
    std::size_t boundary = dev::record_magic.size();
    std::size_t whole = 0;
    while (whole < records.size() && boundary + dev::record_length_bytes + records[whole].size() <= cut)
        boundary += dev::record_length_bytes + records[whole++].size();
    require(partial.records.size() == whole);
    require(partial.clean == (cut == boundary));

    // Any bytes, with or without the magic in front.
    const std::uint64_t limit = bytes.empty() ? 0 : static_cast<unsigned char>(bytes.back());
    replay(bytes, RecordFormat::records, limit, 1);
    replay(std::string(dev::record_magic) + std::string(bytes), RecordFormat::records, limit, 1);
    // Raw chunks join back to the input.
    const std::uint64_t chunk = limit + 1;
    Replay raw = replay(bytes, RecordFormat::raw, chunk, chunk);
    require(raw.clean);
    std::string joined;
    for (const auto& r : raw.records) {
        require(!r.empty() && r.size() <= chunk);
        joined += r;
    }
    require(joined == bytes);
    return 0;
}
