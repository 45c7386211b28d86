/*
 * Renders the fields of a device block as text and describes them to callers. Each node shares
 * ownership of its block and takes the block's mutex to look at the record, so a value and the
 * revision beside it belong together. Reads and snapshots first ask whether the stored bytes can
 * give this field, then go through value_text, which picks a rendering by field type and sends
 * numbers down to append_scalar. Writes take another path, handing the text to the edit code as a
 * one-field edit.
 */
#include "plugins/devices/cpp/dev/field_node.hpp"

#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "plugins/devices/cpp/dev/edit.hpp"
#include "plugins/devices/cpp/dev/liveness.hpp"
#include "plugins/devices/cpp/schema/text.hpp"
#include "plugins/devices/cpp/schema/value_codec.hpp"

namespace dev {

namespace {

using schema::FieldType;
using schema::Value;
using schema::ValueKind;

constexpr const char* not_read = "the block has not been read from the device yet";
constexpr const char* not_filled = "the block has not been filled yet";
constexpr const char* not_reported = "not reported by this device: its firmware is of an older protocol revision";

// Indexed by the numeric value of FieldType, so the order here must follow the enum's; a word out
// of place would label fields with the wrong kind.
constexpr std::array<std::string_view, 17> kind_words = {"f32",   "f64",   "i8",       "u8",   "i16",  "u16",
                                                         "i32",   "u32",   "i64",      "u64",  "bool", "enum",
                                                         "bytes", "range", "rangef32", "text", "bits"};

// The field's own bytes that the record holds.
std::span<const std::byte> own_bytes(std::span<const std::byte> bytes, const schema::FieldDescriptor& field) {
    // The offset is checked first so the subtraction below cannot wrap. A field that runs past the
    // record is clipped: offset 6 and size 8 in a 10-byte record give 4 bytes.
    if (field.offset >= bytes.size()) return {};
    return bytes.subspan(field.offset, std::min<std::uint64_t>(field.size, bytes.size() - field.offset));
}

double widened(const Value& value) {
    switch (value.kind) {
    case ValueKind::signed_int: return static_cast<double>(value.as_signed());
    case ValueKind::unsigned_int: return static_cast<double>(value.as_unsigned());
    case ValueKind::real: break;
    }
    return value.as_real();
}

double engineering(const schema::FieldDescriptor& field, double stored) {
    return field.scale != 0 ? stored * field.scale + field.scale_offset : stored;
}

// The upper bound is exclusive because 2^63 is an exact double but one more than the largest
// int64. NaN fails both comparisons, so callers may cast whatever passes.
bool fits_int64(double value) { return value >= -0x1p63 && value < 0x1p63; }

// The value as an enum compares it: a whole signed 64-bit number, when it is one.
std::optional<std::int64_t> enum_number(const Value& value) {
    switch (value.kind) {
    case ValueKind::signed_int: return value.as_signed();
    case ValueKind::unsigned_int:
        // A larger number would turn negative in the cast and could pick up the label of a
        // negative entry.
        if (value.as_unsigned() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return static_cast<std::int64_t>(value.as_unsigned());
    case ValueKind::real: break;
    }
    double x = value.as_real();
    if (!fits_int64(x)) return std::nullopt;  // NaN included
    return static_cast<std::int64_t>(x);
}

// The first entry with the number decides. If its label is empty the search ends there and the
// number itself is written, as it is when no entry matches; a value with no int64 form goes out as
// the codec writes it.
void append_enum(std::string& out, const schema::FieldDescriptor& field, const Value& value) {
    auto number = enum_number(value);
    if (!number) {
        schema::append_value_text(out, value);
        return;
    }
    for (const auto& entry : field.values) {
        if (entry.value != *number) continue;
        if (entry.label.empty()) break;
        out += entry.label;
        return;
    }
    fmt::format_int text(*number);
    out.append(text.data(), text.size());
}

// Assembles the bytes lowest first, whatever the host's byte order or the alignment of the
// address: 01 02 00 00 gives 513.
std::uint32_t load_u32(const std::byte* at) {
    std::uint32_t bits = 0;
    for (int i = 0; i < 4; ++i) bits |= static_cast<std::uint32_t>(at[i]) << (8 * i);
    return bits;
}

void append_range(std::string& out, std::span<const std::byte> bytes, const schema::FieldDescriptor& field,
                  std::uint64_t index) {
    // Dividing the remaining bytes, rather than multiplying the index, keeps a huge index from
    // overflowing into range. A 20-byte record with the field at offset 4 has 16 / 8 = 2 pairs, so
    // index 2 appends nothing.
    if (field.offset > bytes.size() || index >= (bytes.size() - field.offset) / 8) return;
    std::uint64_t at = field.offset + 8 * index;
    std::uint32_t from = load_u32(bytes.data() + at);
    std::uint32_t to = load_u32(bytes.data() + at + 4);
    bool whole = field.type == FieldType::range;
    auto bound = [&](std::uint32_t bits) {
        return engineering(field, whole ? static_cast<double>(bits) : static_cast<double>(std::bit_cast<float>(bits)));
    };
    // Whole bounds are printed as integers only while unscaled; a scaled bound can have a
    // fraction, which the integer form would cut off.
    PlainForm plain = whole && field.scale == 0 ? PlainForm::integer : PlainForm::real;
    append_scalar(out, bound(from), field.format, plain);
    out += "..";
    append_scalar(out, bound(to), field.format, plain);
}

void append_element(std::string& out, std::span<const std::byte> bytes, const schema::FieldDescriptor& field,
                    std::uint64_t index) {
    // A range element is a pair of 32-bit bounds, so it is taken apart here and does not go
    // through read_element.
    if (field.type == FieldType::range || field.type == FieldType::range_f32) {
        append_range(out, bytes, field, index);
        return;
    }
    auto value = schema::read_element(bytes, counted(field, bytes.size()), index);
    if (!value) return;
    switch (field.type) {
    case FieldType::boolean: out += widened(*value) != 0 ? '1' : '0'; return;
    case FieldType::enumeration: append_enum(out, field, *value); return;
    case FieldType::f32:
    case FieldType::f64:
        // Scaling is done in double and printed as one. An unscaled f32 uses the single form
        // instead, so a stored 0.1 reads "0.1" and not the longer digits of its widened double.
        if (field.scale != 0) {
            append_scalar(out, engineering(field, value->as_real()), field.format, PlainForm::real);
        } else {
            append_scalar(out, value->as_real(), field.format,
                          field.type == FieldType::f32 ? PlainForm::single : PlainForm::real);
        }
        return;
    default: break;
    }
    if (field.scale != 0) {
        append_scalar(out, engineering(field, widened(*value)), field.format, PlainForm::real);
    } else {
        // Unscaled integers are handed on without becoming a double, which would round magnitudes
        // beyond 2^53. The field's format is not applied on this path.
        schema::append_value_text(out, *value);
    }
}

// Labels are written as they are unless a reader could not tell where they end.
void append_label(std::string& out, std::string_view label) {
    // An empty label is quoted as well, so that it still shows after the equals sign. Not ready
    // becomes "Not ready", and a quote or backslash inside a label gets a backslash before it.
    bool plain = !label.empty();
    for (char c : label)
        if (c == ' ' || c == '"' || c == '\\' || (c >= '\t' && c <= '\r')) plain = false;
    if (plain) {
        out += label;
        return;
    }
    out += '"';
    for (char c : label) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
}

std::string values_text(const schema::FieldDescriptor& field) {
    std::string text;
    for (const auto& entry : field.values) {
        if (!text.empty()) text += ' ';
        fmt::format_to(std::back_inserter(text), "{}=", entry.value);
        append_label(text, entry.label);
    }
    return text;
}

// Entries without a style are left out, so the text can be empty even when the field has values;
// meta() then adds no styles entry.
std::string styles_text(const schema::FieldDescriptor& field) {
    std::string text;
    bool any = false;
    for (const auto& entry : field.values) {
        if (entry.style == schema::Style::none) continue;
        if (any) text += ' ';
        any = true;
        fmt::format_to(std::back_inserter(text), "{}={}", entry.value, schema::style_word(entry.style));
    }
    return text;
}

}  // namespace

// Only the address of the descriptor is kept, so the descriptor must outlive the node, whereas the
// block is kept alive by the shared pointer.
FieldNode::FieldNode(std::shared_ptr<Block> block, const schema::FieldDescriptor& descriptor, bool tail)
    : block_(std::move(block)), descriptor_(&descriptor), tail_(tail) {}

std::optional<std::uint64_t> FieldNode::revision() const {
    std::lock_guard lock(block_->mutex);
    return block_->revision;
}

// The order picks the most basic reason first: a block never filled, then stored data too short
// for the field, then a device that reported less than the record holds. Only the first reason
// uses the caller's wording; null means the field can be read.
const char* FieldNode::unreadable(const char* unfilled) const {
    if (!block_->filled) return unfilled;
    if (!holds(block_->data.size(), *descriptor_)) return not_filled;
    if (!holds(block_->reported_size, *descriptor_)) return not_reported;
    return nullptr;
}

infra::Result<std::string> FieldNode::read() {
    std::lock_guard lock(block_->mutex);
    if (const char* refusal = unreadable(not_read)) return infra::fail(refusal);
    return value_text(block_->data, *descriptor_, element_count_locked());
}

infra::Result<void> FieldNode::write(std::string_view text) { return write_field(block_, *this, text); }

infra::Result<infra::ValueSnapshot> FieldNode::snapshot() {
    std::lock_guard lock(block_->mutex);
    if (const char* refusal = unreadable(not_filled)) return infra::fail(refusal);
    return value_record();
}

infra::ValueSnapshot FieldNode::value_record() const {
    return {value_text(block_->data, *descriptor_, element_count_locked()), id(), block_->revision};
}

// The record is taken under the mutex and the watchers are told after it is released, so a watcher
// that reads this node does not meet a lock held by its own thread. A field that cannot be read is
// passed over silently.
void FieldNode::announce() {
    infra::ValueSnapshot record;
    {
        std::lock_guard lock(block_->mutex);
        if (unreadable(not_filled)) return;
        record = value_record();
    }
    infra::Event event{.kind = infra::event_kind::written, .data = record.text, .revision = record.revision};
    notify(event);
}

std::uint64_t FieldNode::element_count() const {
    std::lock_guard lock(block_->mutex);
    return element_count_locked();
}

std::uint64_t FieldNode::element_count_locked() const {
    // The qualifier is needed because the member of the same name hides the free function. The
    // count depends on the current data size, hence the mutex.
    return dev::element_count(*descriptor_, tail_, block_->data.size());
}

infra::Meta FieldNode::meta() const {
    const schema::FieldDescriptor& field = *descriptor_;
    std::uint64_t count = 0;
    bool device_side = false;
    {
        std::lock_guard lock(block_->mutex);
        count = element_count_locked();
        device_side = block_->device_side;
    }
    infra::Meta meta;
    meta.caption = field.caption.empty() ? field.name : field.caption;
    meta.hint = field.description;
    meta.section = field.section;
    meta.unit = field.unit;
    meta.format = field.format;
    // A device-side block is writable even where the descriptor says readonly. Any other block
    // needs both a field that is not readonly and a commit function.
    meta.readonly = !device_side && (field.readonly || !block_->commit);
    meta.locks.assign(field.locks.begin(), field.locks.end());
    meta.extra["schema.kind"] = kind_word(field.type);
    // A missing count means one element. Limits have their own flags because 0 is a valid limit,
    // while a step of 0 stands for no step.
    if (count != 1) meta.extra["schema.count"] = fmt::format("{}", count);
    if (field.has_min) meta.extra["schema.min"] = fmt::format("{}", field.min);
    if (field.has_max) meta.extra["schema.max"] = fmt::format("{}", field.max);
    if (field.step != 0) meta.extra["schema.step"] = fmt::format("{}", field.step);
    if (field.type == FieldType::bits)
        meta.extra["schema.bits"] = values_text(field);
    else if (!field.values.empty())
        meta.extra["schema.values"] = values_text(field);
    if (std::string styles = styles_text(field); !styles.empty()) meta.extra["schema.styles"] = std::move(styles);
    // How old the value is, and why it is not the instrument's as it is now.
    if (auto age = age_seconds(*block_)) meta.extra["dev.age"] = fmt::format("{}", *age);
    if (auto stale = staleness(*block_)) meta.extra["dev.not-live"] = stale_text(*stale);

    return merged_meta(std::move(meta));  // the stored description laid over; "schema." entries stay
}

// Bytes and text come from the field's own span and ignore the count: bytes 0a ff read "0aff", and
// text that fills its field without a NUL stops at the field's end.
std::string value_text(std::span<const std::byte> bytes, const schema::FieldDescriptor& field, std::uint64_t count) {
    std::string out;
    if (field.type == FieldType::bytes) {
        for (std::byte b : own_bytes(bytes, field)) fmt::format_to(std::back_inserter(out), "{:02x}", unsigned(b));
        return out;
    }
    if (field.type == FieldType::text) {
        auto own = own_bytes(bytes, field);
        const auto* chars = reinterpret_cast<const char*>(own.data());
        out.assign(chars, ::strnlen(chars, own.size()));
        return out;
    }
    for (std::uint64_t i = 0; i < count; ++i) {
        if (i > 0) out += ' ';
        append_element(out, bytes, field, i);
    }
    return out;
}

std::string element_text(std::span<const std::byte> bytes, const schema::FieldDescriptor& field, std::uint64_t index) {
    std::string out;
    append_element(out, bytes, field, index);
    return out;
}

void append_scalar(std::string& out, double value, std::string_view format, PlainForm plain) {
    if (!format.empty()) {
        std::string spec;
        spec.reserve(format.size() + 3);
        spec += "{:";
        spec += format;
        spec += '}';
        // Formatting goes into a separate buffer so that a specification failing partway leaves
        // nothing behind in the caller's text. A format of ".2f" becomes "{:.2f}", while "d"
        // throws for a double and ends in the plain form.
        fmt::memory_buffer formatted;
        try {
            fmt::format_to(fmt::appender(formatted), fmt::runtime(spec), value);
            out.append(formatted.data(), formatted.size());
            return;
        } catch (const fmt::format_error&) {
            // A specification that does not suit a double: the plain form below.
        }
    }
    switch (plain) {
    case PlainForm::integer:
        // The cast drops the fraction, so 3.9 gives 3. NaN and values outside int64 leave the
        // switch and are written as doubles.
        if (fits_int64(value)) {
            fmt::format_int text(static_cast<std::int64_t>(value));
            out.append(text.data(), text.size());
            return;
        }
        break;
    // The negated comparison lets NaN through, and infinity is admitted by name, since both have a
    // float form. A finite 1e300 is written as a double instead.
    case PlainForm::single:
        // A double beyond the float range has no float to convert to.
        if (!(std::fabs(value) > std::numeric_limits<float>::max()) || std::isinf(value)) {
            fmt::format_to(std::back_inserter(out), "{}", static_cast<float>(value));
            return;
        }
        break;
    case PlainForm::real: break;
    }
    fmt::format_to(std::back_inserter(out), "{}", value);
}

std::string format_scalar(double value, std::string_view format, PlainForm plain) {
    std::string out;
    append_scalar(out, value, format, plain);
    return out;
}

std::string_view kind_word(schema::FieldType type) {
    auto index = static_cast<std::size_t>(type);
    // A type beyond the table gives "?" instead of an out-of-bounds read.
    return index < kind_words.size() ? kind_words[index] : "?";
}

}  // namespace dev
