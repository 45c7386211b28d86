/*
 * Gives device block tests their record layouts, the bytes to fill them with and the means to
 * watch a block. A test picks a descriptor, builds a record with the put helpers or
 * every_record(), and loads it into a StructNode with filled(). It can take state_of() before and
 * after an operation and compare the two, while a Receiver plays the commit side and keeps the
 * bytes it is handed. Helpers that build or load records throw std::logic_error when the test data
 * itself is wrong, so such a mistake does not pass for a result of the block.
 */
#pragma once
// Record types the device block tests share, records written by hand through the codec,
// and the state a refused operation must leave as it was.

#include <gtest/gtest.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <numbers>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/devices/cpp/dev/field_node.hpp"
#include "plugins/devices/cpp/dev/struct_node.hpp"
#include "plugins/devices/cpp/schema/value_codec.hpp"
#include "tests/infra/tree_fixture.hpp"

namespace dev_test {

using Bytes = std::vector<std::byte>;
using schema::FieldDescriptor;
using schema::FieldType;
using schema::Style;
using schema::ValueLabel;

// The value -1 needs signed storage, which is why the "mode" field that uses these labels is
// stored as i8.
inline constexpr ValueLabel modes[] = {{0, "off", Style::none}, {1, "on", Style::ok}, {-1, "q only", Style::error}};
// The numbers are bit positions, not masks: every_record() stores 5, binary 101, which sets bits 0
// and 2 and so both labels.
inline constexpr ValueLabel flag_bits[] = {{0, "ready", Style::none}, {2, "fault", Style::warn}};
inline constexpr std::string_view interlocks[] = {"door", "run"};

// One field of every kind, each at its own offset.
inline constexpr FieldDescriptor every_fields[] = {
    {.name = "gain", .caption = "Gain", .unit = "dB", .type = FieldType::f32, .offset = 0, .size = 4},
    {.name = "ratio", .type = FieldType::f64, .offset = 4, .size = 8},
    {.name = "trim", .type = FieldType::i8, .offset = 12, .size = 1},
    {.name = "level", .type = FieldType::u8, .offset = 13, .size = 1},
    {.name = "shift", .type = FieldType::i16, .offset = 14, .size = 2},
    {.name = "supply", .type = FieldType::u16, .offset = 16, .size = 2},
    {.name = "position", .type = FieldType::i32, .offset = 18, .size = 4},
    {.name = "uptime", .type = FieldType::u32, .offset = 22, .size = 4, .readonly = true},
    {.name = "total", .type = FieldType::i64, .offset = 26, .size = 8},
    {.name = "serial", .type = FieldType::u64, .offset = 34, .size = 8},
    {.name = "armed", .type = FieldType::boolean, .offset = 42, .size = 1, .storage = FieldType::u8},
    {.name = "mode",
     .type = FieldType::enumeration,
     .offset = 43,
     .size = 1,
     .values = modes,
     .storage = FieldType::i8},
    {.name = "mac", .type = FieldType::bytes, .offset = 44, .size = 3},
    {.name = "window", .type = FieldType::range, .offset = 47, .size = 8},
    {.name = "band", .type = FieldType::range_f32, .offset = 55, .size = 8},
    {.name = "label", .type = FieldType::text, .offset = 63, .size = 8, .count = 8},
    {.name = "flags", .type = FieldType::bits, .offset = 71, .size = 2, .values = flag_bits, .locks = interlocks},
    {.name = "note", .type = FieldType::text, .offset = 73, .size = 1},
};
// The fields are packed without gaps, each offset being the previous offset plus size, up to 73 +
// 1 = 74. Wide fields are therefore unaligned, such as the f64 at offset 4. Changing a size means
// moving every field after it.
inline constexpr schema::StructDescriptor every_type = {
    .name = "Every", .caption = "Every kind", .role = schema::Role::params, .size = 74, .fields = every_fields};

// Formats, scales, limits, arrays and enum labels.
inline constexpr ValueLabel states[] = {{0, "off", Style::none}, {1, "on", Style::none}, {3, "", Style::none}};
// Some entries are odd on purpose of coverage: "count" has a float format on an integer and "odd"
// an integer format on a double. In "state", 2 has no label and 3 has an empty one. A limit counts
// through its has_min or has_max flag, since 0 is itself a valid limit; "floor" has a lower one
// alone.
inline constexpr FieldDescriptor shown_fields[] = {
    {.name = "g2", .format = ".2f", .type = FieldType::f32, .offset = 0, .size = 4},
    {.name = "count", .format = ".2f", .type = FieldType::u32, .offset = 4, .size = 4},
    {.name = "half", .type = FieldType::u32, .offset = 8, .size = 4, .scale = 0.5, .scale_offset = 1},
    {.name = "arr", .type = FieldType::f32, .offset = 12, .size = 16, .count = 4},
    {.name = "state", .type = FieldType::enumeration, .offset = 28, .size = 1, .values = states},
    {.name = "odd", .format = "d", .type = FieldType::f64, .offset = 29, .size = 8},
    {.name = "tenth", .format = ".1f", .type = FieldType::i16, .offset = 37, .size = 2, .scale = 0.1},
    {.name = "span",
     .format = ".1f",
     .type = FieldType::range_f32,
     .offset = 39,
     .size = 8,
     .scale = 2,
     .scale_offset = 1},
    {.name = "halves", .type = FieldType::range, .offset = 47, .size = 8, .scale = 0.5},
    {.name = "limited",
     .type = FieldType::range,
     .offset = 55,
     .size = 8,
     .has_min = true,
     .has_max = true,
     .min = 0,
     .max = 100},
    {.name = "pct",
     .type = FieldType::f32,
     .offset = 63,
     .size = 4,
     .has_min = true,
     .has_max = true,
     .min = 0,
     .max = 100,
     .step = 0.5},
    {.name = "speed",
     .format = ".1f",
     .type = FieldType::f32,
     .offset = 67,
     .size = 4,
     .scale = 60 / (2 * std::numbers::pi)},
    {.name = "floor", .type = FieldType::i32, .offset = 71, .size = 4, .has_min = true, .min = -10},
};
// The one-byte "state" at offset 28 puts all later fields on odd offsets. The size is the end of
// "floor", 71 + 4.
inline constexpr schema::StructDescriptor shown = {
    .name = "Shown", .caption = "Shown", .role = schema::Role::status, .size = 75, .fields = shown_fields};

// Fields a later protocol revision added: records of 16 and 20 bytes come from older ones.
inline constexpr FieldDescriptor revised_fields[] = {
    {.name = "a", .type = FieldType::u32, .offset = 0, .size = 4},
    {.name = "b", .type = FieldType::u32, .offset = 4, .size = 4},
    {.name = "c", .type = FieldType::u32, .offset = 8, .size = 4},
    {.name = "d", .type = FieldType::u32, .offset = 12, .size = 4},
    {.name = "e", .type = FieldType::u32, .offset = 16, .size = 4, .since_revision = 1},
    {.name = "f", .type = FieldType::u32, .offset = 20, .size = 4, .since_revision = 2},
};
// A 16-byte record ends after "d" and a 20-byte one after "e"; the full 24 bytes also hold "f".
inline constexpr schema::StructDescriptor revised = {.name = "Revised", .size = 24, .fields = revised_fields};

// A variable record: whole 4-byte elements past offset 8.
inline constexpr FieldDescriptor tail_fields[] = {
    {.name = "head", .type = FieldType::u32, .offset = 0, .size = 4},
    {.name = "spare", .type = FieldType::u32, .offset = 4, .size = 4},
    {.name = "samples", .type = FieldType::u32, .offset = 8, .size = 0, .count = 0},
};
// The element count follows from the record's length, as "samples" declares size and count 0: 20
// bytes hold (20 - 8) / 4 = 3 samples. The size of 12 covers the two fixed fields and one sample.
inline constexpr schema::StructDescriptor tail = {.name = "Tail", .size = 12, .fields = tail_fields};

// Throws on an unknown name, so a misspelt field stops the test instead of dereferencing null.
inline const FieldDescriptor& field_of(const schema::StructDescriptor& descriptor, std::string_view name) {
    const FieldDescriptor* field = descriptor.find_field(name);
    if (!field) throw std::logic_error("no such test field");
    return *field;
}

// Writes element `index` of the named field in stored units.
inline void put(Bytes& record, const schema::StructDescriptor& descriptor, std::string_view name, schema::Value value,
                std::uint64_t index = 0) {
    if (!schema::write_element(record, field_of(descriptor, name), value, index, schema::Units::stored))
        throw std::logic_error("the test value does not fit its field");
}
inline void put_range(Bytes& record, const schema::StructDescriptor& descriptor, std::string_view name, double from,
                      double to) {
    // The codec gets a bare pointer with no length, so the record must already reach past both
    // ends of the range.
    if (!schema::write_range(record.data(), field_of(descriptor, name), 0, from, to))
        throw std::logic_error("the test range does not fit its field");
}
// Goes round the codec to place bytes exactly as given. Nothing is checked: offset plus the length
// of raw must stay within the record.
inline void put_bytes(Bytes& record, std::uint64_t offset, std::string_view raw) {
    std::memcpy(record.data() + offset, raw.data(), raw.size());
}

// The explicit length keeps zero bytes, so binary records survive the trip to a string and back
// through bytes_of().
inline std::string text_of(const Bytes& bytes) {
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}
inline Bytes bytes_of(std::string_view text) {
    Bytes out(text.size());
    std::memcpy(out.data(), text.data(), text.size());
    return out;
}

using infra::testing::error_of;
using infra::testing::thrown_by;

// A record of every kind with values whose texts the tests know.
inline Bytes every_record() {
    using schema::Value;
    Bytes r(every_type.size);
    // The same 0.1 goes into an f32 and an f64. The f32 holds about 0.10000000149, so the two
    // fields differ in precision though they were given one number.
    put(r, every_type, "gain", Value::of_real(0.1));
    put(r, every_type, "ratio", Value::of_real(0.1));
    put(r, every_type, "trim", Value::of_signed(-5));
    put(r, every_type, "level", Value::of_unsigned(200));
    put(r, every_type, "shift", Value::of_signed(-300));
    // From here to "serial" the values sit at the limits of their types, where a wrong width or
    // sign would show. "uptime" is written as well, although its descriptor is readonly.
    put(r, every_type, "supply", Value::of_unsigned(65535));
    put(r, every_type, "position", Value::of_signed(-2147483648LL));
    put(r, every_type, "uptime", Value::of_unsigned(4294967295u));
    put(r, every_type, "total", Value::of_signed(std::numeric_limits<std::int64_t>::min()));
    put(r, every_type, "serial", Value::of_unsigned(std::numeric_limits<std::uint64_t>::max()));
    // Written raw so that the byte stays 5, a nonzero value other than 1.
    put_bytes(r, 42, "\x05");  // a boolean byte of 5
    put(r, every_type, "mode", Value::of_signed(1));
    // The length is given because the last byte is zero and would otherwise end the string after
    // two bytes.
    put_bytes(r, 44, std::string_view("\x0a\xff\x00", 3));
    put_range(r, every_type, "window", 1, 5);
    put_range(r, every_type, "band", 0.1f, 0.5f);
    // All eight bytes are stored, with "junk!" behind the zero, so a reader that ignores the
    // terminator shows more than "hi".
    put_bytes(r, 63, std::string_view("hi\0junk!", 8));
    put(r, every_type, "flags", Value::of_unsigned(5));
    // The field is one byte long, so the text fills it and has no terminator.
    put_bytes(r, 73, "z");
    return r;
}

// What the block holds, for checks that a refusal changed nothing.
struct State {
    Bytes data;
    std::uint64_t revision = 0;
    bool filled = false;
    std::uint64_t issued = 0;
    std::uint64_t finished = 0;
    std::uint64_t rejected = 0;
    std::uint64_t streamed = 0;

