#include "infra/plugins.hpp"

#include <atomic>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include "infra/create.hpp"

namespace infra {

void publish_plugins() {
    // The plug-in registry fills the directory; the directory itself belongs to the tree.
    (void)ensure_root_dir("plugins", false);
}

void publish_kind_roots() {
    // Kind catalogs publish themselves once kinds are registered; none are in this build.
}

std::string next_instance_name() {
    static std::atomic<std::uint64_t> counter{0};
    std::uint64_t value = counter.load();
    do {
        if (value == std::numeric_limits<std::uint64_t>::max())
            throw std::overflow_error("instance names exhausted; restart the application");
    } while (!counter.compare_exchange_weak(value, value + 1));
    return std::to_string(value);
}

}  // namespace infra
