/*
 * Ranks privilege levels, turns words into levels and back, and keeps track of whose work the
 * current thread is doing. Two thread-local pointers carry that state: a session's level, and a
 * program flag that hides the session's level while it reads true. The lease functions hand out a
 * node's lease while the hold behind it is alive.
 */
#include "infra/tree/privilege.hpp"

#include <utility>

#include "infra/tree/node.hpp"
#include "infra/tree/root.hpp"

namespace infra {

// Compares the enum's numbers, where lower means stronger: root (0) passes a check for user (20),
// but user fails one for poweruser (10).
bool grants(Privilege level, Privilege needed) noexcept {
    return static_cast<unsigned>(level) <= static_cast<unsigned>(needed);
}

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

const Setting privilege_start_setting{
    .path = "privilege/start",
    .default_value = "user",
    .title = "Level a new console starts at",
    .description =
        "root, poweruser or user — a Linux build starts at root, a product build at "
        "user. `su` moves a session that is already open",
    .choices = "root poweruser user",
};

Privilege start_privilege() {
    auto level = parse_privilege(setting_text(privilege_start_setting));
    // The default must itself be an accepted word, because the dereference below relies on this
    // second parse succeeding.
    if (!level) level = parse_privilege(privilege_start_setting.default_value);
    return *level;
}

namespace {
[[gnu::tls_model("initial-exec")]] thread_local const std::atomic<Privilege>* thread_maker = nullptr;
[[gnu::tls_model("initial-exec")]] thread_local const std::atomic<bool>* program_maker = nullptr;
}  // namespace

bool program_makes() noexcept { return program_maker != nullptr && program_maker->load(std::memory_order_acquire); }

// Null has two sources: an active program flag, or no session level swapped in.
const std::atomic<Privilege>* current_maker() noexcept { return program_makes() ? nullptr : thread_maker; }

// Scopes may nest. Each must end on the thread that opened it, innermost first, since the
// destructor puts back the pointer saved here.
ProgramMakerScope::ProgramMakerScope(const std::atomic<bool>* program) noexcept
    : previous_(std::exchange(program_maker, program)) {}

ProgramMakerScope::~ProgramMakerScope() { program_maker = previous_; }

const std::atomic<Privilege>* swap_current_maker(const std::atomic<Privilege>* maker) noexcept {
    return std::exchange(thread_maker, maker);
}

std::mutex& privilege_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<Lease> lease_of(const Node& node) {
    auto lease = node.lease();
    // An expired lease may still be attached to the node; it is reported as none.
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
