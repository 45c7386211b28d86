#pragma once
// The read-only face of an archive generation: the mount with its properties, one
// directory per index level, one value per entry, and entries published as regions.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "infra/tree/dir.hpp"
#include "zipfs/archive.hpp"

namespace zipfs {

class Mount : public infra::CachingDir {
public:
    explicit Mount(std::shared_ptr<Archive> archive) : archive_(std::move(archive)) {}

    const std::shared_ptr<Archive>& archive() const noexcept { return archive_; }

    infra::Result<std::shared_ptr<infra::Node>> load(std::string_view name) override;
    infra::Result<std::vector<std::string>> load_list() override;

private:
    std::shared_ptr<Archive> archive_;
};

class Directory : public infra::CachingDir {
public:
    Directory(std::shared_ptr<Archive> archive, std::uint32_t level) : archive_(std::move(archive)), level_(level) {}

    infra::Result<std::shared_ptr<infra::Node>> load(std::string_view name) override;
    infra::Result<std::vector<std::string>> load_list() override;
    // Its place in the archive's levels.
    const Level& level() const noexcept { return archive_->levels[level_]; }

private:
    std::shared_ptr<Archive> archive_;
    std::uint32_t level_;
};

class File : public infra::Node {
public:
    // The entry lives in the archive, which the file keeps.
    File(std::shared_ptr<Archive> archive, const Entry& entry) : archive_(std::move(archive)), entry_(&entry) {}

    const std::shared_ptr<Archive>& archive() const noexcept { return archive_; }
    const Entry& entry() const noexcept { return *entry_; }

    infra::NodeKind kind() const override { return infra::NodeKind::value; }
    infra::Result<std::string> read() override;
    infra::Result<std::size_t> read_into(std::span<std::byte> buffer, std::uint64_t offset) override;
    std::optional<std::uint64_t> size() const override { return entry_->size; }
    // Made from the entry when asked, rather than stored with every file of the archive.
    infra::Meta meta() const override;

    // The entry's verified bytes as a new, unpublished read-only region node.
    infra::Result<std::shared_ptr<infra::Node>> map_region(const Interrupt& interrupted);

private:
    std::shared_ptr<Archive> archive_;
    const Entry* entry_;
};

std::shared_ptr<Mount> make_mount(std::shared_ptr<Archive> archive);
// The archive's directory at that level (0, the root, for the whole archive).
std::shared_ptr<Directory> make_directory(const std::shared_ptr<Archive>& archive, std::uint32_t level);
std::shared_ptr<File> make_file(const std::shared_ptr<Archive>& archive, const Entry& entry);

// A frozen value holding the text, with that access rule.
std::shared_ptr<infra::Node> frozen_text(std::string text, infra::Access access);

// Every byte of a view, read in place where it lies in memory.
std::string read_whole(const infra::RegionView& view);

// A read-only region node of a zip file: one of an archive, or an unchanged editable one.
infra::Result<std::shared_ptr<infra::Node>> map(infra::Node& node, const Interrupt& interrupted);

}  // namespace zipfs
