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
    Directory(std::shared_ptr<Archive> archive, std::shared_ptr<Tree> tree)
        : archive_(std::move(archive)), tree_(std::move(tree)) {}

    infra::Result<std::shared_ptr<infra::Node>> load(std::string_view name) override;
    infra::Result<std::vector<std::string>> load_list() override;
    const std::shared_ptr<Tree>& tree() const noexcept { return tree_; }

private:
    std::shared_ptr<Archive> archive_;
    std::shared_ptr<Tree> tree_;
};

class File : public infra::Node {
public:
    File(std::shared_ptr<Archive> archive, std::shared_ptr<Entry> entry);

    const std::shared_ptr<Archive>& archive() const noexcept { return archive_; }
    const std::shared_ptr<Entry>& entry() const noexcept { return entry_; }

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
    std::shared_ptr<Entry> entry_;
};

std::shared_ptr<Mount> make_mount(std::shared_ptr<Archive> archive);
std::shared_ptr<Directory> make_directory(const std::shared_ptr<Archive>& archive, std::shared_ptr<Tree> tree);
std::shared_ptr<File> make_file(const std::shared_ptr<Archive>& archive, std::shared_ptr<Entry> entry);

// A frozen value holding the text, with that access rule.
std::shared_ptr<infra::Node> frozen_text(std::string text, infra::Access access);

// Every byte of a view, read in place where it lies in memory.
std::string read_whole(const infra::RegionView& view);

// A read-only region node of a zip file: one of an archive, or an unchanged editable one.
infra::Result<std::shared_ptr<infra::Node>> map(infra::Node& node, const Interrupt& interrupted);

}  // namespace zipfs
