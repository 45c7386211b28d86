#pragma once
// What an instrument's file system answers to a volume list and to a page of a directory
// listing, read without trusting it: counts must match the payload, names must be single
// file names, and a name is never listed twice.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "infra/tree/result.hpp"
#include "plugins/devices/cpp/dev/store.hpp"

namespace jqq {

inline constexpr std::uint32_t mfs_page_entries = 7;
inline constexpr std::size_t mfs_dir_entry_size = 72;
inline constexpr std::size_t mfs_media_entry_size = 20;
inline constexpr std::uint32_t mfs_dir_attribute = 16;

// The volumes "0:", "1:" ... a list_media reply names.
infra::Result<std::vector<dev::FileStore::Entry>> mfs_volumes(std::string_view reply);

struct MfsPage {
    std::vector<dev::FileStore::Entry> entries;  // without . and ..
    std::size_t records = 0;                     // as the page counted them, . and .. included
};

// One page of a listing; `seen` holds the names of the pages before, and takes this page's.
infra::Result<MfsPage> mfs_directory_page(std::string_view page, std::set<std::string, std::less<>>& seen);

}  // namespace jqq
