/*
 * Builds the editable tree over an archive and decides whether an entry may still be edited. Each
 * working entry starts as a reference into the archive's levels, and a directory gets its children
 * at the first children_of call. Branches link upward beside the tree, so check_editable can tell
 * that an entry has lost an ancestor.
 */
#include "zipfs/working.hpp"

#include "zipfs/error.hpp"
#include "zipfs/nodes.hpp"

namespace zipfs {

std::string Working::state() const {
    if (closed) return "closed";
    if (saving) return "saving";
    return dirty ? "dirty" : "clean";
}

namespace {

// The working entry of an archive level, its children made later.
std::shared_ptr<EditTree> working_entry(const std::shared_ptr<Archive>& archive, std::uint32_t at,
                                        const EditTree* parent) {
    const Level& level = archive->levels[at];
    auto tree = std::make_shared<EditTree>();
    tree->branch = std::make_shared<EditBranch>();
    if (parent != nullptr) tree->branch->parent = parent->branch;
    tree->archive = archive;
    if (level.file) {
        tree->directory = false;
        tree->entry = &archive->entry_of(level);
    } else {
        // Files keep pending at Level::none, which children_of and count_entries take as nothing
        // left to make.
        tree->pending = at;
    }
    tree->modified = level.modified;
    return tree;
}

}  // namespace

std::shared_ptr<EditTree> build_working_tree(const std::shared_ptr<Archive>& archive, EditGeneration& generation) {
    // The root is taken off: a root holding three files gives 4 - 1 = 3.
    generation.entries = archive->subtree_size(0) - 1;
    if (generation.entries > archive->limits.entries_max) fail("working tree exceeds entries-max");
    return working_entry(archive, 0, nullptr);
}

std::map<std::string, std::shared_ptr<EditTree>>& children_of(EditTree& tree) {
    if (tree.pending != Level::none) {
        const Archive& archive = *tree.archive;
        for (std::uint32_t child : archive.children_of(archive.levels[tree.pending]))
            tree.children.emplace(archive.name_of(archive.levels[child]), working_entry(tree.archive, child, &tree));
        // Cleared only after the loop: if making a child throws, the next call tries again, and
        // emplace leaves the children already present alone.
        tree.pending = Level::none;
    }
    return tree.children;
}

std::uint64_t count_entries(const EditTree& tree) {
    // An unexpanded directory is counted from the archive's index, so counting makes no entries.
    // Once expanded with two files, it counts 1 + 1 + 1 = 3.
    if (tree.pending != Level::none) return tree.archive->subtree_size(tree.pending);
    std::uint64_t n = 1;
    for (const auto& [name, child] : tree.children) n += count_entries(*child);
    return n;
}

void check_editable(const Working& working, const EditGeneration& generation, const EditTree& entry) {
    if (working.closed || !generation.open) fail("this working generation is closed; resolve modified again");
    if (working.saving) fail("save is in progress; wait for state=clean or dirty");
    // The whole chain is walked because an entry's own flag may still be true when a directory
    // above it was removed.
    for (const EditBranch* branch = entry.branch.get(); branch != nullptr; branch = branch->parent.get())
        if (!branch->alive) fail("this entry was removed; resolve modified again");
}

void raise_child(infra::Node& dir, std::int32_t kind, std::string_view name, std::uint64_t child) {
    infra::Event event;
    event.kind = kind;
    event.name = name;
    event.child_id = child;
    dir.notify(event);
}

// Anything other than exactly "store", an empty text included, starts as deflate.
std::string initial_compression(const Archive& archive) { return archive.compression == "store" ? "store" : "deflate"; }

}  // namespace zipfs
