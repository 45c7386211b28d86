/*
 * Keeps one process-wide, append-only table of record descriptors behind a mutex. Registration
 * checks the name and adds the entry under a single lock; lookups and listings scan linearly and
 * hand out copies, so callers hold nothing inside the registry except a descriptor's name view.
 * The field table an entry points to is not copied and must outlive its use.
 */
#include "plugins/devices/cpp/schema/registry.hpp"

#include <deque>
#include <mutex>
#include <stdexcept>

namespace schema {

namespace {

struct Entry {
    std::string key;
    NamedDescriptor descriptor;
};

// A deque, so that entries never move and the names that view their keys stay valid.
struct Registry {
    std::mutex mutex;
    std::deque<Entry> entries;
};

// Built on first use, so registration from another file's static initializer finds it ready.
Registry& registry() {
    static Registry instance;
    return instance;
}

bool name_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '/' || c == '.';
}

bool valid_relative_name(std::string_view name) {
    if (name.empty() || name.front() == '/' || name.back() == '/' || name.find("//") != std::string_view::npos)
        return false;
    for (char c : name)
        if (!name_character(c)) return false;
    return true;
}

// Compares whole segments: "a/../b" is refused, "a..b" is not.
bool traverses(std::string_view name) {
    while (true) {
        std::size_t cut = name.find('/');
        std::string_view segment = name.substr(0, cut);
        if (segment == "." || segment == "..") return true;
        if (cut == std::string_view::npos) return false;
        name.remove_prefix(cut + 1);
    }
}

// The caller must hold the mutex.
const Entry* find_locked(const Registry& r, std::string_view name) {
    for (const auto& entry : r.entries)
        if (entry.key == name) return &entry;
    return nullptr;
}

}  // namespace

void register_descriptor(NamedDescriptor descriptor) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    if (descriptor.table == nullptr || !valid_relative_name(descriptor.name))
        throw std::invalid_argument("descriptor needs a valid relative name and a non-null table");
    if (traverses(descriptor.name)) throw std::invalid_argument("descriptor name must not traverse directories");
    // Searched under the lock that also covers the insertion, so two threads cannot both add one
    // name.
    if (find_locked(r, descriptor.name))
        throw std::invalid_argument("descriptor already registered: " + std::string(descriptor.name));
    Entry& added = r.entries.emplace_back(Entry{std::string(descriptor.name), descriptor});
    // The copied descriptor still views the caller's text. It is pointed at the key only once the
    // entry is in place, since moving a short string can move its characters.
    added.descriptor.name = added.key;
}

std::optional<NamedDescriptor> find_descriptor(std::string_view name) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    if (const Entry* entry = find_locked(r, name)) return entry->descriptor;
    return std::nullopt;
}

std::vector<std::string> descriptor_names() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    std::vector<std::string> names;
    names.reserve(r.entries.size());
    for (const auto& entry : r.entries) names.push_back(entry.key);
    return names;
}

}  // namespace schema
