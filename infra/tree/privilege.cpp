#include "infra/tree/privilege.hpp"

#include <utility>

#include "infra/tree/node.hpp"
#include "infra/tree/root.hpp"
#include "infra/tree/values.hpp"

namespace infra {

std::string_view privilege_name(Privilege level) noexcept {
    switch (level) {
    case Privilege::root: return "root";
    case Privilege::poweruser: return "poweruser";
    case Privilege::user: return "user";
    }
    return "?";
}

std::optional<Privilege> parse_privilege(std::string_view word) noexcept {
    struct Word {
        std::string_view text;
        Privilege level;
    };
    static constexpr Word words[] = {
        {"root", Privilege::root},           {"superuser", Privilege::root},    {"factory", Privilege::root},
        {"poweruser", Privilege::poweruser}, {"service", Privilege::poweruser}, {"user", Privilege::user},
        {"operator", Privilege::user},
    };
    for (const auto& w : words)
        if (w.text == word) return w.level;
    return std::nullopt;
}

Privilege start_privilege() {
    return parse_privilege(text_or(path("/settings/privilege/start"), "")).value_or(Privilege::user);
}

namespace {
[[gnu::tls_model("initial-exec")]] thread_local const std::atomic<Privilege>* thread_maker = nullptr;
}  // namespace

const std::atomic<Privilege>* current_maker() noexcept { return thread_maker; }

const std::atomic<Privilege>* swap_current_maker(const std::atomic<Privilege>* maker) noexcept {
    return std::exchange(thread_maker, maker);
}

std::mutex& privilege_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<Lease> lease_of(const Node& node) {
    auto lease = node.lease();
    if (!lease || lease->alive.expired()) return nullptr;
    return lease;
}

bool swap_lease(Node& node, std::shared_ptr<Lease> lease) { return node.set_lease(std::move(lease)); }

std::shared_ptr<Lease> lease_at(const path& address) {
    auto found = resolve(address);
    if (!found) return nullptr;
    return lease_of(*found->node);
}

}  // namespace infra
