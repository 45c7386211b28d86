#pragma once
// Holds: a holder reserves nodes so that other sessions may not change or run
// them while it works. Each held node carries the hold's lease.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "infra/tree/path.hpp"
#include "infra/tree/privilege.hpp"
#include "infra/tree/result.hpp"

namespace infra {

class ExecContext;
class Node;

class Held {
public:
    struct Entry {
        std::weak_ptr<Node> node;
        path address;  // the address that named the node first
    };
    // The shared state of one hold; ending it detaches its lease from the nodes.
    struct State {
        std::shared_ptr<int> token;  // every lease of this hold refers to it weakly
        std::shared_ptr<Lease> lease;
        std::vector<Entry> entries;
        std::string holder;

        State() = default;
        State(const State&) = delete;
        State& operator=(const State&) = delete;
        ~State();
        // Ends the hold; a second call does nothing.
        void release();
    };

    Held() = default;
    explicit Held(std::shared_ptr<State> state) : state_(std::move(state)) {}
    Held(Held&& other) noexcept = default;
    Held& operator=(Held&& other) noexcept = default;
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() = default;

    void release();
    std::string holder() const;
    // How many of the nodes still exist and still carry this hold's lease.
    std::size_t held_count() const;
    const std::shared_ptr<State>& state() const noexcept { return state_; }

private:
    std::shared_ptr<State> state_;
};

// Holds every node the addresses name now, all or none.
Result<std::shared_ptr<Held::State>> take_hold(const std::vector<path>& addresses, const std::string& holder,
                                               const std::string& what);
// Lets the context act on the hold's nodes as their holder.
void remember_hold(const Held& hold, ExecContext& context);
// Detaches every lease at and below the address; the count of nodes freed.
Result<std::size_t> take_back_leases(const path& address);

}  // namespace infra
