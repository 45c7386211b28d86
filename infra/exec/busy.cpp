#include "infra/exec/busy.hpp"

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/exec/exec_context.hpp"
#include "infra/tree/node.hpp"
#include "infra/tree/path.hpp"
#include "infra/tree/root.hpp"
#include "infra/tree/structure.hpp"

namespace infra {

namespace {

class BusyNode final : public Node {
public:
    NodeKind kind() const override { return NodeKind::value; }
    Result<std::string> read() override { return std::string(count.load(std::memory_order_acquire) != 0 ? "1" : "0"); }

    // The value reads as a new word: watchers re-read it.
    void changed() {
        Event event;
        event.kind = event_kind::written;
        notify(event);
    }

    std::atomic<std::int32_t> count{0};
};

// The busy node each session resolved to on this thread, reused while the structure
// generation stands still; a session without one is kept as having none.
struct KeptBusy {
    std::string session;
    const char* current = nullptr;  // the interned current session the address was normalised with
    KeptNode node;
};

constexpr std::size_t kept_sessions = 8;

// The session's busy node, or nothing when the session has none.
std::optional<NodeRef> busy_node_of(std::string_view session) {
    thread_local std::vector<KeptBusy> kept;
    thread_local std::size_t next = 0;
    const char* current = current_session().empty() ? nullptr : current_session().data();
    for (const auto& entry : kept) {
        if (entry.current != current || entry.session != session) continue;
        NodeRef found;
        switch (entry.node.recall(found)) {
        case KeptNode::Recall::found: return found;
        case KeptNode::Recall::absent: return std::nullopt;
        case KeptNode::Recall::stale: break;
        }
        break;
    }

    const std::uint64_t generation = structure_generation();
    bool tracked = false;
    auto found = resolve_tracked((path(session) / "busy").text, tracked);
    const bool busy = found && dynamic_cast<BusyNode*>(found->get()) != nullptr;
    if (tracked) {
        // The walk may have run code that used this thread's table: find the entry again.
        KeptBusy* entry = nullptr;
        for (auto& candidate : kept)
            if (candidate.current == current && candidate.session == session) entry = &candidate;
        if (entry == nullptr) {
            if (kept.size() < kept_sessions) {
                entry = &kept.emplace_back();
            } else {
                entry = &kept[next];
                next = (next + 1) % kept_sessions;
            }
            entry->session = session;
            entry->current = current;
        }
        if (busy)
            entry->node.keep(*found, generation);
        else
            entry->node.keep_absent(generation);
    }
    if (!busy) return std::nullopt;
    return std::move(*found);
}

}  // namespace

std::shared_ptr<Node> make_busy_node() { return std::make_shared<BusyNode>(); }

BusyGuard::BusyGuard(const ExecContext& context) {
    if (context.session.empty()) return;
    auto found = busy_node_of(context.session);
    if (!found) return;
    auto* busy = static_cast<BusyNode*>(found->get());
    node_ = std::move(*found);
    holding_ = true;
    if (busy->count.fetch_add(1, std::memory_order_acq_rel) != 0) return;
    try {
        busy->changed();
    } catch (...) {
        bool idle_again = busy->count.fetch_sub(1, std::memory_order_acq_rel) == 1;
        holding_ = false;
        if (idle_again) {
            try {
                busy->changed();
            } catch (...) {
                // The first failure is the one the caller hears of.
            }
        }
        node_.reset();
        throw;
    }
}

BusyGuard::~BusyGuard() { release(); }

void BusyGuard::release() noexcept {
    if (!holding_) return;
    holding_ = false;
    auto* busy = static_cast<BusyNode*>(node_.get());
    if (busy->count.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        try {
            busy->changed();
        } catch (...) {
            // Leaving busy must not fail the run that is ending.
        }
    }
    node_.reset();
}

}  // namespace infra
