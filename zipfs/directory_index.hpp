#pragma once
// Where every entry's local header lies, read from the central directory, so a first read
// goes straight to its entry instead of walking every header before it.

#include <cstdint>
#include <optional>
#include <vector>

#include "infra/host/region.hpp"

namespace zipfs {

// The local header offsets in ascending order, the order the archive library gives the
// headers in; nothing when the directory is not plain (prefixed data, a damaged record),
// and the entries are then found by walking.
std::optional<std::vector<std::uint64_t>> local_header_offsets(const infra::RegionView& source);

}  // namespace zipfs
