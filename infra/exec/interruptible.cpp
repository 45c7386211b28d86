/*
 * Publishes an entry named interrupt under a run's ctrl directory, where a write raises the
 * interrupt flag of the context's run. The constructor checks the session and access rights,
 * creates ctrl if needed and inserts the node, throwing std::runtime_error on refusal. release
 * finishes the node first and then takes the entry down, so a writer still holding the node gets
 * an error.
 */
#include "infra/exec/interruptible.hpp"

#include <mutex>
#include <stdexcept>
#include <string>

#include "infra/exec/access.hpp"
#include "infra/exec/exec_context.hpp"
#include "infra/exec/interrupt.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/node.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/root.hpp"

namespace infra {

namespace {

const char* const finished = "this run has finished";

// Reads are forwarded to the session's own interrupt node, while writes raise the flag directly.
// Both check `live_` under the mutex, so once end() has returned, no write through this node can
// raise the flag any more.
class RunInterruptNode : public Node {
public:
    RunInterruptNode(std::shared_ptr<Node> session_interrupt, std::shared_ptr<InterruptFlag> flag)
        : session_interrupt_(std::move(session_interrupt)), flag_(std::move(flag)) {}

    NodeKind kind() const override { return NodeKind::value; }

    Result<std::string> read() override {
        std::lock_guard lock(mutex_);
        if (!live_) return fail(finished);
        return session_interrupt_->read();
    }

    Result<void> write(std::string_view text) override {
        // The match is exact: "1" followed by a newline is refused.
        if (text != "1") return fail("write 1 to request interruption");
        {
            std::lock_guard lock(mutex_);
            if (!live_) return fail(finished);
            raise_interrupt(*flag_);
        }
        // Watchers are told after the mutex is let go, so one that reads this node does not block
        // on it. The extra reference keeps the node alive if a watcher drops the last other one.
        auto keep = shared_from_this();
        Event event;
        event.kind = event_kind::written;
        event.data = "1";
        notify(event);
        return {};
    }

    void end() {
        std::lock_guard lock(mutex_);
        live_ = false;
    }

private:
    std::mutex mutex_;
    bool live_ = true;
    std::shared_ptr<Node> session_interrupt_;
    std::shared_ptr<InterruptFlag> flag_;
};

[[noreturn]] void throw_refusal(const std::string& text) { throw std::runtime_error(text); }

}  // namespace

InterruptScope::InterruptScope(ExecContext& context, const path& run) {
    const char* const no_session = "an interruptible run needs a live session";
    if (context.session.empty() || !context.run) throw_refusal(no_session);
    auto session_interrupt = resolve(path(context.session) / "ctrl/interrupt");
    // The session's node must exist and be a value, because reads of the published entry are
    // passed on to it.
    if (!session_interrupt || session_interrupt->node->kind() != NodeKind::value) throw_refusal(no_session);

    auto target = resolve(run);
    if (!target) throw_refusal(target.error());
    if (auto allowed = check_access(context, *target->node, AccessOp::create); !allowed) throw_refusal(allowed.error());
    path bound;
    // Whatever standard exception bind throws is turned into the std::runtime_error that callers
    // of the constructor expect.
    try {
        bound = bind(run, *target);
    } catch (const std::exception& e) {
        throw_refusal(e.what());
    }
    const path ctrl_address = bound / "ctrl";
    if (auto made = unchecked::mkdirp(ctrl_address, nullptr, true); !made) throw_refusal(made.error());
    auto ctrl = resolve(ctrl_address);
    if (!ctrl) throw_refusal(ctrl.error());
    // Access was checked on the run before ctrl was created; ctrl is checked as well because it
    // may have existed before, with rules of its own.
    if (auto allowed = check_access(context, *ctrl->node, AccessOp::create); !allowed) throw_refusal(allowed.error());
    if (ctrl->node->meta().readonly) throw_refusal("the run controls are read-only");

    ctrl_ = std::move(*ctrl);
    holds_ctrl_ = true;
    node_ = std::make_shared<RunInterruptNode>(session_interrupt->node, context.run);
    if (auto hung = unchecked::insert(ctrl_address / "interrupt", node_, nullptr); !hung) {
        // The destructor does not run for an object whose constructor throws, so the node is
        // finished by hand here.
        release();
        throw_refusal(hung.error());
    }
}

InterruptScope::~InterruptScope() { release(); }

void InterruptScope::release() noexcept {
    if (node_) static_cast<RunInterruptNode&>(*node_).end();
    if (holds_ctrl_ && ctrl_ && node_) {
        try {
            ctrl_->retract("interrupt", node_);
        } catch (...) {
            // A watcher of the directory threw; the entry is gone or replaced either way.
        }
    }
    // With the node gone, a second call finds nothing to end or retract.
    node_.reset();
    holds_ctrl_ = false;
    ctrl_.reset();
}

}  // namespace infra
