// Fuzz target for the frame codec. Any frame assembles and deframes back equal, also when
// fed in chunks with garbage between; arbitrary bytes never give a frame or a position
// outside the buffer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "submodules/libjqq/cpp/jqqproto/frame.hpp"
#include "tests/fuzz/fuzz_input.hpp"

namespace {

using fuzz::require;

struct Input {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
    std::uint8_t byte() { return at < size ? data[at++] : 0; }
    std::uint16_t word() { return static_cast<std::uint16_t>(byte() | (byte() << 8)); }
};

// The view lies inside the buffer and the positions are in range.
void check_bounds(jqqproto::Bytes buffer, const jqqproto::Deframed& d) {
    require(d.keep_from >= 1 && d.keep_from <= (buffer.size() > 3 ? buffer.size() : 3) - 2);
    if (!d.frame) {
        require(d.end == 0);
        return;
    }
    require(d.keep_from == 1 && d.end >= jqqproto::frame_overhead && d.end <= buffer.size());
    const std::uint8_t* first = d.frame->payload.data();
    require(first >= buffer.data() && first + d.frame->payload.size() <= buffer.data() + buffer.size());
}

// Feeds the stream in pieces the way the pump does and collects what it deframes.
std::vector<std::string> consume(const std::string& stream, Input& cuts) {
    std::vector<std::string> found;
    std::string accumulator;
    std::size_t at = 0;
    while (at < stream.size()) {
        std::size_t piece = 1 + cuts.byte() % 97;
        accumulator.append(stream, at, piece);
        at += piece;
        for (;;) {
            auto d = jqqproto::next_frame(jqqproto::bytes_of(accumulator), false);
            check_bounds(jqqproto::bytes_of(accumulator), d);
            if (!d.frame) {
                accumulator.erase(0, d.keep_from - 1);
                break;
            }
            found.push_back(jqqproto::pack_in(d.frame->cmd, d.frame->error, d.frame->payload));
            accumulator.erase(0, d.end);
        }
    }
    return found;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    jqqproto::Bytes raw{data, size};
    for (bool expire : {false, true}) check_bounds(raw, jqqproto::next_frame(raw, expire));

    // Frames built from the input, with garbage free of 'B' between them so that no
    // false magic can begin inside it.
    Input in{data, size};
    std::string stream;
    std::vector<std::string> sent;
    while (in.at < in.size && sent.size() < 8) {
        std::uint16_t cmd = in.word();
        std::uint16_t status = static_cast<std::uint16_t>(in.word() & 0x7FFF);
        std::uint8_t error = in.byte();
        std::size_t length = in.byte();
        std::string payload;
        for (std::size_t i = 0; i < length && in.at < in.size; ++i) payload += static_cast<char>(in.byte());
        std::string frame = jqqproto::assemble_frame(cmd, status, jqqproto::bytes_of(payload), error);
        auto alone = jqqproto::next_frame(jqqproto::bytes_of(frame), false);
        require(alone.frame && alone.end == frame.size() && alone.frame->cmd == cmd && alone.frame->status == status &&
                alone.frame->error == error && jqqproto::text_of(alone.frame->payload) == payload);
        std::size_t garbage = in.byte() % 8;
        for (std::size_t i = 0; i < garbage; ++i) stream += static_cast<char>('a' + i);
        stream += frame;
        sent.push_back(jqqproto::pack_in(cmd, error, jqqproto::bytes_of(payload)));
    }
    Input cuts{data, size};
    std::vector<std::string> received = consume(stream, cuts);
    // A payload may itself hold a frame; whatever else is found, every frame sent comes
    // back in order.
    std::size_t next = 0;
    for (const auto& record : received)
        if (next < sent.size() && record == sent[next]) ++next;
    require(next == sent.size());
    return 0;
}
