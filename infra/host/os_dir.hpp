#pragma once
// The host file system as nodes: a directory node per host directory, a value
// node per host file. Nothing but the node objects is cached; every read asks the host.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "infra/host/fs.hpp"
#include "infra/tree/dir.hpp"
#include "infra/tree/node.hpp"

namespace infra {

namespace os {
class File;
}

enum class HostMode : std::int32_t { read_only = 0, read_write = 1 };

// The largest host file a whole-value read hands out; larger ones are read in windows.
inline constexpr std::uint64_t host_file_value_limit = std::uint64_t{64} << 20;

class OsDir : public CachingDir {
public:
    OsDir(std::filesystem::path host_path, HostMode mode);
    ~OsDir() override;

    const std::filesystem::path& host_path() const noexcept { return host_path_; }
    bool writable() const noexcept { return mode_ == HostMode::read_write; }

    NodeKind kind() const override { return NodeKind::directory; }
    Result<std::shared_ptr<Node>> lookup(std::string_view name) override;
    Result<std::vector<ChildEntry>> list() override;
    Result<std::shared_ptr<Node>> create(std::string_view name, NodeKind kind) override;
    Result<std::shared_ptr<Node>> create_value(std::string_view name, std::string_view text) override;
    Result<void> remove(std::string_view name) override;
    Result<void> remove_if_same(std::string_view name, const std::shared_ptr<Node>& expected,
                                bool whole_subtree) override;
    bool walkable() const override { return false; }
    std::string host_file() const override { return host_path_.string(); }

    // A new host file whose bytes the writer produces; it appears under its name
    // only complete, and only while the name is still free.
    Result<std::shared_ptr<Node>> create_file(std::string_view name, const HostFileWriter& writer);

    Result<std::shared_ptr<Node>> load(std::string_view name) override;
    Result<std::vector<std::string>> load_list() override;
    bool still_valid(std::string_view name) override;

private:
    Result<std::shared_ptr<Node>> make_entry(std::string_view name, NodeKind kind, std::string_view text);
    Result<void> remove_entry_checked(std::string_view name, const std::shared_ptr<Node>* expected);
    Result<std::shared_ptr<Node>> publish_made(std::string_view name, std::unique_lock<std::recursive_mutex>& lock,
                                               const char* not_found);
    std::filesystem::path child_path(std::string_view name) const;

    std::recursive_mutex lock_;
    std::filesystem::path host_path_;
    HostMode mode_;
};

class OsFile : public Node {
public:
    OsFile(std::filesystem::path host_path, HostMode mode);
    ~OsFile() override;

    const std::filesystem::path& host_path() const noexcept { return host_path_; }
    bool writable() const noexcept { return mode_ == HostMode::read_write; }

    NodeKind kind() const override { return NodeKind::value; }
    Result<bool> same_as(const Node& other) const override;
    Result<std::string> read() override;
    Result<std::size_t> read_into(std::span<std::byte> buffer, std::uint64_t offset) override;
    // Replaces the whole file through a temporary beside it.
    Result<void> write(std::string_view text) override;
    Result<void> write_at(std::uint64_t offset, std::string_view bytes) override;
    Result<void> append(std::string_view text) override;
    // The same append of the pieces one after the other, through a descriptor the caller
    // keeps open for a run of appends (opened here on the first), so a run costs no open
    // per append.
    Result<void> append_kept(os::File& kept, std::span<const std::string_view> pieces);
    bool is_block() const override { return true; }
    std::optional<std::uint64_t> size() const override;
    std::string host_file() const override { return host_path_.string(); }

private:
    void announce_written();

    std::filesystem::path host_path_;
    HostMode mode_;
    std::mutex write_lock_;
};

}  // namespace infra
