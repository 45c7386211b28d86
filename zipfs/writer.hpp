#pragma once
// Turns a namespace directory into a ZIP archive: depth first in listing order, each
// entry with its time and, taken over unchanged from an archive, its compression unless
// one is given for all; UTF-8 names, directories 0755 and files 0644.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "infra/tree/node.hpp"
#include "zipfs/limits.hpp"
#include "zipfs/session.hpp"

namespace zipfs {

// Takes each block of the archive as the library produces it.
using Sink = std::function<infra::Result<void>(std::string_view)>;

// How entries taken over unchanged from an archive are compressed: as they were there, or
// with the compression given, when a person chose it for the whole archive.
enum class EntryMethods { kept, as_given };

infra::Result<std::uint64_t> write_archive(infra::Node& source, std::shared_ptr<Budget> budget, Limits limits,
                                           bool store, const AccessCheck& allowed, const Interrupt& interrupted,
                                           const Sink& sink, EntryMethods methods = EntryMethods::kept);
// The whole archive in memory.
infra::Result<std::string> create(infra::Node& source, std::shared_ptr<Budget> budget, Limits limits, bool store,
                                  const AccessCheck& allowed, const Interrupt& interrupted,
                                  EntryMethods methods = EntryMethods::kept);

}  // namespace zipfs
