/*
 * Turns an opened ZIP mount into an editable workspace and carries out its save, revert and close
 * verbs. The children work from one shared Working record; its mutex is held for short steps and
 * released while a new archive is written and reopened, with the saving flag keeping edits out
 * meanwhile. Save and revert build the next tree aside, swap it in through install_locked, and
 * tell watchers through announce once the mutex is free. init has to run after a shared_ptr owns
 * the workspace.
 */
#include "zipfs/workspace.hpp"

#include <array>

#include <fmt/format.h>

#include "infra/exec/checked.hpp"
#include "infra/exec/exec_context.hpp"
#include "infra/exec/verb_node.hpp"
#include "infra/host/os_dir.hpp"
#include "infra/tree/root.hpp"
#include "infra/tree/value.hpp"
#include "zipfs/edit_nodes.hpp"
#include "zipfs/error.hpp"
#include "zipfs/nodes.hpp"
#include "zipfs/session.hpp"
#include "zipfs/writer.hpp"

namespace zipfs {

namespace {

// This is both the set of names and their listing order. A name added here also needs a branch in
// load, which otherwise answers it with a null node.
constexpr std::array<std::string_view, 9> child_names{"original", "modified", "files",    "state", "error",
                                                      "source",   "info",     "settings", "bin"};
// The children a save or revert makes anew from the next generation.
constexpr std::array<std::string_view, 4> generation_children{"original", "modified", "files", "info"};

std::shared_ptr<infra::FixedDir> fixed_dir(const Archive& archive) {
    auto dir = std::make_shared<infra::FixedDir>();
    dir->set_access(archive.access);
    return dir;
}

// The qualified call goes to MemDir's own adopt, without virtual dispatch, and its result is
// dropped.
void hang(infra::FixedDir& dir, std::string_view name, std::shared_ptr<infra::Node> node) {
    (void)dir.MemDir::adopt(name, std::move(node));
}

// These texts are fixed when the directory is made, which is why info is among generation_children
// and is made anew after a save.
std::shared_ptr<infra::Node> info_dir(const Archive& archive) {
    auto dir = fixed_dir(archive);
    add_text(*dir, archive, "entries", fmt::format("{}", archive.entries));
    add_text(*dir, archive, "skipped", fmt::format("{}", archive.skipped));
    add_text(*dir, archive, "archive-bytes", fmt::format("{}", archive.source.pinned() ? archive.source.length() : 0));
    add_text(*dir, archive, "uncompressed-bytes", fmt::format("{}", archive.uncompressed));
    add_text(*dir, archive, "compression", archive.compression.empty() ? "empty" : archive.compression);
    add_text(*dir, archive, "backing", archive.mmap ? "mmap" : "snapshot");
    add_text(*dir, archive, "mmap",
             "Use zip map on an entry; validated stored data share source bytes, compressed data materialize.");
    return dir;
}

}  // namespace

void add_text(infra::FixedDir& dir, const Archive& archive, std::string_view name, std::string text) {
    hang(dir, name, frozen_text(std::move(text), archive.access));
}

infra::Result<std::shared_ptr<infra::Node>> make_workspace(const std::shared_ptr<infra::Node>& mount,
                                                           infra::NodeRef source, std::string address) {
    auto* opened = dynamic_cast<Mount*>(mount.get());
    if (opened == nullptr || !source) return infra::fail("zip: workspace requires an opened ZIP and a retained source");
    return guarded([&]() -> infra::Result<std::shared_ptr<infra::Node>> {
        auto working = std::make_shared<Working>();
        working->archive = opened->archive();
        working->source = std::move(source);
        working->mount_address = std::move(address);
        // Taken from the archive rather than from a fresh look at the file, so a save compares the
        // file with the stamp recorded there.
        working->host = working->archive->host;
        // Needed before the tree, because build_working_tree writes its entry count into the
        // generation.
        working->edit_generation = std::make_shared<EditGeneration>();
        working->root = build_working_tree(working->archive, *working->edit_generation);
        working->compression = initial_compression(*working->archive);
        auto workspace = std::make_shared<Workspace>(working);
        workspace->set_access(working->archive->access);
        // Kept out of the constructor, where weak_from_this would still be empty.
        workspace->init();
        return workspace;
    });
}

infra::Result<void> close_workspace(infra::Node& node, infra::ExecContext& context, bool discard) {
    auto* workspace = dynamic_cast<Workspace*>(&node);
    if (workspace == nullptr) return infra::fail("zip: this is not a workspace");
    return workspace->close(context, discard);
}

// Edit nodes share the Working record and can outlive the workspace; with these flags set,
// check_editable refuses their edits.
Workspace::~Workspace() {
    std::lock_guard lock(working_->mutex);
    working_->closed = true;
    if (working_->edit_generation) working_->edit_generation->open = false;
}

void Workspace::init() {
    // Weak because the workspace owns the Working record that stores this callback; a shared
    // pointer would form a cycle and neither would be freed.
    std::weak_ptr<infra::Node> self = weak_from_this();
    std::lock_guard lock(working_->mutex);
    working_->on_change = [self] {
        if (auto node = self.lock()) static_cast<Workspace&>(*node).notify_properties();
    };
}

// Tells watchers of the live properties, and only for nodes already in the cache, so telling them
// does not create any. change, announce and close call it with the working mutex released.
void Workspace::notify_properties() {
    auto tell = [](const std::shared_ptr<infra::Node>& node) {
        // The cast also filters out the null pointer that stands for a child not cached.
        if (!std::dynamic_pointer_cast<WorkValue>(node)) return;
        auto text = node->read();
        // A failed read is reported as an empty text, so the event is still raised.
        infra::raise_written(*node, text ? *text : std::string(), std::nullopt);
    };
    tell(cached("state"));
    tell(cached("error"));
    // These two values sit one level down and are reached only when their directory is cached.
    for (auto [dir, name] : {std::pair{"source", "generation"}, std::pair{"settings", "compression"}}) {
        if (auto held = cached(dir))
            if (auto child = held->lookup(name)) tell(*child);
    }
}

infra::Result<std::vector<infra::ChildEntry>> Workspace::list() {
    std::vector<infra::ChildEntry> out;
    out.reserve(child_names.size());
    for (std::string_view name : child_names) {
        auto found = lookup(name);
        // One child that cannot be made fails the whole listing, so a caller does not mistake a
        // partial list for a full one.
        if (!found) return std::unexpected(std::move(found.error()));
        out.push_back({std::string(name), std::move(*found)});
    }
    return out;
}

infra::Result<std::vector<std::string>> Workspace::load_list() {
    return std::vector<std::string>(child_names.begin(), child_names.end());
}

infra::Result<std::shared_ptr<infra::Node>> Workspace::load(std::string_view name) {
    return guarded([&]() -> infra::Result<std::shared_ptr<infra::Node>> {
        // Held for the whole load, so the archive, edit generation and root belong together; a
        // save replaces all three within one hold of this mutex.
        std::lock_guard lock(working_->mutex);
        const std::shared_ptr<Archive>& archive = working_->archive;
        if (name == "original" || name == "files") return make_directory(archive, 0);
        if (name == "modified") return make_edit_node(working_, working_->edit_generation, working_->root);
        // A live value takes a function of the Working record instead of a text, so it can stay in
        // place across a save and does not belong in generation_children.
        if (name == "state")
            return make_work_value(
                working_, [](const Working& w) { return w.state(); }, false);
        if (name == "error")
            return make_work_value(
                working_, [](const Working& w) { return w.error; }, false);
        if (name == "source") {
            auto dir = fixed_dir(*archive);
            // A plain text is enough here, since a save reopens the new archive under the same
            // path; the generation number changes and so is a live value.
            add_text(*dir, *archive, "path", archive->path);
            hang(*dir, "generation",
                 make_work_value(
                     working_, [](const Working& w) { return fmt::format("{}", w.generation); }, false));
            return dir;
        }
        if (name == "info") return info_dir(*archive);
        if (name == "settings") {
            auto dir = fixed_dir(*archive);
            hang(*dir, "compression",
                 make_work_value(
                     working_, [](const Working& w) { return w.compression; }, true));
            return dir;
        }
        if (name == "bin") return make_bin();
        // An unknown name gives a successful result with a null node, not an error.
        return std::shared_ptr<infra::Node>();
    });
}

// load calls this with the working mutex held, so the archive is read without locking; taking the
// mutex again would deadlock, as std::mutex is not recursive.
std::shared_ptr<infra::Node> Workspace::make_bin() {
    auto dir = fixed_dir(*working_->archive);
    std::weak_ptr<infra::Node> self = weak_from_this();
    for (auto [name, usage] : {std::pair{"save", ""}, std::pair{"revert", ""}, std::pair{"close", "[--discard]"}}) {
        auto verb = std::make_shared<infra::VerbNode>(
            usage,
            [self, name](infra::ExecContext& context, const std::vector<std::string>& words) -> infra::Result<int> {
                // A verb may be held after the workspace is gone and then answers with an error.
                // The captured name points to a string literal, so it stays valid as long as the
                // verb does.
                auto node = self.lock();
                if (!node) return infra::fail("zip: workspace no longer exists");
                return static_cast<Workspace&>(*node).run_verb(context, name, words);
            });
        verb->set_access(working_->archive->access);
        hang(*dir, name, std::move(verb));
    }
    return dir;
}

infra::Result<int> Workspace::run_verb(infra::ExecContext& context, std::string_view verb,
                                       const std::vector<std::string>& words) {
    constexpr std::string_view no_arguments = "zip: this verb takes no arguments (close accepts --discard)";
    if (verb == "close") {
        // The first word is the verb itself, so plain close has size 1 and close --discard has
        // size 2.
        if (words.size() > 2 || (words.size() == 2 && words[1] != "--discard")) return infra::fail(no_arguments);
        INFRA_TRY(close(context, words.size() == 2));
        return 0;
    }
    if (words.size() > 1) return infra::fail(no_arguments);
    INFRA_TRY(change(context, verb == "save"));
    return 0;
}

// Runs save and revert in three stages. Under the mutex it checks that edits are allowed, copies
// what the work needs and sets saving. It then does the work, taking the mutex only for brief
// steps. Finally it either announces the new children or records the error and clears saving.
infra::Result<void> Workspace::change(infra::ExecContext& context, bool save) {
    if (auto allowed = infra::checked::allow(context, *this, infra::AccessOp::write); !allowed)
        return infra::fail("zip: " + allowed.error());
    std::shared_ptr<Archive> archive;
    std::shared_ptr<infra::Node> root_node;
    bool store = false;
    EntryMethods methods = EntryMethods::kept;
    std::vector<infra::ChildEntry> replaced;
    {
        std::lock_guard lock(working_->mutex);
        auto editable = guarded([&]() -> infra::Result<void> {
            // The same check that guards edits also refuses a second save or revert while one is
            // running, and both on a closed workspace.
            check_editable(*working_, *working_->edit_generation, *working_->root);
            return {};
        });
        if (!editable) return editable;
        archive = working_->archive;
        // Taken in the same lock as the archive and compression settings, so the writer gets a
        // consistent set.
        root_node = make_edit_node(working_, working_->edit_generation, working_->root);
        store = working_->compression == "store";
        methods = working_->compression_set ? EntryMethods::as_given : EntryMethods::kept;
        // The old nodes are held here because install_locked drops them from the cache, while
        // announce still needs their ids. Children that were not cached get no events.
        for (std::string_view name : generation_children)
            if (auto held = cached(name)) replaced.push_back({std::string(name), std::move(held)});
        // From here until install_locked or the failure path clears it, check_editable refuses
        // edits, so the tree can be written with the mutex released.
        working_->saving = true;
        working_->error.clear();
    }
    notify_properties();

    const Interrupt interrupted = interrupt_of(context);
    // guarded turns the exceptions thrown by fail and must into a failed outcome, so each refusal
    // below reaches the cleanup that clears saving.
    auto outcome = guarded([&]() -> infra::Result<void> {
        // Revert builds a new tree from the archive already open. It does not touch the OS file
        // and leaves the generation number as it was.
        if (!save) {
            auto generation = std::make_shared<EditGeneration>();
            auto root = build_working_tree(archive, *generation);
            {
                std::lock_guard lock(working_->mutex);
                install_locked(std::move(generation), std::move(root));
                working_->compression = initial_compression(*archive);
            }
            print_ok(context, "ZIP changes reverted");
            return {};
        }
        auto* file = dynamic_cast<infra::OsFile*>(working_->source.get());
        if (file == nullptr) fail("save requires an OS source; use mkzip modified <new-file> for other providers");
        if (archive->skipped != 0)
            fail("archive contains skipped entries; use mkzip modified <new-file> to explicitly export the safe tree");
        // The check at the top covers the workspace node only; writing the source file is a
        // separate right.
        if (auto allowed = infra::checked::allow(context, *working_->source.node, infra::AccessOp::write); !allowed)
            fail(allowed.error());
        std::optional<HostStamp> opened;
        {
            std::lock_guard lock(working_->mutex);
            // Copied under the mutex, so the file is stamped without holding it.
            opened = working_->host;
        }
        // Another program's change would be lost without a trace otherwise.
        if (!opened || host_stamp(*file) != opened)
            fail("the OS file changed since it was opened; reopen it or use mkzip modified <new-file>");
        print_line(context, "Saving ZIP: " + archive->path);
        // The new archive is built completely in memory; the OS file is still untouched at this
        // point.
        const std::string bytes = infra::must(zipfs::create(*root_node, archive->budget, archive->limits, store,
                                                            access_check_of(context), interrupted, methods),
                                              "zip");
        const auto held = charge(archive->budget, bytes.size(), false, archive->limits);
        auto value = std::make_shared<infra::MemValue>(bytes);
        value->set_access(archive->access);
        // The finished bytes are opened again and their working tree is built before anything is
        // written, so a result that cannot be read back or breaks a limit fails with the original
        // file intact.
        auto mount = infra::must(
            open_archive(*value, archive->path, archive->budget, archive->limits, interrupted, false), "zip");
        std::shared_ptr<Archive> next = mount->archive();
        auto generation = std::make_shared<EditGeneration>();
        auto root = build_working_tree(next, *generation);
        // The last point where an interrupt stops the save; after it the file is written without
        // another test.
        if (interrupted()) fail("save interrupted; original file unchanged");
        infra::must(working_->source.node->write(bytes), "zip");
        // Stamped after the write, so the next save does not take this one for another program's
        // change.
        const auto written = host_stamp(*file);
        {
            std::lock_guard lock(working_->mutex);
            // Tree, archive, stamp and number change in one hold of the mutex, so load cannot pair
            // the new tree with the old archive. Nodes from the old generation keep the old
            // archive alive through their own pointers.
            install_locked(std::move(generation), std::move(root));
            working_->archive = next;
            working_->host = written;
            ++working_->generation;
        }
        print_ok(context, "ZIP saved: " + next->path);
        return {};
    });
    if (!outcome) {
        {
            std::lock_guard lock(working_->mutex);
            // The tree and dirty flag are left alone, so after a refused save the edits are still
            // there and it can be tried again.
            working_->saving = false;
            working_->error = outcome.error();
        }
        notify_properties();
        return outcome;
    }
    announce(replaced);
    return {};
}

// The caller holds the working mutex. The old generation is closed before its pointer is replaced,
// since nodes made in it keep their own reference and learn from that flag that they are out of
// date.
void Workspace::install_locked(std::shared_ptr<EditGeneration> generation, std::shared_ptr<EditTree> root) {
    working_->edit_generation->open = false;
    working_->edit_generation = std::move(generation);
    working_->root = std::move(root);
    working_->dirty = false;
    working_->compression_set = false;
    working_->saving = false;
    // Dropped from the cache so that the next lookup goes to load and builds them from the new
    // state.
    for (std::string_view name : generation_children) forget(name);
}

// Must run with the working mutex released, because lookup can lead to load, which takes it.
void Workspace::announce(const std::vector<infra::ChildEntry>& replaced) {
    for (const infra::ChildEntry& old : replaced) {
        // Each replaced child gives a pair of events under one name: deleted with the old node's
        // id, then created with the new node's. If the lookup fails, only the deletion is
        // reported.
        raise_child(*this, infra::event_kind::deleted, old.name, old.node->id());
        if (auto fresh = lookup(old.name); fresh && *fresh)
            raise_child(*this, infra::event_kind::created, old.name, (*fresh)->id());
    }
    notify_properties();
    infra::raise_written(*this, {}, std::nullopt);
}

infra::Result<void> Workspace::close(infra::ExecContext& context, bool discard) {
    INFRA_TRY(infra::checked::allow(context, *this, infra::AccessOp::remove));
    const infra::path at(working_->mount_address);
    // Resolved before any flag changes, so a parent that cannot be found leaves the workspace open
    // and usable.
    auto parent = INFRA_TRY(infra::resolve_passive(at.parent().str()));
    {
        std::lock_guard lock(working_->mutex);
        if (working_->closed) return infra::fail("zip: workspace is already closed");
        if (working_->saving) return infra::fail("zip: save is in progress");
        if (working_->dirty && !discard) return infra::fail("zip: unsaved changes; save, revert, or close --discard");
        // Set in the same lock as the tests above, so no edit or save can start between finding
        // the workspace idle and closing it.
        working_->closed = true;
        working_->edit_generation->open = false;
    }
    // The flags are not rolled back if this fails: the workspace stays closed to edits even though
    // it was not taken out of its parent.
    if (!parent.node->retract(at.name(), shared_from_this()))
        return infra::fail("zip: mount changed while closing; old workspace is now read-only");
    notify_properties();
    print_ok(context, "ZIP closed: " + working_->mount_address);
    return {};
}

}  // namespace zipfs
