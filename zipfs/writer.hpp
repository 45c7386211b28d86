#pragma once
// Turns a namespace directory into a ZIP archive: depth first in listing order, each
// entry with its time and, taken over unchanged from an archive, its compression;
// UTF-8 names, directories 0755 and files 0644.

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

infra::Result<std::uint64_t> write_archive(infra::Node& source, std::shared_ptr<Budget> budget, Limits limits,
                                           bool store, const AccessCheck& allowed, const Interrupt& interrupted,
                                           const Sink& sink);
// The whole archive in memory.
infra::Result<std::string> create(infra::Node& source, std::shared_ptr<Budget> budget, Limits limits, bool store,
                                  const AccessCheck& allowed, const Interrupt& interrupted);

}  // namespace zipfs