    // Compares all members, so a field added to State takes part without further work; PrintTo()
    // has to be extended by hand.
    friend bool operator==(const State&, const State&) = default;
};

inline State state_of(const dev::StructNode& node) {
    State s;
    {
        // The block's own fields and its pending edits are copied under one lock, so they belong
        // together. A block without pending edits leaves both ticket counters at 0.
        std::lock_guard lock(node.block()->mutex);
        s.data = node.block()->data;
        s.revision = node.block()->revision;
        s.filled = node.block()->filled;
        if (auto pending = dev::pending_edits(*node.block())) {
            s.issued = pending->issued;
            s.finished = pending->finished;
        }
    }
    // These two counters are read after the lock is released. If another thread is writing to the
    // block, they can belong to a later moment than the data, so take the state while the block is
    // at rest.
    s.rejected = node.raw()->rejected();
    s.streamed = node.stream()->ring()->total_records();
    return s;
}

// GoogleTest finds this by argument-dependent lookup when a comparison of states fails. It prints
// the number of data bytes, not their contents, and leaves out streamed.
inline void PrintTo(const State& s, std::ostream* os) {
    *os << "revision " << s.revision << (s.filled ? " filled" : " unfilled") << " tickets " << s.finished << "/"
        << s.issued << " rejected " << s.rejected << " bytes " << s.data.size();
}

// The records a commit function or an enqueue callback was handed, and what it answers.
struct Receiver {
    std::vector<std::string> records;
    std::string refusal;  // empty: accept

