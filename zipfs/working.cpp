#include "zipfs/working.hpp"

#include "zipfs/error.hpp"
#include "zipfs/nodes.hpp"

namespace zipfs {

std::string Working::state() const {
    if (closed) return "closed";
    if (saving) return "saving";
    return dirty ? "dirty" : "clean";
}

std::shared_ptr<EditTree> build_working_tree(const std::shared_ptr<Archive>& archive, const Tree& level,
                                             EditGeneration& generation, const EditTree* parent) {
    auto tree = std::make_shared<EditTree>();
    tree->branch = std::make_shared<EditBranch>();
    if (parent != nullptr) tree->branch->parent = parent->branch;
    if (level.entry) {
        tree->directory = false;
        tree->archive = archive;
        tree->entry = level.entry.get();
    }
    tree->modified = level.modified;
    for (const auto& [name, child] : level.children) {
        if (++generation.entries > archive->limits.entries_max) fail("working tree exceeds entries-max");
        tree->children.emplace(name, build_working_tree(archive, *child, generation, tree.get()));
    }
    return tree;
}

void check_editable(const Working& working, const EditGeneration& generation, const EditTree& entry) {
    if (working.closed || !generation.open) fail("this working generation is closed; resolve modified again");
    if (working.saving) fail("save is in progress; wait for state=clean or dirty");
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

std::string initial_compression(const Archive& archive) { return archive.compression == "store" ? "store" : "deflate"; }

}  // namespace zipfs
