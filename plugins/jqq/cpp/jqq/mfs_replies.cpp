/*
 * Turns raw reply bytes into file store entries, one function for a volume list and one for a
 * directory page. Both compare the leading 32-bit count with the payload length before touching a
 * record, which keeps the fixed offsets inside the buffer. A listing must pass the same set of
 * seen names for each page, and a page that fails may already have added some.
 */
#include "plugins/jqq/cpp/jqq/mfs_replies.hpp"

#include <fmt/format.h>

namespace jqq {

namespace {

// Little-endian: bytes 00 02 00 00 give 512. The casts to unsigned char stop a byte of 0x80 or
// more from being sign-extended. The caller ensures four bytes exist at the offset.
std::uint32_t replies_u32_at(std::string_view bytes, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 3])) << 24;
}

}  // namespace

infra::Result<std::vector<dev::FileStore::Entry>> mfs_volumes(std::string_view bytes) {
    // The size test comes first because size() - 4 would wrap on a shorter reply. A 44-byte reply
    // must count 2, as 40 / 20; four zero bytes are a valid empty list.
    if (bytes.size() < 4 || (bytes.size() - 4) % mfs_media_entry_size != 0 ||
        replies_u32_at(bytes, 0) != (bytes.size() - 4) / mfs_media_entry_size)
        return infra::fail("the MFS volume count does not match its payload");
    std::vector<dev::FileStore::Entry> volumes;
    std::set<std::uint32_t> seen;
    for (std::size_t at = 4; at < bytes.size(); at += mfs_media_entry_size) {
        const std::uint32_t number = replies_u32_at(bytes, at);
        if (!seen.insert(number).second) return infra::fail("duplicate MFS volume number");
        volumes.push_back({fmt::format("{}:", number), true, std::nullopt});
    }
    return volumes;
}

infra::Result<MfsPage> mfs_directory_page(std::string_view page, std::set<std::string, std::less<>>& seen) {
    MfsPage out;
    out.records = page.size() < 4 ? 0 : (page.size() - 4) / mfs_dir_entry_size;
    if (page.size() < 4 || (page.size() - 4) % mfs_dir_entry_size != 0 || replies_u32_at(page, 0) != out.records ||
        out.records > mfs_page_entries)
        return infra::fail("the MFS directory count does not match its payload or page limit");
    for (std::size_t at = 4; at < page.size(); at += mfs_dir_entry_size) {
        const std::string_view field = page.substr(at + 8, 64);
        const std::size_t end = field.find('\0');
        if (end == std::string_view::npos) return infra::fail("an MFS entry name has no terminator");
        const std::string_view name = field.substr(0, end);
        // Skipped before the duplicate test, yet still part of records, which tells the caller
        // whether the page was full.
        if (name == "." || name == "..") continue;
        if (name.empty() || name.find_first_of("/:\\") != std::string_view::npos)
            return infra::fail("an MFS entry is not a single valid filename");
        if (!seen.emplace(name).second) return infra::fail("duplicate MFS directory entry");
        const bool directory = (static_cast<unsigned char>(page[at + 4]) & mfs_dir_attribute) != 0;
        out.entries.push_back({std::string(name), directory, replies_u32_at(page, at)});
    }
    return out;
}

}  // namespace jqq
