// Fuzz target for the value codec. Fuzzed descriptors (any type and storage byte, any
// offset, size and count, limits, scale, entries), texts and values go into check_layout,
// parse_value, write_element and read_element over a record between guard bytes: nothing
// outside the element changes, nothing changes on a refusal, and a value written reads
// back as the value (integers exactly, reals as the storage kind rounds them).
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "plugins/devices/cpp/schema/value_codec.hpp"
#include "tests/plugins/devices/cpp/fuzz_input.hpp"

namespace {

using schema::FieldDescriptor;
using schema::FieldType;
using schema::Units;
using schema::Value;
using schema::ValueKind;
using schema_test::FuzzInput;
using schema_test::require;

// Room on both sides of the record, so a write that strays a little lands in bytes the checks
// compare instead of outside the buffer.
constexpr std::size_t guard = 16;
constexpr std::byte guard_byte{0x5A};

// Mostly small numbers, so that many fields fit a record of under 64 bytes; the top of the 64-bit
// range makes sums such as offset + size wrap.
std::uint64_t extent(FuzzInput& input) {
    switch (input.below(8)) {
    case 0: return std::numeric_limits<std::uint64_t>::max() - input.below(16);
    case 1: return input.number<std::uint64_t>();
    default: return input.below(40);
    }
}

double any_double(FuzzInput& input) { return input.flag() ? input.number<double>() : input.number<std::int8_t>(); }

// The field refers to the labels in `entries`, so the caller must keep that vector alive and
// unchanged while it uses the field.
FieldDescriptor fuzz_field(FuzzInput& input, std::vector<schema::ValueLabel>& entries) {
    FieldDescriptor f;
    f.type = static_cast<FieldType>(input.below(20));
    f.storage = static_cast<FieldType>(input.below(20));
    f.offset = extent(input);
    f.count = extent(input);
    // Half the fields get a size that agrees with their count, since independent numbers would
    // rarely pass the layout check. With a huge count the product wraps, which the codec must
    // refuse too.
    f.size = input.flag() ? f.count * schema::element_size(f) : extent(input);
    f.has_min = input.flag();
    f.min = any_double(input);
    f.has_max = input.flag();
    f.max = any_double(input);
    if (input.flag()) {
        f.scale = any_double(input);
        f.scale_offset = any_double(input);
    }
    for (unsigned n = input.below(4); n > 0; --n) entries.push_back({input.number<std::int8_t>(), "label"});
    f.values = entries;
    return f;
}

bool is_float(FieldType kind) { return kind == FieldType::f32 || kind == FieldType::f64; }

// What the element must read back as, after the codec converted shown units.
void check_read_back(const FieldDescriptor& f, Value written, Units units, const Value& read) {
    // Undoes shown = stored × scale + scale_offset, with a scale of 0 meaning no conversion. The
    // result is a real even when an integer was given, so the comparisons below follow the real
    // branch.
    if (units == Units::shown && f.scale != 0) {
        long double given = written.kind == ValueKind::signed_int     ? static_cast<long double>(written.as_signed())
                            : written.kind == ValueKind::unsigned_int ? static_cast<long double>(written.as_unsigned())
                                                                      : static_cast<long double>(written.as_real());
        written = Value::of_real(static_cast<double>((given - f.scale_offset) / f.scale));
    }
    FieldType kind = schema::storage_type(f);
    if (is_float(kind)) {
        require(read.kind == ValueKind::real);
        double expected = written.kind == ValueKind::signed_int     ? static_cast<double>(written.as_signed())
                          : written.kind == ValueKind::unsigned_int ? static_cast<double>(written.as_unsigned())
                                                                    : written.as_real();
        if (kind == FieldType::f32) {
            // Integers go straight to float, because passing through double can round twice: 2^60
            // + 2^36 + 1 becomes 2^60 + 2^37 directly, but 2^60 by way of double.
            float single = written.kind == ValueKind::signed_int     ? static_cast<float>(written.as_signed())
                           : written.kind == ValueKind::unsigned_int ? static_cast<float>(written.as_unsigned())
                                                                     : static_cast<float>(expected);
            expected = single;
        }
        // Comparing bits tells -0 from 0, which == would take as equal.
        require(std::bit_cast<std::uint64_t>(read.as_real()) == std::bit_cast<std::uint64_t>(expected));
        return;
    }
    // 128 bits hold both 64-bit ranges, so -1 and 2^64 - 1 stay different.
    __int128 expected = written.kind == ValueKind::signed_int     ? __int128{written.as_signed()}
                        : written.kind == ValueKind::unsigned_int ? __int128{written.as_unsigned()}
                                                                  : static_cast<__int128>(written.as_real());
    __int128 got = read.kind == ValueKind::signed_int ? __int128{read.as_signed()} : __int128{read.as_unsigned()};
    require(read.kind != ValueKind::real && got == expected);
}

}  // namespace

