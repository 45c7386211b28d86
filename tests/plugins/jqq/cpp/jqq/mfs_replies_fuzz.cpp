// Fuzz target for what an instrument's file system answers. Any volume list or directory
// page is taken or refused with a reason; a page or a list that is taken, written back
// from what was read, reads the same; no name is ever listed twice or holds a separator.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "plugins/jqq/cpp/jqq/mfs_replies.hpp"
#include "tests/fuzz/fuzz_input.hpp"

namespace {

using fuzz::require;

std::string le32(std::uint64_t v) {
    return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
}

std::string page_of(const std::vector<dev::FileStore::Entry>& entries) {
    std::string out = le32(entries.size());
    for (const auto& e : entries) {
        std::string record = le32(e.size.value_or(0)) + le32(e.directory ? jqq::mfs_dir_attribute : 0) + e.name;
        record.resize(jqq::mfs_dir_entry_size, '\0');
        out += record;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes = fuzz::input(data, size);

    if (auto volumes = jqq::mfs_volumes(bytes)) {
        require(volumes->size() == (bytes.size() - 4) / jqq::mfs_media_entry_size);
        std::set<std::string> names;
        for (const auto& v : *volumes) require(v.directory && v.name.ends_with(':') && names.insert(v.name).second);
    } else {
        require(!volumes.error().empty());
    }

    std::set<std::string, std::less<>> seen;
    auto page = jqq::mfs_directory_page(bytes, seen);
    if (!page) {
        require(!page.error().empty());
        return 0;
    }
    require(page->records <= jqq::mfs_page_entries && page->entries.size() <= page->records);
    require(seen.size() == page->entries.size());
    for (const auto& e : page->entries) {
        require(!e.name.empty() && e.name != "." && e.name != "..");
        require(e.name.find_first_of(std::string_view("/:\\\0", 4)) == std::string::npos);
    }
    // Written back, the page reads the same; read again after it, every name is a repeat.
    std::set<std::string, std::less<>> fresh;
    auto again = jqq::mfs_directory_page(page_of(page->entries), fresh);
    require(again.has_value() && again->entries.size() == page->entries.size());
    for (std::size_t i = 0; i < page->entries.size(); ++i) {
        require(again->entries[i].name == page->entries[i].name);
        require(again->entries[i].directory == page->entries[i].directory);
        require(again->entries[i].size == page->entries[i].size);
    }
    if (!page->entries.empty()) require(!jqq::mfs_directory_page(page_of(page->entries), fresh).has_value());
    return 0;
}
