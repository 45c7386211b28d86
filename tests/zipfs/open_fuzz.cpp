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
void same_tree(zipfs::Archive& a, const zipfs::Level& x, zipfs::Archive& b, const zipfs::Level& y) {
    require(a.children_of(x).size() == b.children_of(y).size());
    for (const std::uint32_t at : a.children_of(x)) {
        const zipfs::Level& child = a.levels[at];
        const std::string_view name = a.name_of(child);
        require(zipfs::is_one_safe_name(name) && zipfs::is_valid_utf8(name));
        const std::uint32_t found = b.find_child(y, name);
        require(found != zipfs::Level::none);
        const zipfs::Level& other = b.levels[found];
        require(child.file == other.file);
        if (child.file) {
            const zipfs::Entry& mine = a.entry_of(child);
            const zipfs::Entry& theirs = b.entry_of(other);
            require(mine.size == theirs.size);
            const std::string right = zipfs::read_whole(b.materialize(theirs, {})->view);
            try {
                require(zipfs::read_whole(a.materialize(mine, {})->view) == right);
            } catch (const std::exception&) {
                // The writer reads no bytes of an empty entry, so a broken one gets through it.
                require(mine.size == 0);
            }
        } else {
            same_tree(a, child, b, other);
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
        same_tree(*archive, archive->levels[0], *again, again->levels[0]);
    }
    return 0;
}
