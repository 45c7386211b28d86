#pragma once
// Privilege levels, the operations an access rule grades, and the lease a hold
// attaches to the nodes it holds.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "infra/tree/setting.hpp"

namespace infra {

class Node;
class path;

// A lower number means more rights.
enum class Privilege : std::uint8_t { root = 0, poweruser = 10, user = 20 };

// The checked operation; also the index into an `infra::Access`.
enum class AccessOp : std::uint8_t { read = 0, write = 1, exec = 2, remove = 3, create = 4, list = 5, show = 6 };

// A session's presentation: how questions are asked and how lists are drawn.
enum class Dialog : std::uint8_t { ui = 0, cli = 1 };
enum class Draw : std::uint8_t { cursor = 0, plain = 1 };

// What a hold attaches to every node it holds; never changed once made, compared by pointer.
struct Lease {
    std::string holder;        // the holder's session address
    std::string what;          // what the holder is doing
    std::weak_ptr<int> alive;  // the hold's token; the lease is void once it expires
};

// The level has the rights that `needed` asks for, or more.
bool grants(Privilege level, Privilege needed) noexcept;
// Of two levels, the one with fewer rights.
constexpr Privilege fewest_rights(Privilege a, Privilege b) noexcept {
    return static_cast<unsigned>(a) > static_cast<unsigned>(b) ? a : b;
}
// "root", "poweruser", "user"; "?" for a byte without a name.
std::string_view privilege_name(Privilege level) noexcept;
// Exactly one of the accepted lower-case words, or nothing.
std::optional<Privilege> parse_privilege(std::string_view word) noexcept;
// The level a new console starts at, and the setting it is read from; a value that is
// unreadable or misspelt counts as the declared default.
extern const Setting privilege_start_setting;
Privilege start_privilege();

// The level of the session whose work runs on this thread, which what the thread makes or
// changes carries (Node::made_at); null for the program's own work. Swapped in and back by
// the command layer around a session's work.
const std::atomic<Privilege>* current_maker() noexcept;
const std::atomic<Privilege>* swap_current_maker(const std::atomic<Privilege>* maker) noexcept;

// While it lives, what this thread makes is the program's own whichever session's work
// runs, for as long as `*program` reads true: the flag of an interpreter that has run only
// the program's code, which then decides alone what it makes (a shipped protocol's attach of
// a device). Null gives what the thread makes back to the session. The previous one comes
// back after.
class ProgramMakerScope {
public:
    explicit ProgramMakerScope(const std::atomic<bool>* program) noexcept;
    ~ProgramMakerScope();
    ProgramMakerScope(const ProgramMakerScope&) = delete;
    ProgramMakerScope& operator=(const ProgramMakerScope&) = delete;

private:
    const std::atomic<bool>* previous_;
};
// True while what this thread makes is the program's own (ProgramMakerScope).
bool program_makes() noexcept;

// Serialises attaching and detaching leases and changes of a context's hold list.
std::mutex& privilege_mutex();

// The lease attached to the node while its hold is in force, else null.
std::shared_ptr<Lease> lease_of(const Node& node);
// Stores the lease (null detaches); true when the stored pointer changed.
bool swap_lease(Node& node, std::shared_ptr<Lease> lease);
// `lease_of` the node at the address; null when it does not resolve.
std::shared_ptr<Lease> lease_at(const path& address);

}  // namespace infra
