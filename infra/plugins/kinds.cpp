/*
 * Keeps the process-wide list of kinds and mirrors it into the tree, each kind with a create verb
 * under its catalog. A registration is checked and recorded first; it is published at once if the
 * boot phase has run and no plug-in load is under way, and otherwise waits for a later
 * publication. The mutex guards the list alone and is let go before the tree is touched, so a
 * kind's define may call back into the registry.
 */
#include "infra/plugins/kinds.hpp"

#include <mutex>
#include <stdexcept>

#include <fmt/format.h>

#include "infra/plugins/instances.hpp"
#include "infra/plugins/plugins.hpp"
#include "infra/plugins/startup.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/owner.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/root.hpp"

namespace infra {

namespace {

struct KindRegistry {
    std::mutex mutex;
    std::vector<KindInfo> kinds;
};

KindRegistry& kind_registry() {
    // Built on the first call, so a registration made during static initialisation finds it ready.
    static KindRegistry state;
    return state;
}

// Everything the catalogs publish, except the catalog directories themselves.
Owner& kinds_owner() {
    static Owner owner("kinds");
    return owner;
}

// The pointer leads into the vector, which a later push_back may move: use it only while holding
// the registry's mutex.
const KindInfo* find_exact(const std::vector<KindInfo>& kinds, std::string_view catalog, std::string_view name) {
    for (const auto& kind : kinds)
        if (kind.catalog == catalog && kind.name == name) return &kind;
    return nullptr;
}

void publish_root(std::string_view catalog) {
    path dir(catalog);
    must(unchecked::mkdirp(dir, nullptr, true));
    Owner& owner = kinds_owner();
    path live = dir / "live";
    must(unchecked::mkdirp(live, &owner, true));
    // Runs again for each kind of the same catalog; a caption already there is kept.
    if (unchecked::stat(live).caption.empty()) {
        Meta about;
        about.caption = "What is open";
        about.hint = "Instances created by this catalog";
        must(unchecked::set_meta(live, std::move(about)));
    }
    must(unchecked::mkdirp(dir / "bin", &owner, true));
    path drop = dir / "bin" / "drop";
    if (is_executable(drop)) return;
    auto inserted = unchecked::insert(drop, make_drop_verb(std::string(catalog)), &owner);
    // Another publisher may have won the race for the name.
    if (!inserted && !is_executable(drop)) throw std::runtime_error(inserted.error());
}

void publish_one(const KindInfo& kind) {
    Owner& owner = kinds_owner();
    path registration = kind_path(kind);
    must(unchecked::mkdirp(registration.parent(), &owner, true));
    must(unchecked::mkdirp(registration, &owner, true));
    auto found = must(resolve(registration));
    path bound = bind(registration, found);
    found.reset();

    // Comes before the check for the create verb, so a republished kind runs its define again
    // although its verb is already in place.
    if (kind.define) kind.define(bound, owner);
    path create = registration / "bin" / "create";
    if (is_executable(create)) return;
    must(unchecked::mkdirp(registration / "bin", &owner, true));
    auto inserted = unchecked::insert(create, make_create_verb(kind.catalog, kind.name), &owner);
    if (!inserted && !is_executable(create)) throw std::runtime_error(inserted.error());
}

}  // namespace

void register_kind(KindInfo info) {
    if (info.catalog.empty() || info.catalog.front() != '/' || info.name.empty() || info.make == nullptr)
        throw std::invalid_argument("a kind needs an absolute catalog, a name and a maker");
    // The leading slash lets a relative name go through the absolute-path normaliser: "view/trend"
    // is tried as "/view/trend" and must come back unchanged.
    if (info.name.front() == '/' || info.name.find('\0') != std::string::npos ||
        "/" + info.name != normalize_path_text("/" + info.name))
        throw std::invalid_argument("a kind name must be a normalized relative catalog path");
    // Lookups compare catalogs as plain text, so one spelling is stored.
    info.catalog = path(info.catalog).str();

    auto& r = kind_registry();
    {
        std::lock_guard lock(r.mutex);
        if (const KindInfo* known = find_exact(r.kinds, info.catalog, info.name)) {
            if (known->define == info.define && known->make == info.make) return;
            throw std::runtime_error(fmt::format("kind already registered: {}/registered/{}", info.catalog, info.name));
        }
    }
    // A queued registration runs this whole function again later, checks included.
    if (defer_registration(fmt::format("kind:{}/{}", info.catalog, info.name), [info] { register_kind(info); })) return;
    {
        std::lock_guard lock(r.mutex);
        // The lock was released in between, so the name is looked up again before it is added.
        if (find_exact(r.kinds, info.catalog, info.name))
            throw std::runtime_error("kind registration raced another registration: " + info.name);
        r.kinds.push_back(info);
    }
    // Inside a plug-in load the loader publishes once the load is through.
    if (in_module_scope()) return;
    if (!startup_phase_ran(Startup::boot)) return;
    publish_root(info.catalog);
    publish_one(info);
}

void republish_kind(const KindInfo& info) {
    // The stored catalog is normalised, so the caller's must be too before the two records are
    // compared field by field.
    const KindInfo kind{path(info.catalog).str(), info.name, info.define, info.make};
    {
        auto& r = kind_registry();
        std::lock_guard lock(r.mutex);
        const KindInfo* known = find_exact(r.kinds, kind.catalog, kind.name);
        if (!known || !(*known == kind)) throw std::invalid_argument("not a registered kind: " + kind.name);
    }
    // Before the tree is built, the first publication shows the registration as it is then.
    if (in_module_scope() || !startup_phase_ran(Startup::boot)) return;
    publish_one(kind);
}

std::vector<KindInfo> registered_kinds() {
    auto& r = kind_registry();
    std::lock_guard lock(r.mutex);
    return r.kinds;
}

// The catalog must be given in its normalised spelling. With only "view/trend" registered, "trend"
// finds it; a kind named exactly "trend" would win, and two names ending in "/trend" make the
// short form an error. The result is a copy, good after the lock is gone.
infra::Result<KindInfo> find_kind(std::string_view catalog, std::string_view name) {
    auto& r = kind_registry();
    std::lock_guard lock(r.mutex);
    if (const KindInfo* exact = find_exact(r.kinds, catalog, name)) return *exact;
    const KindInfo* found = nullptr;
    for (const auto& kind : r.kinds) {
        if (kind.catalog != catalog) continue;
        auto slash = kind.name.rfind('/');
        if (slash == std::string::npos || std::string_view(kind.name).substr(slash + 1) != name) continue;
        if (found) return fail("{}: ambiguous kind in {}; use its full registered name", name, catalog);
        found = &kind;
    }
    if (!found) return fail("{}: no such kind in {}", name, catalog);
    return *found;
}

path kind_path(const KindInfo& kind) {
    path out(kind.catalog);
    out /= "registered";
    out /= kind.name;
    return out;
}

path live_dir(std::string_view catalog) {
    path out(catalog);
    out /= "live";
    return out;
}

void publish_kind_roots() {
    // Walks a copy of the list, so kinds registered meanwhile do not disturb the loop.
    for (const KindInfo& kind : registered_kinds()) {
        publish_root(kind.catalog);
        publish_one(kind);
    }
}

}  // namespace infra
