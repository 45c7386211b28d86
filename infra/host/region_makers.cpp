/*
 * Puts regions into the tree as nodes and finds them again by address. The single-region makers
 * prepare the region before inserting its node, so a failed sizing or import inserts nothing. The
 * ring maker inserts an empty directory first, fills it through make_region under a guard and an
 * owner pin, and commits only once the directory proves to be still in place.
 */
#include "infra/host/region_node.hpp"

#include "infra/tree/create.hpp"
#include "infra/tree/dir.hpp"
#include "infra/tree/owner.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/root.hpp"

#include <fmt/format.h>

namespace infra {

std::shared_ptr<Region> region_at(const path& address) {
    auto ref = resolve(address);
    // An address that does not resolve and a node of another kind both give null, so callers
    // cannot tell them apart.
    if (!ref) return nullptr;
    auto node = std::dynamic_pointer_cast<RegionNode>(ref->node);
    return node ? node->region() : nullptr;
}

Result<path> make_region(const path& at, std::uint64_t size, Owner* owner, RegionBacking backing) {
    // Built with size 0 because the constructor throws when sizing fails, while set_size returns
    // the failure as a Result. A size of 0 leaves the region unsized.
    auto node = std::make_shared<RegionNode>(std::make_shared<Region>(0, std::filesystem::path{}, backing));
    if (size > 0) INFRA_TRY(node->region()->set_size(size));
    INFRA_TRY(unchecked::insert(at, node, owner));
    return at;
}

Result<path> make_region_ring(const path& at, std::uint64_t count, std::uint64_t size, Owner* owner,
                              RegionBacking backing) {
    if (count == 0) return fail("a ring of nought regions holds nothing");
    const auto parent_address = at.parent();
    const std::string name(at.name());
    INFRA_TRY(unchecked::mkdirp(parent_address, nullptr, true));
    auto parent = INFRA_TRY(resolve(parent_address));
    path bound;
    try {
        bound = bind(parent_address, parent);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    bound /= name;

    auto dir = std::make_shared<MemDir>();
    INFRA_TRY(unchecked::insert(bound, dir, owner));
    PublishGuard guard(*parent.node, name, dir);

    // An owner that closes meanwhile must not withdraw the ring halfway.
    std::optional<OwnerPin> pin;
    if (auto state = dir->owner()) pin = OwnerState::try_pin(state);
    // Releases the pin on early returns too; exceptions stop here, since one leaving a destructor
    // would end the process.
    struct Unpin {
        std::optional<OwnerPin>& pin;
        ~Unpin() {
            if (!pin) return;
            try {
                pin->release();
            } catch (...) {}
        }
    } unpin{pin};

    // A count of 3 makes children 0, 1 and 2, the values id % 3 can take.
    for (std::uint64_t i = 0; i < count; ++i)
        INFRA_TRY(make_region(bound / fmt::format("{}", i), size, owner, backing));
    Meta meta;
    meta.caption = "Regions";
    meta.hint = "a ring of blocks — the writer picks an instance by id % count";
    meta.section = "io";
    INFRA_TRY(unchecked::set_meta(bound, std::move(meta)));
    // Compares node identity, as another directory may have taken the name meanwhile; the guard
    // then stays uncommitted.
    auto again = parent.node->lookup(name);
    if (!again || *again != dir) return fail("the region group was replaced during construction");
    guard.commit();
    return at;
}

Result<path> publish_file_window(const path& at, const std::filesystem::path& host_path, std::uint64_t offset,
                                 std::optional<std::uint64_t> length, Owner* owner) {
    auto region = INFRA_TRY(import_file_window(host_path, offset, length));
    auto node = std::make_shared<RegionNode>(std::move(region));
    INFRA_TRY(unchecked::insert(at, node, owner));
    return at;
}

}  // namespace infra