// One run tries the pointer operations first, where the layout fits, then sends one text or raw
// value through write_element and back through read_element. Each refusal is checked against a
// copy of the buffer taken beforehand.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput input(data, size);
    std::vector<schema::ValueLabel> entries;
    FieldDescriptor f = fuzz_field(input, entries);
    std::size_t length = input.below(64);
    std::vector<std::byte> buffer(length + 2 * guard, guard_byte);
    for (std::size_t i = 0; i < length; ++i) buffer[guard + i] = static_cast<std::byte>(input.byte());
    std::span<std::byte> record(buffer.data() + guard, length);
    Units units = input.flag() ? Units::shown : Units::stored;
    std::uint64_t index = input.flag() ? input.below(4) : input.number<std::uint64_t>();

    bool fits = schema::check_layout(length, f).has_value();
    auto read = schema::read_element(record, f, index);
    // The reverse need not hold: a fitting field can still refuse a read, for its index or its
    // kind.
    require(!read || fits);
    if (fits) {
        // The pointer operations trust the caller for offset + size bytes, which fit here.
        std::vector<std::byte> copy = buffer;
        double lower = any_double(input), upper = any_double(input);
        if (schema::write_range(record.data(), f, index, lower, upper)) {
            for (std::size_t i = 0; i < buffer.size(); ++i)
                require((i >= guard + f.offset + index * 8 && i < guard + f.offset + index * 8 + 8) ||
                        buffer[i] == copy[i]);
        } else {
            require(buffer == copy);
        }
        // A field of count 0 is read as far as the index asks, with no record length to stop it,
        // so only indexes under the count are tried.
        if (index < f.count) (void)schema::element_number(record.data(), f, index);
        copy = buffer;
        if (!schema::write_number(record.data(), f, index, any_double(input))) require(buffer == copy);
    }
    // Taken anew, since the pointer operations above may have changed the record legitimately.
    const std::vector<std::byte> before = buffer;
    Value value;
    if (input.flag()) {
        auto parsed = schema::parse_value(f, input.text(24), units);
        if (!parsed) return 0;
        value = *parsed;
    } else {
        // Raw bits under any of the three kinds reach values no text gives, such as NaN.
        value = {input.number<std::uint64_t>(), static_cast<ValueKind>(input.below(3))};
    }
    auto written = schema::write_element(record, f, value, index, units);
    if (!written) {
        require(buffer == before);
        return 0;
    }
    // Success proves that the layout fits and the index is in range, so the sum for `from` below
    // cannot wrap.
    require(fits && index < f.count);
    std::uint64_t element = schema::element_size(f);
    std::uint64_t from = f.offset + index * element;
    for (std::size_t i = 0; i < buffer.size(); ++i) {
        bool in_element = i >= guard + from && i < guard + from + element;
        require(in_element || buffer[i] == before[i]);
    }
    auto again = schema::read_element(record, f, index);
    require(again.has_value());
    check_read_back(f, value, units, *again);
    return 0;
}
