#include "infra/exec/busy.hpp"

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "infra/exec/exec_context.hpp"
#include "infra/tree/node.hpp"
#include "infra/tree/path.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/root.hpp"
#include "infra/tree/structure.hpp"

namespace infra {

namespace {

class BusyNode final : public Node {
public:
    NodeKind kind() const override { return NodeKind::value; }
    Result<std::string> read() override { return std::string(count.load(std::memory_order_acquire) != 0 ? "1" : "0"); }

    // The value reads as a new word: watchers re-read it. Every line changes it twice, so
    // the event is built only when someone watches.
    void changed() {
        if (!watched(event_kind::written)) return;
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

struct KeptSessions {
    std::vector<KeptBusy> entries;
    std::size_t next = 0;  // the entry a new session takes once the table is full

    KeptBusy* find(std::string_view session, const char* current) {
        for (auto& entry : entries)
            if (entry.current == current && entry.session == session) return &entry;
        return nullptr;
    }
};

// Puts the session's busy node into `out`; false when the session has none.
bool busy_node_of(std::string_view session, NodeRef& out) {
    // Initial-exec: the library is loaded with the program, so no call into the loader.
    [[gnu::tls_model("initial-exec")]] thread_local KeptSessions kept;
    const std::string_view current_text = current_session();
    const char* current = current_text.empty() ? nullptr : current_text.data();
    if (KeptBusy* entry = kept.find(session, current)) {
        switch (entry->node.recall(out)) {
        case KeptNode::Recall::found: return true;
        case KeptNode::Recall::absent: return false;
        case KeptNode::Recall::stale: break;
        }
    }

    const std::uint64_t generation = structure_generation();
    bool tracked = false;
    auto found = resolve_tracked((path(session) / "busy").str(), tracked);
    const bool busy = found && dynamic_cast<BusyNode*>(found->get()) != nullptr;
    if (tracked) {
        // The walk may have run code that used this thread's table: find the entry again.
        KeptBusy* entry = kept.find(session, current);
        if (entry == nullptr) {
            if (kept.entries.size() < kept_sessions) {
                entry = &kept.entries.emplace_back();
            } else {
                entry = &kept.entries[kept.next];
                kept.next = (kept.next + 1) % kept_sessions;
            }
            entry->session = session;
            entry->current = current;
        }
        if (busy)
            entry->node.keep(*found, generation);
        else
            entry->node.keep_absent(generation);
    }
    if (!busy) return false;
    out = std::move(*found);
    return true;
}

}  // namespace

std::shared_ptr<Node> make_busy_node() { return std::make_shared<BusyNode>(); }

BusyGuard::BusyGuard(const ExecContext& context) {
    if (context.session.empty()) return;
    if (!busy_node_of(context.session, node_)) return;
    auto* busy = static_cast<BusyNode*>(node_.get());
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
