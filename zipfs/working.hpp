#pragma once
// What one workspace knows, in one record under one mutex: the current archive
// generation, the retained source, the flags and texts, and the editable tree of the
// current edit generation.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "infra/tree/node.hpp"
#include "infra/tree/node_ref.hpp"
#include "zipfs/archive.hpp"

namespace zipfs {

// Over once a save, revert or close ends it; nodes made in it then refuse edits.
struct EditGeneration {
    bool open = true;
    std::uint64_t entries = 0;  // in its working tree, the root not counted
};

// Removing an entry kills its branch, and with it every branch below.
struct EditBranch {
    bool alive = true;
    std::shared_ptr<EditBranch> parent;
};

// Written content: never changed once made, so readers copy it outside the mutex.
struct EditData {
    std::shared_ptr<Charge> charge;
    std::string bytes;
    std::int64_t modified = 0;  // when it was written, seconds since the epoch
};

struct EditTree {
    bool directory = true;
    std::shared_ptr<EditBranch> branch;
    // A directory taken over from the archive makes its children's working entries the first
    // time they are asked for (children_of, under the working mutex), so a large archive
    // holds none until then: the archive's level whose children are still to be made.
    std::uint32_t pending = Level::none;
    std::map<std::string, std::shared_ptr<EditTree>> children;
    // The archive's file while unchanged, made when first asked for (under the working
    // mutex), so a large archive holds no node per entry until one is used.
    std::shared_ptr<infra::Node> archive_node;
    std::shared_ptr<Archive> archive;      // with entry or pending: where it comes from
    const Entry* entry = nullptr;          // lives as long as the archive
    std::shared_ptr<const EditData> data;  // set once written
    std::int64_t modified = 0;             // a directory's: the archive's, or when it was made
};

struct Working {
    std::mutex mutex;
    std::shared_ptr<Archive> archive;
    infra::NodeRef source;
    std::string mount_address;
    std::string compression = "deflate";
    // Changed since the archive was opened or last saved: the next save compresses every
    // entry so, not only the ones written since.
    bool compression_set = false;
    std::string error;
    std::uint64_t generation = 1;
    bool dirty = false;
    bool saving = false;
    bool closed = false;
    std::shared_ptr<EditTree> root;
    std::shared_ptr<EditGeneration> edit_generation;
    std::function<void()> on_change;
    std::optional<HostStamp> host;  // the OS source as the current generation left it

    // The state text: closed, saving, dirty or clean, the first that applies.
    std::string state() const;
};

// The working tree of the whole archive, its entries counted into the generation; throws
// through zipfs::fail.
std::shared_ptr<EditTree> build_working_tree(const std::shared_ptr<Archive>& archive, EditGeneration& generation);
// Under the mutex: a working directory's children, made from the archive's level if not yet.
std::map<std::string, std::shared_ptr<EditTree>>& children_of(EditTree& tree);
// Under the mutex: the working entry and every one below it.
std::uint64_t count_entries(const EditTree& tree);
// Under the mutex: refuses edits of an ended generation, during a save, or of a removed entry.
void check_editable(const Working& working, const EditGeneration& generation, const EditTree& entry);
// Tells the directory's watchers that the named child was created or deleted.
void raise_child(infra::Node& dir, std::int32_t kind, std::string_view name, std::uint64_t child);
// The compression a fresh generation starts with: "store" only for a purely stored archive.
std::string initial_compression(const Archive& archive);

}  // namespace zipfs
