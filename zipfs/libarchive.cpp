/*
 * Loads libarchive at run time and fills a table of function pointers that callers use in place of
 * linked symbols. The first call to libarchive() does the loading, and later calls return the same
 * table.
 */
#include "zipfs/libarchive.hpp"

#include <dlfcn.h>

#include <string>

#include "zipfs/error.hpp"

namespace zipfs {
namespace {

// The name Debian's libarchive has carried since 3.0.
constexpr const char* libarchive_file = "libarchive.so.13";

const Libarchive* load() {
    // RTLD_NOW makes unresolved symbols fail here and not in the middle of an archive, and
    // RTLD_LOCAL keeps the library's symbols out of later lookups.
    void* handle = ::dlopen(libarchive_file, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        // dlerror may return null, so the file name stands in below.
        const char* why = ::dlerror();
        fail(std::string("libarchive cannot be loaded (scripts/setup installs it): ") + (why ? why : libarchive_file));
    }
    auto* loaded = new Libarchive;
#define ZIPFS_LIBARCHIVE_TAKE(name)                                                                     \
    loaded->name = reinterpret_cast<decltype(&::name)>(::dlsym(handle, #name));                         \
    if (loaded->name == nullptr) {                                                                      \
        delete loaded;                                                                                  \
        fail(std::string(libarchive_file) + " has no " #name ": a libarchive this old cannot be used"); \
    }
    ZIPFS_LIBARCHIVE_FUNCTIONS(ZIPFS_LIBARCHIVE_TAKE)
#undef ZIPFS_LIBARCHIVE_TAKE
    return loaded;
}

}  // namespace

// Concurrent first callers wait for one load, and the table is never freed, so the reference stays
// valid.
const Libarchive& libarchive() {
    // A throwing first call leaves it unset: the next call tries again.
    static const Libarchive* const loaded = load();
    return *loaded;
}

}  // namespace zipfs
