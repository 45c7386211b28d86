#include "infra/exec/exec_context.hpp"

#include <mutex>

#include <fmt/format.h>

#include "infra/tree/node.hpp"

namespace infra {

namespace {
thread_local InvokeResult* running = nullptr;

std::mutex identity_mutex;
std::string identity_product;
std::string identity_version;
}  // namespace

void set_build_identity(std::string_view product, std::string_view version) {
    std::lock_guard lock(identity_mutex);
    identity_product = product;
    identity_version = version;
}

InvokeResult* running_result() noexcept { return running; }

InvokeResult* swap_running_result(InvokeResult* result) noexcept {
    InvokeResult* previous = running;
    running = result;
    return previous;
}

// --- execution context -------------------------------------------------------------------

ExecContext::ExecContext() {
    std::lock_guard lock(identity_mutex);
    product = identity_product;
    product_version = identity_version;
}

ExecContext::ExecContext(ExecContext& source, std::shared_ptr<Out> sink)
    : SessionCells{std::move(sink), source.run, source.privilege, source.presentation, source.cwd},
      script(source.script),
      frontend(source.frontend),
      session(source.session),
      front_label(source.front_label),
      front_id(source.front_id),
      product(source.product),
      product_version(source.product_version),
      exit_requested(source.exit_requested),
      holds(source.holds),
      task_scope(source.task_scope),
      access(source.access),
      interactive(source.interactive),
      source_(&source) {
    // Last, so that a construction that failed above leaves the source its watches.
    watches = std::move(source.watches);
    source.watches.clear();
}

ExecContext::~ExecContext() {
    if (source_ != nullptr) {
        // Splicing map nodes allocates nothing, so this cannot fail; a name made in both
        // keeps the captured run's watch.
        watches.merge(source_->watches);
        source_->watches.swap(watches);
        watches.clear();
        source_->exit_requested = exit_requested;
        return;
    }
    // Each queue closes its watch before the rest of the context goes.
    watches.clear();
}

MakerScope::MakerScope(const ExecContext& context) noexcept {
    // A context without a level has the least rights, as its checks do.
    static const std::atomic<Privilege> no_level{Privilege::user};
    previous_ = swap_current_maker(context.privilege ? context.privilege.get() : &no_level);
}

int ExecContext::error(std::string_view text) {
    if (InvokeResult* r = running) r->error = std::string(text);
    if (out && out->node) (void)out->node->write(fmt::format("{}{}{}\n", sgr::red, text, sgr::reset));
    return 1;
}

int ExecContext::answer(const path& address) {
    if (InvokeResult* r = running) r->answer = address;
    if (out && out->node) (void)out->node->write(fmt::format("{}\n", address.str()));
    return 0;
}

}  // namespace infra
