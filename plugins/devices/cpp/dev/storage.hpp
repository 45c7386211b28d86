#pragma once
// An instrument's own storage as nodes: a directory node for the root, each volume and
// each directory, a value node per file, all over one provider and one access rule.
// They are wire nodes, so recursive walks step over them and only an explicit command
// reaches the instrument.

#include <memory>
#include <string>
#include <string_view>

#include "infra/tree/node.hpp"
#include "plugins/devices/cpp/dev/store.hpp"

namespace dev {

// A whole-file read reserves at most this much before the bytes arrive.
inline constexpr std::uint64_t storage_reserve_limit = std::uint64_t{64} << 20;
// The largest provider read a file node asks for.
inline constexpr std::uint64_t storage_window = 65536;

// The root directory of a storage; the caller hangs it where it belongs.
std::shared_ptr<infra::Node> make_storage_root(std::shared_ptr<FileStore> store);

// The device path of a child: "" + "0:" is "0:", "0:" + "a" is "0:a", "0:a" + "b" is "0:a/b".
std::string join_device_path(std::string_view directory, std::string_view name);

}  // namespace dev
