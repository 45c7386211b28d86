/*
 * Keeps the table of storage kinds, from name to factory, and gives FileStore its default answers.
 * A provider registers a factory once; make_file_store later looks the kind up and builds a store
 * for one device. One mutex guards the table.
 */
#include "plugins/devices/cpp/dev/store.hpp"
#include "infra/tree/result.hpp"

#include <map>
#include <mutex>
#include <stdexcept>

namespace dev {

namespace {

constexpr const char* cannot_change = "this instrument's storage cannot be changed from here";

// The mutex is constant-initialised and the map made on first use, so a provider may
// register from any static initialiser, whatever the order of the libraries.
std::mutex registry_mutex;

// The transparent comparison lets find take a string_view without building a string.
std::map<std::string, FileStoreFactory, std::less<>>& registry() {
    static std::map<std::string, FileStoreFactory, std::less<>> kinds;
    return kinds;
}

}  // namespace

FileStore::~FileStore() = default;

// This and the defaults below refuse, so a read-only provider needs to supply only list, stat and
// read.
infra::Result<void> FileStore::write_file(std::string_view, std::string_view) {
    return infra::fail("this instrument's storage cannot be written from here");
}

infra::Result<void> FileStore::remove(std::string_view, bool) { return infra::fail(cannot_change); }

infra::Result<void> FileStore::make_directory(std::string_view) { return infra::fail(cannot_change); }

infra::Result<void> FileStore::write(std::string_view, std::uint64_t, std::string_view) {
    return infra::fail("this instrument's storage takes a whole file, not a position in one");
}

bool FileStore::is_block() const { return false; }

void register_file_store(std::string_view name, FileStoreFactory factory) {
    if (name.empty() || !factory) throw std::invalid_argument("file store needs a name and a factory");
    std::lock_guard lock(registry_mutex);
    // try_emplace leaves an existing entry alone, so the first registration stands when a second
    // one throws.
    if (!registry().try_emplace(std::string(name), std::move(factory)).second)
        throw std::invalid_argument("file store kind is already registered: " + std::string(name));
}

std::shared_ptr<FileStore> make_file_store(std::string_view kind, const infra::path& device) {
    FileStoreFactory factory;
    {
        std::lock_guard lock(registry_mutex);
        auto found = registry().find(kind);
        if (found == registry().end()) return nullptr;
        // Copied out, so the factory may itself use the registry without deadlocking on its mutex.
        factory = found->second;
    }
    return factory(device);
}

std::vector<std::string> file_store_kinds() {
    std::lock_guard lock(registry_mutex);
    std::vector<std::string> names;
    names.reserve(registry().size());
    for (const auto& [name, factory] : registry()) names.push_back(name);
    return names;
}

}  // namespace dev
