#include "infra/exec/busy.hpp"

#include <atomic>
#include <cstdint>
#include <string>

#include "infra/exec/exec_context.hpp"
#include "infra/tree/node.hpp"
#include "infra/tree/path.hpp"
#include "infra/tree/root.hpp"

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

}  // namespace

std::shared_ptr<Node> make_busy_node() { return std::make_shared<BusyNode>(); }

BusyGuard::BusyGuard(const ExecContext& context) {
    if (context.session.empty()) return;
    auto found = resolve(path(context.session) / "busy");
    if (!found) return;
    auto* busy = dynamic_cast<BusyNode*>(found->get());
    if (busy == nullptr) return;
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
