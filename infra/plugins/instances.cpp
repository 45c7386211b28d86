/*
 * Makes, finds and releases the instances of a catalog, each a directory whose "kind" child leads
 * to the constructed object. Making one first inserts the directory, which reserves the name, and
 * then finish() runs the kind's maker on it and hangs the "kind" node last. Lookups go through
 * that node, so an instance is found only once it is complete. The owner created with a catalog
 * instance is shared by its directory and its kind node, and closing it is how the instance is
 * released. The create and drop verbs are wrappers over these functions.
 */
#include "infra/plugins/instances.hpp"

#include <atomic>
#include <limits>
#include <mutex>
#include <stdexcept>

#include <fmt/format.h>

#include "infra/exec/exec_context.hpp"
#include "infra/exec/session.hpp"
#include "infra/exec/verb_node.hpp"
#include "infra/plugins/kinds.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/dir.hpp"
#include "infra/tree/node_ref.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/owner.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/root.hpp"
#include "infra/tree/value.hpp"

namespace infra {

// The kind node of an instance made in a catalog: reads the kind name, holds the object.
class Instance final : public Node {
public:
    Instance(std::shared_ptr<Owner> owner, std::string text) : owner_(std::move(owner)), text_(std::move(text)) {}
    NodeKind kind() const override { return NodeKind::value; }
    Result<std::string> read() override { return text_; }

