#pragma once
// The nodes through which a workspace is edited: the directories and files of
// modified/, and the workspace's computed properties.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "infra/tree/dir.hpp"
#include "zipfs/working.hpp"

namespace zipfs {

class File;

class EditDir : public infra::CachingDir {
public:
    EditDir(std::shared_ptr<Working> working, std::shared_ptr<EditGeneration> generation,
            std::shared_ptr<EditTree> entry)
        : working_(std::move(working)), generation_(std::move(generation)), entry_(std::move(entry)) {}

    infra::Result<std::shared_ptr<infra::Node>> create(std::string_view name, infra::NodeKind kind) override;
    infra::Result<std::shared_ptr<infra::Node>> create_value(std::string_view name, std::string_view text) override;
    infra::Result<std::shared_ptr<infra::Node>> make_link(std::string_view name, std::string_view target) override;
    infra::Result<void> remove(std::string_view name) override;
    infra::Result<void> remove_if_same(std::string_view name, const std::shared_ptr<infra::Node>& expected,
                                       bool whole_subtree) override;
    infra::Result<void> remove_entry(std::string_view name) override;

    infra::Result<std::shared_ptr<infra::Node>> load(std::string_view name) override;
    infra::Result<std::vector<std::string>> load_list() override;

    // Throws through zipfs::fail.
    std::shared_ptr<infra::Node> create_entry(std::string_view name, bool directory, std::string_view content);
    void unlink(std::string_view name, bool recursive, const std::shared_ptr<infra::Node>& expected);
    // The directory's time: the archive's entry's, or when it was made here; 0 when unknown.
    std::int64_t modified() const;

private:
    std::shared_ptr<Working> working_;
    std::shared_ptr<EditGeneration> generation_;
    std::shared_ptr<EditTree> entry_;
};

class EditFile : public infra::Node {
public:
    EditFile(std::shared_ptr<Working> working, std::shared_ptr<EditGeneration> generation,
             std::shared_ptr<EditTree> entry)
        : working_(std::move(working)), generation_(std::move(generation)), entry_(std::move(entry)) {}

    infra::NodeKind kind() const override { return infra::NodeKind::value; }
    infra::Result<std::string> read() override;
    infra::Result<std::size_t> read_into(std::span<std::byte> buffer, std::uint64_t offset) override;
    infra::Result<void> write(std::string_view text) override;
    std::optional<std::uint64_t> size() const override;

    // The archive's file this one still is; null once it was written.
    std::shared_ptr<File> unchanged_original() const;
    // When its written bytes were written, seconds since the epoch; 0 while unchanged.
    std::int64_t written_at() const;

private:
    // The written bytes and the archive's file, taken together under the mutex.
    std::pair<std::shared_ptr<const EditData>, std::shared_ptr<infra::Node>> content() const;

    std::shared_ptr<Working> working_;
    std::shared_ptr<EditGeneration> generation_;
    std::shared_ptr<EditTree> entry_;
};

class WorkValue : public infra::Node {
public:
    using Getter = std::function<std::string(const Working&)>;
    WorkValue(std::shared_ptr<Working> working, Getter getter, bool writable);

    infra::NodeKind kind() const override { return infra::NodeKind::value; }
    infra::Result<std::string> read() override;
    infra::Result<void> write(std::string_view text) override;

private:
    std::shared_ptr<Working> working_;
    Getter getter_;
    bool writable_;
};

// Called with the mutex held: the node of a working entry in that generation.
std::shared_ptr<infra::Node> make_edit_node(const std::shared_ptr<Working>& working,
                                            const std::shared_ptr<EditGeneration>& generation,
                                            const std::shared_ptr<EditTree>& entry);
// New content charged against the budget; throws through zipfs::fail.
std::shared_ptr<const EditData> make_edit_data(const Working& working, std::string_view bytes);
std::shared_ptr<WorkValue> make_work_value(const std::shared_ptr<Working>& working, WorkValue::Getter getter,
                                           bool writable);

}  // namespace zipfs
