// Fuzz target for the rich YAML writer. The input builds a record type (any type, count,
// storage, limits, step, texts of any bytes, enum entries, locks) and a record. Writing
// never fails; for unique non-empty names, ordered limits and unique entry values the
// reader takes the text back and holds what the writer promises; and every byte string
// comes back from its quoted form.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include <fmt/format.h>

#include "plugins/devices/cpp/schema/rich_doc.hpp"
#include "plugins/devices/cpp/schema/rich_writer.hpp"
#include "plugins/devices/cpp/schema/text.hpp"
#include "tests/plugins/devices/cpp/fuzz_block.hpp"

namespace {

using schema::FieldType;
using schema_test::FuzzInput;
using schema_test::require;

// A finite double the limit texts can carry: ten significant digits stay in range.
double limit(FuzzInput& input) {
    double x = input.number<double>();
    // NaN, infinity and magnitudes above 1e300 give way to a 16-bit integer taken next from the
    // input. The bound leaves room for rounding: the largest double, 1.7976931348623157e308, would
    // round up to 1.797693135e+308 and no longer parse as finite.
    return std::isfinite(x) && std::fabs(x) <= 1e300 ? x : static_cast<double>(input.number<std::int16_t>());
}

// Gives the expected limit the same trip through text as the written one, so 1.0 / 3 becomes
// 0.3333333333. The result is dereferenced unchecked, which relies on arguments bounded by
// limit().
double ten_digits(double x) { return *schema::parse_finite(fmt::format("{:.10g}", x)); }

// Tells whether a lock name comes back unchanged from a bracketed list: "pump-2" does, while an
// empty name, " a" or "a,b" does not.
bool clean_lock(std::string_view name) {
    return !name.empty() && schema::trim(name) == name && name.find_first_of(",[]") == std::string_view::npos;
}

// Builds one random descriptor whose texts and lists are kept in the block, which must therefore
// outlive it. entries_unique is shared by all fields of the record and is only ever turned false
// here.
schema::FieldDescriptor fuzz_field(FuzzInput& input, schema_test::FuzzBlock& block, bool& entries_unique) {
    schema::FieldDescriptor f;
    f.name = block.keep(input.text(10));
    f.type = static_cast<FieldType>(input.below(17));
    f.count = input.below(5);
    f.storage = static_cast<FieldType>(input.below(17));
    if (input.flag()) f.caption = block.keep(input.text(8));
    if (input.flag()) f.section = block.keep(input.text(8));
    if (input.flag()) f.description = block.keep(input.text(12));
    if (input.flag()) f.unit = block.keep(input.text(4));
    if (input.flag()) f.format = block.keep(input.text(4));
    f.has_min = input.flag();
    f.min = limit(input);
    f.has_max = input.flag();
    f.max = limit(input);
    // Swapped only when both limits are present, since a single limit has no order to keep.
    if (f.has_min && f.has_max && f.min > f.max) std::swap(f.min, f.max);
    // Zero and negative steps are allowed on purpose of coverage; promised() expects both to read
    // back as 0.
    f.step = limit(input);
    f.readonly = input.flag();
    auto& entries = block.entry_lists.emplace_back();
    std::set<std::int64_t> values;
    for (unsigned n = input.below(4); n > 0; --n) {
        schema::ValueLabel entry{input.flag() ? input.number<std::int64_t>() : input.below(8),
                                 block.keep(input.text(8)), static_cast<schema::Style>(input.byte())};
        // Repeated values matter only for the two types whose entries promised() expects in the
        // text. Two entries with value 3 in an enumeration end the promise for the whole record;
        // in a u16 field they change nothing.
        if (f.type == FieldType::enumeration || f.type == FieldType::bits)
            entries_unique = entries_unique && values.insert(entry.value).second;
        entries.push_back(entry);
    }
    // Set after the loop, so it covers the complete list.
    f.values = entries;
    auto& locks = block.lock_lists.emplace_back();
    for (unsigned n = input.below(3); n > 0; --n) locks.push_back(block.keep(input.text(6)));
    f.locks = locks;
    return f;
}

// Computes what the reader must hold for a field, applying the same losses as the text: rounded
// limits, dropped entries and styles, and no value for bytes.
schema::RichField promised(const schema::FieldDescriptor& f, const std::byte* record) {
    schema::RichField r;
    r.name = f.name;
    r.caption = f.caption;
    r.section = f.section;
    r.description = f.description;
    r.unit = f.unit;
    r.format = f.format;
    r.type = f.type;
    // Counts 0 and 1 both read back as 1.
    r.count = f.count > 1 ? f.count : 1;
    if (f.type != FieldType::bytes) r.value = schema::render_value(record, f);
    r.readonly = f.readonly;
    r.has_min = f.has_min;
    r.has_max = f.has_max;
    // f.min holds a generated number even when has_min is false, so the flag decides and an absent
    // limit is expected as 0.
    r.min = f.has_min ? ten_digits(f.min) : 0;
    r.max = f.has_max ? ten_digits(f.max) : 0;
    r.step = f.step > 0 ? ten_digits(f.step) : 0;
    if (f.type == FieldType::enumeration || f.type == FieldType::bits)
        for (const auto& e : f.values)
            r.values.push_back({e.value, std::string(e.label),
                                static_cast<std::uint8_t>(e.style) <= 5 ? e.style : schema::Style::none});
    for (auto name : f.locks) r.locks.emplace_back(name);
    return r;
}

}  // namespace

// Checks quoting on arbitrary bytes first, then writes and reads a whole record.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput input(data, size);
    std::string quoted;
    std::string any = input.text(40);
    schema::append_quoted(quoted, any);
    require(schema::unquote(quoted) == any);

    schema_test::FuzzBlock block;
    std::string_view name = block.keep(input.text(10));
    std::string_view caption = block.keep(input.text(10));
    auto role = static_cast<schema::Role>(input.byte());
    bool promise = true;
    std::set<std::string_view> names;
    for (unsigned n = input.below(7); n > 0; --n) {
        std::uint64_t derived = 1 + input.below(8);
        block.add(fuzz_field(input, block, promise), derived);
        // An empty or repeated field name ends the promise, as duplicate entries may already have
        // done inside fuzz_field. Once false it stays false.
        promise = promise && !block.fields.back().name.empty() && names.insert(block.fields.back().name).second;
    }
    block.finish(name, caption, role, input, false);

    std::string text = schema::write_rich_yaml(block.descriptor, block.record.data());
    // Parsing runs even without a promise, so odd records still exercise the reader; only the
    // comparisons below are skipped for them.
    auto doc = schema::parse_rich_doc(text);
    if (!promise) return 0;
    require(doc.has_value());
    require(doc->name == name && doc->caption == caption);
    require(doc->role == (role == schema::Role::status || role == schema::Role::data ? role : schema::Role::params));
    require(doc->fields.size() == block.fields.size());
    for (std::size_t i = 0; i < block.fields.size(); ++i) {
        schema::RichField expected = promised(block.fields[i], block.record.data());
        schema::RichField& read = doc->fields[i];
        // One unclean name replaces the whole lock list that was read, so the field's other
        // members are still compared.
        bool clean = true;
        for (auto lock : block.fields[i].locks) clean = clean && clean_lock(lock);
        if (!clean) read.locks = expected.locks;  // such names are cut and trimmed as a list
        require(read == expected);
    }
    return 0;
}
