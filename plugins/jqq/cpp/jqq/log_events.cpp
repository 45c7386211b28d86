// log-events: a task that prints what a device sends, tied to the device's tree by a
// node whose removal stops it.
#include <fmt/format.h>

#include "infra/exec/checked.hpp"
#include "infra/exec/log.hpp"
#include "infra/tasks/tasks.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/root.hpp"
#include "plugins/jqq/cpp/jqq/verbs.hpp"

namespace jqq {

namespace {

// Ties a task's life to a tree node: when the last reference to the node goes, the destructor
// stops the task and waits for it. Reading the node gives the live path of the task.
class EventTask final : public infra::Node {
public:
    explicit EventTask(std::shared_ptr<infra::tasks::Run> task) : task(std::move(task)) {}
    ~EventTask() override {
        // Cancel comes before join, since the join would otherwise wait for a task nobody has told
        // to stop.
        task->cancel();
        (void)task->join();  // false on the task's own thread: it is ending anyway
    }
    infra::NodeKind kind() const override { return infra::NodeKind::value; }
    infra::Result<std::string> read() override { return infra::tasks::live_path(task->id()); }

    const std::shared_ptr<infra::tasks::Run> task;
};

}  // namespace

// Starting is repeatable: a task still running is left alone with 0, a finished one is replaced.
// With --off the result is 0 after a stop and 1 when there was no task to stop.
infra::Result<int> log_events_run(infra::ExecContext& context, const std::vector<std::string>& words) {
    auto args = INFRA_TRY(infra::parse_args(words, {"--off"}));
    if (args.words.empty()) return infra::fail("usage: /protocols/registered/jqq/bin/log-events <gid> [--off]");
    if (args.words.size() > 1) return infra::fail("log-events: supply exactly one device");
    const infra::path named = named_under(args.words[0], "/dev/live");
    auto found = infra::checked::resolve(context, named, infra::AccessOp::read);
    if (!found) return infra::fail("{}: {}", named.str(), found.error());
    const infra::path device = infra::bind(named, *found);
    found->reset();
    // Unchecked: the protocol's own event task, kept in the device it serves.
    INFRA_TRY(infra::unchecked::mkdirp(device / "jqq", nullptr, true));
    // Held until return, so that looking up, stopping and inserting the node form one step against
    // another call for the same device.
    auto held = INFRA_TRY(control_lock(device / "jqq"));
    const infra::path at = device / "jqq/events-task";
    std::shared_ptr<infra::Node> node;
    if (auto there = INFRA_TRY(infra::try_resolve(at))) node = there->node;
    auto current = std::dynamic_pointer_cast<EventTask>(node);
    // A node of another type is refused here, so neither branch below can remove it.
    if (node && !current) return infra::fail("events-task is occupied by another node");

    if (args.find("--off")) {
        if (!current) return 1;
        current->task->cancel();
        // When the join reports false the node stays in place, and a later --off from outside the
        // task can finish the job.
        if (!current->task->join()) return infra::fail("event task stop requested; wait from outside that task");
        auto dir = INFRA_TRY(infra::resolve(at.parent()));
        INFRA_TRY(dir->remove_if_same(at.name(), node, false));
        return 0;
    }
    if (current) {
        if (!current->task->finished()) return 0;
        current->task->cancel();
        if (!current->task->join()) return infra::fail("event task cannot restart itself");
        // The name must be free for the insert below. If reading the script or spawning then
        // fails, the device is left without an events-task node.
        INFRA_TRY(infra::unchecked::remove(at));
    }
    auto script = INFRA_TRY(infra::checked::read(context, infra::path(lua_log_events)));
    auto task = INFRA_TRY(infra::tasks::spawn_run(
        script, lua_log_events, {.args = {std::string(lua_log_events), device.str()}, .parent = &context}));
    // The id is copied now because the task pointer is moved into the node on the next line.
    const std::string id(task->id());
    // Should the insert fail, the unused EventTask is destroyed, and its destructor stops the task
    // just spawned.
    INFRA_TRY(infra::unchecked::insert(at, std::make_shared<EventTask>(std::move(task)), nullptr));
    infra::log_info(log_module, fmt::format("{}: watching what it sends ({})", device.str(), id));
    return 0;
}

}  // namespace jqq