    const std::shared_ptr<Owner>& owner_handle() const noexcept { return owner_; }
    // Hands out a shared reference copied under the lock, so the object outlives the call even if
    // set_object replaces it meanwhile.
    std::shared_ptr<void> object() const {
        std::lock_guard lock(mutex_);
        return object_;
    }
    void set_object(std::shared_ptr<void> object) {
        std::lock_guard lock(mutex_);
        object_ = std::move(object);
    }

private:
    std::shared_ptr<Owner> owner_;
    std::string text_;
    // Guards object_ only; the owner and the text are fixed at construction.
    mutable std::mutex mutex_;
    std::shared_ptr<void> object_;
};

namespace {

// The directory of an instance made in a catalog; it keeps the instance's owner.
class InstanceDir final : public MemDir {
public:
    // Having the owner here as well lets release_instance reach it while the maker is still
    // running and no "kind" node exists.
    explicit InstanceDir(std::shared_ptr<Owner> owner) : owner_(std::move(owner)) {}
    const std::shared_ptr<Owner>& owner_handle() const noexcept { return owner_; }

private:
    std::shared_ptr<Owner> owner_;
};

// Kind node for objects placed outside a catalog's own making. Its object is fixed at
// construction, so it needs no lock, and as it is not an Instance, find_instance does not return
// it.
class HeldKind final : public Node {
public:
    HeldKind(std::string text, std::shared_ptr<void> object) : text_(std::move(text)), object_(std::move(object)) {}
    NodeKind kind() const override { return NodeKind::value; }
    Result<std::string> read() override { return text_; }

private:
    std::string text_;
    std::shared_ptr<void> object_;
};

std::shared_ptr<Node> held_kind(std::string_view kind, std::shared_ptr<void> object) {
    return std::make_shared<HeldKind>(std::string(kind), std::move(object));
}

// Compares the node itself, not just the name: if the directory was removed and another took its
// name, this is false.
bool holds(const NodeRef& parent, std::string_view name, const std::shared_ptr<Node>& node) {
    return parent.node->child(name) == node;
}

std::string let_go(const path& address) { return fmt::format("{}: let go while it was being made", address.str()); }

// Runs the maker on the reserved directory and hangs the kind node made from its object.
// The reservation is retracted on every way out but success.
infra::Result<path> finish(const KindInfo& kind, const NodeRef& parent, const path& address,
                           const std::shared_ptr<Node>& dir, Owner& owner, const std::vector<std::string>& options,
                           const std::function<std::shared_ptr<Node>(std::shared_ptr<void>)>& kind_node,
                           const std::function<void(std::shared_ptr<void>)>& store) {
    std::string name(address.name());
    if (!holds(parent, name, dir)) return fail(let_go(address));
    PublishGuard guard(*parent.node, name, dir);

    // Stays as the answer when the address no longer resolves to the reserved directory, in which
    // case the maker is not run.
    infra::Result<std::shared_ptr<void>> made = fail("the reserved instance is gone");
    {
        auto found = resolve(address);
        if (found && found->node == dir) {
            try {
                path bound = bind(address, *found);
                made = kind.make(*found, bound, owner, options);
            } catch (const std::exception& e) {
                made = fail(e.what());
            } catch (...) {
                made = fail("the maker threw an unknown exception");
            }
        }
    }
    if (!made) return fail(std::move(made.error()));
    // The maker runs foreign code and may take long, so the reservation can have gone meanwhile;
    // its object is then dropped with the result.
    if (!holds(parent, name, dir)) return fail(let_go(address));
    if (!*made) return fail("the maker returned no object");
    // Must come before the insertion: once "kind" is visible, instance_object may ask for the
    // object, and the move below empties this copy.
    if (store) store(*made);
    auto inserted = dir->insert("kind", kind_node(std::move(*made)));
    if (!inserted) return fail(std::move(inserted.error()));
    // The insertion above went into the directory itself and succeeds even if that no longer hangs
    // in its parent, so this is looked at once more before the commit.
    if (!holds(parent, name, dir)) return fail("the instance was removed during publication");
    guard.commit();
    return address;
}

std::shared_ptr<InstanceDir> instance_dir_at(const path& address) {
    auto found = resolve(address);
    if (!found) return nullptr;
    return std::dynamic_pointer_cast<InstanceDir>(found->node);
}

path instance_address(std::string_view catalog, std::string_view id) {
    path out = live_dir(catalog);
    out /= id;
    return out;
}

// A catalog verb prints its refusal as a declared verb does, and runs with status 1.
std::shared_ptr<Node> catalog_verb(std::string usage, VerbRun run) {
    // The inner function reports refusals as failed Results; this wrapper alone turns them into
    // printed errors, so the verbs below can use fail and INFRA_TRY freely.
    return std::make_shared<VerbNode>(
        std::move(usage),
        [run = std::move(run)](ExecContext& context, const std::vector<std::string>& words) -> infra::Result<int> {
            auto status = run(context, words);
            if (status) return *status;
            return context.error(status.error());
        });
}

}  // namespace

// An empty id is replaced by a generated one, which the caller gets back through the reference. A
// name the caller chose is tried once.
infra::Result<path> make_instance(std::string_view catalog, std::string_view kind_name, std::string& id,
                                  const path& about, const std::vector<std::string>& options) {
    auto kind = INFRA_TRY(find_kind(catalog, kind_name));
    path live = live_dir(catalog);
    INFRA_TRY(unchecked::mkdirp(live, nullptr, true));
    bool generated = id.empty();
    if (generated) id = next_instance_name();
    for (;;) {
        // Keeps the address directly below the live directory: "a/b" or ".." would lead elsewhere.
        if (id == "." || id == ".." || id.find('/') != std::string::npos)
            return fail("an instance's name is one word, not a path");
        path address = live / id;
        // Made anew on each round, because the owner is named after the address and a retry
        // changes that.
        auto owner = std::make_shared<Owner>(address.str());
        auto dir = std::make_shared<InstanceDir>(owner);
        auto instance = std::make_shared<Instance>(owner, std::string(kind_name) + "\n");
        // The root as about means there is nothing to refer to, and the entry is left out.
        if (!about.is_root()) (void)dir->MemDir::insert("about", std::make_shared<MemValue>(about.str() + "\n"));
        (void)dir->MemDir::insert("definition", std::make_shared<LinkNode>(kind_path(kind).str()));

        auto parent = INFRA_TRY(resolve(live));
        auto inserted = unchecked::insert(address, dir, owner.get());
        if (!inserted) {
            // Another name is tried only if the generated one turns out to be taken. Other
            // failures would repeat with each new name and keep the loop going, so they are
            // returned.
            if (generated && parent.node->child(id)) {
                id = next_instance_name();
                continue;
            }
            return fail(std::move(inserted.error()));
        }
        // The Instance exists already and has only to receive its object: the store callback fills
        // it, and the node callback ignores its argument. Capturing by reference is enough, as
        // finish() calls both before it returns.
        return finish(
            kind, parent, address, dir, *owner, options,
            [&instance](std::shared_ptr<void>) -> std::shared_ptr<Node> { return instance; },
            [&instance](std::shared_ptr<void> object) { instance->set_object(std::move(object)); });
    }
}

// Makes an instance at an address of the caller's choice and under the caller's owner. The
// directory is a plain MemDir and the kind node a HeldKind, so the catalog's lookups and its drop
// verb do not treat it as theirs; its life follows the given owner.
infra::Result<path> make_instance_at(std::string_view catalog, std::string_view kind_name, const path& address,
                                     Owner& owner, const std::vector<std::string>& options) {
    auto kind = INFRA_TRY(find_kind(catalog, kind_name));
    if (exists(address)) return fail(fmt::format("{}: already there", address.str()));
    auto dir = std::make_shared<MemDir>();
    (void)dir->insert("definition", std::make_shared<LinkNode>(kind_path(kind).str()));
    auto parent = INFRA_TRY(resolve(address.parent()));
    INFRA_TRY(unchecked::insert(address, dir, &owner));
    std::string text(kind_name);
    return finish(kind, parent, address, dir, owner, options,
                  [&text](std::shared_ptr<void> object) { return held_kind(text, std::move(object)); }, {});
}

infra::Result<void> hang_held_kind(const path& address, std::string_view kind, std::shared_ptr<void> object,
                                   Owner* owner) {
    if (!object) return fail("kind must hold a constructed object");
    return unchecked::insert(address, held_kind(kind, std::move(object)), owner);
}

std::shared_ptr<Instance> find_instance(std::string_view catalog, std::string_view id) {
    // Null covers several cases: nothing there, an instance still being made, or a "kind" node of
    // another type, such as one hung by hang_held_kind.
    auto found = resolve(instance_address(catalog, id) / "kind");
    if (!found) return nullptr;
    return std::dynamic_pointer_cast<Instance>(found->node);
}

std::shared_ptr<void> instance_object(std::string_view catalog, std::string_view id) {
    auto instance = find_instance(catalog, id);
    return instance ? instance->object() : nullptr;
}

std::shared_ptr<Owner> instance_owner(std::string_view catalog, std::string_view id) {
    auto instance = find_instance(catalog, id);
    return instance ? instance->owner_handle() : nullptr;
}

infra::Result<path> instance_path(std::string_view catalog, std::string_view id) {
    if (!find_instance(catalog, id)) return fail("{}: no such instance in {}", id, catalog);
    return instance_address(catalog, id);
}

std::vector<std::string> list_instances(std::string_view catalog) {
    std::vector<std::string> out;
    // Names that are merely reserved, or whose kind node is not an Instance, are left out.
    for (auto& name : unchecked::list_names(live_dir(catalog)))
        if (find_instance(catalog, name)) out.push_back(std::move(name));
    return out;
}

infra::Result<void> release_instance(std::string_view catalog, std::string_view id) {
    std::shared_ptr<Owner> owner = instance_owner(catalog, id);
    if (!owner) {
        // Reached when there is no "kind" node yet, so an instance can be let go during its
        // making; finish() then notices that its directory is gone and refuses.
        if (auto dir = instance_dir_at(instance_address(catalog, id))) owner = dir->owner_handle();
    }
    if (owner) owner->state()->close();
    return {};
}

std::shared_ptr<Node> make_drop_verb(std::string catalog) {
    return catalog_verb(
        "<id> — let one go, with everything in it",
        [catalog](ExecContext& context, const std::vector<std::string>& words) -> infra::Result<int> {
            if (words.size() < 2 || words[1].empty()) return fail("usage: drop <id>");
            path address = instance_address(catalog, words[1]);
            auto dir = instance_dir_at(address);
            // Only something present that is not an InstanceDir is refused. With nothing at the
            // address the verb goes on, the release has no owner to close, and the answer is still
            // "gone".
            if (!dir && exists(address))
                return fail(fmt::format("{}: not this catalog's to drop — whoever made it owns it", address.str()));
            // What a session with more rights made stays until one with as many lets it go.
            const Privilege level = context.privilege ? context.privilege->load() : Privilege::user;
            // A lower number means more rights. With the session at 2, an instance made at 1 is
            // refused, while one made at 2 or 3 may go. A context without a privilege counts as
            // user.
            if (dir && static_cast<unsigned>(dir->made_at()) < static_cast<unsigned>(level)) {
                const std::string_view made = privilege_name(dir->made_at());
                return fail("{} was made at {} — letting it go needs {}; {}", address.str(), made, made,
                            raise_advice(context.session, dir->made_at()));
            }
            // Lets go of this verb's own reference first, so that it does not keep the directory
            // alive through the release.
            dir.reset();
            (void)release_instance(catalog, words[1]);
            if (context.out) context.out->write(fmt::format("{}{}: gone{}\n", sgr::green, address.str(), sgr::reset));
            return 0;
        });
}

std::shared_ptr<Node> make_create_verb(std::string catalog, std::string kind) {
    return catalog_verb(
        "[id] [address] [options] — make one: answers its address",
        [catalog, kind](ExecContext& context, const std::vector<std::string>& words) -> infra::Result<int> {
            std::string id;
            path about;
            // Word 0 is the verb itself. A word with a slash is the address, resolved against the
            // working directory, another is the id, and the last of each wins. Thus "create left
            // docs/a --wide x" gives the id "left" and the address "docs/a"; scanning stops at
            // "--wide", so "x" is not taken for an id.
            for (std::size_t i = 1; i < words.size(); ++i) {
                const std::string& word = words[i];
                if (word.empty()) continue;
                if (word.size() >= 2 && word.starts_with("--")) break;
                if (word.find('/') != std::string::npos)
                    about = path(resolve_path_text(context.cwd ? *context.cwd : std::string("/"), word));
                else
                    id = word;
            }
            // The maker gets all the words as its options, including the verb's name, the id and
            // the address, and has to pick out its own.
            auto made = INFRA_TRY(make_instance(catalog, kind, id, about, words));
            return context.answer(made);
        });
}

}  // namespace infra