    // The function holds a pointer to this Receiver, which must outlive it and stay where it is. A
    // record is kept before the refusal is looked at, so refused records are listed too. The
    // refusal is read on each call, and a test can change it between two writes.
    dev::CommitFunction function() {
        return [this](std::span<const std::byte> record) -> infra::Result<void> {
            records.emplace_back(reinterpret_cast<const char*>(record.data()), record.size());
            if (!refusal.empty()) return infra::fail(refusal);
            return {};
        };
    }
};

// The four kinds of block, filled with a record unless said otherwise.
inline std::shared_ptr<dev::StructNode> filled(std::shared_ptr<dev::StructNode> node, const Bytes& record) {
    // Returns the node it was given, so a block can be created and filled in one expression.
    if (auto written = node->write_raw(record); !written) throw std::logic_error(written.error());
    return node;
}

// How a block under test stores what is written: at once, through its queue, or on the device.
enum class Kind { committing, queued, device_side };

// The field node a record hangs under the name.
inline std::shared_ptr<dev::FieldNode> field(const dev::StructNode& node, std::string_view name) {
    // The const_cast is there because lookup() is called through a const node. The name must exist
    // in the block; a child that is not a FieldNode gives a null pointer.
    return std::dynamic_pointer_cast<dev::FieldNode>(*const_cast<dev::StructNode&>(node).lookup(name));
}

}  // namespace dev_test
