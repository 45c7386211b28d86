// Fuzz target for the rich YAML reader. Whatever the bytes, reading returns a document or
// a message; a document it returns keeps the reader's invariants, and line feeds turned
// into carriage return and line feed change nothing.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "plugins/devices/cpp/schema/rich_doc.hpp"
#include "tests/plugins/devices/cpp/fuzz_input.hpp"

namespace {

using schema_test::require;

void check_invariants(const schema::RichDoc& doc) {
    std::set<std::string> names;
    for (const auto& field : doc.fields) {
        require(!field.name.empty() && names.insert(field.name).second);
        require(field.count >= 1);
        require(std::isfinite(field.min) && std::isfinite(field.max) && std::isfinite(field.step) && !(field.step < 0));
        require(!(field.has_min && field.has_max && field.min > field.max));
        std::set<std::int64_t> values;
        for (const auto& entry : field.values) require(values.insert(entry.value).second);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size < 65536 ? size : 65536);
    auto doc = schema::parse_rich_doc(text);
    if (doc) check_invariants(*doc);
    std::string crlf;
    for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    auto again = schema::parse_rich_doc(crlf);
    require(again.has_value() == doc.has_value());
    require(doc ? *again == *doc : again.error() == doc.error());
    return 0;
}
