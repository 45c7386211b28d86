/*
 * Starts a second command beside the line the console is running, if the verb's metadata allows
 * exactly those arguments. attach() makes a child session; run() vets a line, stores its words as
 * a PanelInvocation node in that session and spawns a task whose script calls the node by address.
 * The node then looks the verb up again and runs it. close() cancels the task held in current_,
 * while detach() waits for it, and the mutex guards the members they share with run().
 */
#include "plugins/console/cpp/panel_commands.hpp"

#include <stdexcept>

#include <fmt/format.h>

#include "infra/exec/checked.hpp"
#include "infra/exec/command_line.hpp"
#include "infra/exec/exec_context.hpp"
#include "infra/exec/invoke.hpp"
#include "infra/exec/session.hpp"
#include "infra/stream/stream.hpp"
#include "infra/tasks/tasks.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/node.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/root.hpp"

namespace console {

namespace {

// Given both for a line that does not begin with an absolute address and for a verb whose metadata
// does not admit it.
constexpr std::string_view busy_refusal = "an operation is running; finish or stop it before this command";

// Skips words[0], the verb's address: "/x a b" gives "a b", and a line without arguments gives an
// empty string.
std::string join_arguments(const std::vector<std::string>& words) {
    std::string joined;
    for (std::size_t i = 1; i < words.size(); ++i) {
        if (i > 1) joined += ' ';
        joined += words[i];
    }
    return joined;
}

// The task runs the line that names the invocation node, so the command layer checks it.
constexpr std::string_view task_script = "local rc, why = cmd(arg[1]); if why then error(why) end; return rc";

}  // namespace

// The arguments passed in are ignored, as the words accepted by run() are what gets executed.
// Anything but a zero status without an error writes one red line to the out node, if there is
// one, and returns the status, or 1 when none was set.
infra::Result<int> PanelInvocation::invoke(infra::ExecContext& context, const std::vector<std::string>&) {
    auto result = infra::run_reported(context, [this](infra::ExecContext& ctx) -> infra::Result<int> {
        // Looked up first: a source replaced since the panel was asked for is told as such.
        auto found = infra::resolve(infra::path(words.front()));
        // Another node may stand at the address by now, so the id noted in run() has to match as
        // well.
        if (!found || !found->node || found->node->id() != source_id)
            return infra::fail("the panel source was removed or replaced; open it again");
        // Passes on the resolution just checked instead of the address, so the node whose id
        // matched is the one invoked.
        return infra::checked::invoke(ctx, std::move(*found), words);
    });
    if (result.has_status && result.status == 0 && result.error.empty()) return 0;
    if (context.out && context.out->node) {
        std::string message = result.error.empty() ? std::string("Panel could not be opened.") : result.error;
        (void)context.out->node->write(fmt::format("{}{}{}\n", infra::sgr::red, message, infra::sgr::reset));
    }
    return result.has_status ? result.status : 1;
}

PanelCommandRunner::PanelCommandRunner() = default;

// The cancel in close() has to precede the join in detach(), which could otherwise wait for a
// panel that was not told to stop.
PanelCommandRunner::~PanelCommandRunner() {
    close();
    detach();
}

void PanelCommandRunner::attach(infra::ExecContext& console) {
    std::unique_ptr<infra::Session> session = infra::make_child_session(console, "");
    std::lock_guard lock(mutex_);
    session_ = std::move(session);  // a previous one is torn down here, under the lock
    // Shares the console's atomic, not its present value, so run() can read the privilege in force
    // when a line arrives.
    privilege_source_ = console.privilege;
    out_address_ = std::string(console.session) + "/out";
}

// Taking the session out makes run() refuse from here on. The join happens without the lock,
// because close() needs the lock to reach the task and cancel it; for the same reason current_
// stays set until the join is over.
void PanelCommandRunner::detach() {
    std::unique_ptr<infra::Session> session;
    std::shared_ptr<infra::tasks::Run> task;
    {
        std::lock_guard lock(mutex_);
        session = std::move(session_);
        privilege_source_.reset();
        task = current_;
    }
    if (task) (void)task->join();
    {
        std::lock_guard lock(mutex_);
        current_.reset();
    }
    // The task was spawned with this session's context as its parent, so it is let go before the
    // session.
    task.reset();
    session.reset();
}

// attach() does not reset closing_, so a closed runner refuses later lines even with a new
// session.
void PanelCommandRunner::close() {
    std::shared_ptr<infra::tasks::Run> task;
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
        task = current_;
    }
    if (task) task->cancel();
}

infra::Result<void> PanelCommandRunner::run(std::string_view line) {
    std::lock_guard lock(mutex_);
    if (closing_) return infra::fail("the console is closing");
    if (!session_) return infra::fail("the console is not ready for another command");
    auto split = INFRA_TRY(infra::split_command_line(line));
    std::vector<std::string> words = std::move(split);
    if (words.empty() || !words.front().starts_with('/')) return infra::fail(busy_refusal);
    // Looked up first: only a command that says it may run beside another is let through.
    auto found = INFRA_TRY(infra::resolve(infra::path(words.front())));
    infra::Meta info = infra::node_info(*found.node);
    auto key = info.extra.find("console.concurrent");
    // With the metadata value "settings", "/x settings" passes and "/x settings all" is refused.
    if (!found.node->executable() || key == info.extra.end() || key->second != join_arguments(words))
        return infra::fail(busy_refusal);
    if (current_ && !current_->finished()) return infra::fail("a panel is still opening; wait for it to finish");
    // Must come before the access check, which would otherwise judge by the privilege copied for
    // an earlier line.
    if (privilege_source_) session_->context().privilege->exchange(privilege_source_->load());
    INFRA_TRY(infra::checked::allow(session_->context(), *found.node, infra::AccessOp::exec));

    // Unchecked: the runner's own node in its own session; the task's command line checks the run.
    std::string command = session_->address() + "/panel-command";
    // The address is the same for each panel, so the last one's node is cleared away, which has to
    // wait until the check above found its run finished.
    if (infra::exists(command)) INFRA_TRY(infra::unchecked::rm(command));
    auto invocation = std::make_shared<PanelInvocation>(found.node->id(), words);
    INFRA_TRY(infra::unchecked::insert(command, invocation, &session_->owner()));

    // The task gets the node's address and not the words of the line, so those are not parsed
    // again as script.
    auto task = INFRA_TRY(infra::tasks::spawn_run(
        task_script, "panel-command",
        {.args = {"panel-command", command}, .echo = out_address_, .parent = &session_->context()}));
    current_ = std::move(task);
    return {};
}

}  // namespace console
