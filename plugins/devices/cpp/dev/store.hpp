#pragma once
// The provider of an instrument's own storage, and the kinds providers register under.
// The storage nodes know no protocol: they call this interface only, and pass its
// refusals on unchanged.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/tree/path.hpp"
#include "infra/tree/result.hpp"

namespace dev {

// Device paths are the device's own text: "" the root, "0:" a volume, "0:params/gpp" below it.
class FileStore {
public:
    struct Entry {
        std::string name;  // one segment, or a volume such as "0:"
        bool directory = false;
        std::optional<std::uint64_t> size;  // when the store says
    };

    virtual ~FileStore();
    // The empty path lists the volumes.
    virtual infra::Result<std::vector<Entry>> list(std::string_view path) = 0;
    // The size the device reports now.
    virtual infra::Result<std::uint64_t> stat(std::string_view path) = 0;
    // At most `count` bytes from `offset`; fewer where the file ends.
    virtual infra::Result<std::string> read(std::string_view path, std::uint64_t offset, std::uint64_t count) = 0;
    // Creates the file or replaces all of it.
    virtual infra::Result<void> write_file(std::string_view path, std::string_view data);
    virtual infra::Result<void> remove(std::string_view path, bool directory);
    virtual infra::Result<void> make_directory(std::string_view path);
    // Writes at the offset and keeps the rest of the file.
    virtual infra::Result<void> write(std::string_view path, std::uint64_t offset, std::string_view data);
    // Whether files are read and written at a byte position.
    virtual bool is_block() const;
};

using FileStoreFactory = std::function<std::shared_ptr<FileStore>(const infra::path& device)>;

// Throws std::invalid_argument for an empty name or factory, or a name taken.
void register_file_store(std::string_view name, FileStoreFactory factory);
// Null when no such kind is registered; the factory runs outside the registry's lock.
std::shared_ptr<FileStore> make_file_store(std::string_view kind, const infra::path& device);
// Sorted byte-wise.
std::vector<std::string> file_store_kinds();

}  // namespace dev
