// open_archive on arbitrary bytes: it opens or fails with a "zip: " text; every name it
// accepts is safe; and what it opened, written out and opened again, is the same tree.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>

#include "infra/tree/value.hpp"
#include "tests/fuzz/fuzz_input.hpp"
#include "zipfs/names.hpp"
#include "zipfs/nodes.hpp"
#include "zipfs/writer.hpp"

namespace {

using fuzz::require;

zipfs::Limits small_limits() {
    zipfs::Limits limits;
    limits.entry_max = 1 << 20;  // declared sizes beyond this are refused at the open
    limits.entries_max = 4096;
    return limits;
}

std::shared_ptr<zipfs::Archive> open(std::string bytes) {
    infra::MemValue source(std::move(bytes));
    auto mount = zipfs::open_archive(source, "/fuzz", std::make_shared<zipfs::Budget>(), small_limits(), {}, false);
    if (!mount) {
        require(mount.error().starts_with("zip: "));
        return nullptr;
    }
    return mount.value()->archive();
}

// The tree's shape and, where both sides can read them, its bytes; directories implied
// by their files are the same as explicit ones here, since the writer makes every one explicit.
void same_tree(zipfs::Archive& a, const zipfs::Tree& x, zipfs::Archive& b, const zipfs::Tree& y) {
    require(x.children.size() == y.children.size());
    for (const auto& [name, child] : x.children) {
        require(zipfs::is_one_safe_name(name) && zipfs::is_valid_utf8(name));
        auto other = y.children.find(name);
        require(other != y.children.end());
        require(static_cast<bool>(child->entry) == static_cast<bool>(other->second->entry));
        if (child->entry) {
            require(child->entry->size == other->second->entry->size);
            const std::string right = zipfs::read_whole(b.materialize(*other->second->entry, {})->view);
            try {
                require(zipfs::read_whole(a.materialize(*child->entry, {})->view) == right);
            } catch (const std::exception&) {
                // The writer reads no bytes of an empty entry, so a broken one gets through it.
                require(child->entry->size == 0);
            }
        } else {
            same_tree(a, *child, b, *other->second);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto archive = open(std::string(reinterpret_cast<const char*>(data), size));
    if (!archive) return 0;
    auto files = zipfs::make_mount(archive)->lookup("files").value();
    for (const bool store : {true, false}) {
        auto written = zipfs::create(*files, std::make_shared<zipfs::Budget>(), small_limits(), store,
                                     [](infra::Node&) { return infra::Result<void>(); }, {});
        if (!written) {
            // Only an entry that fails its verified first read may stop the write.
            require(written.error().starts_with("zip: "));
            return 0;
        }
        auto again = open(std::move(*written));
        require(again != nullptr && again->skipped == 0);
        same_tree(*archive, *archive->root, *again, *again->root);
    }
    return 0;
}
