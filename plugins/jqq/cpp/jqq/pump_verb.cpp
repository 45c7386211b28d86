// pump: start or stop the pump of one input pipe of a link, compiled or as a script task.
#include <fmt/format.h>

#include "infra/exec/checked.hpp"
#include "infra/exec/log.hpp"
#include "infra/plugins/instances.hpp"
#include "infra/plugins/kinds.hpp"
#include "infra/tasks/task_groups.hpp"
#include "infra/tasks/tasks.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/root.hpp"
#include "infra/tree/values.hpp"
#include "infra/watch/watch_at.hpp"
#include "plugins/jqq/cpp/jqq/command_gate.hpp"
#include "plugins/jqq/cpp/jqq/verbs.hpp"
#include "plugins/protocols/cpp/channel.hpp"
#include "submodules/libjqq/cpp/jqqproto/pump.hpp"

namespace jqq {

namespace {

// Longest wait for the script's receiver to leave the "starting" state.
constexpr std::int64_t script_start_ms = 5000;

// Tells a script pump's marker from other text; an empty marker, as left by stop, is no task
// address.
bool is_task_address(const std::string& text) { return text.size() > 10 && text.starts_with("/tasks/live"); }

// Runs the Lua pump as the "receiver" task of a channel and returns only once that task reports
// "running" or has failed. The caller holds the link's control lock throughout, so the wait below
// also keeps other pump commands on this link out.
infra::Result<int> start_script_pump(infra::ExecContext& context, const infra::path& link, std::uint64_t in,
                                     std::uint64_t out, bool outbound, const infra::path& marker) {
    auto channel = INFRA_TRY(jqqproto::setup_routing(link, in, out, outbound));
    const infra::path receiver = link / fmt::format("jqq/receivers/{}", in);
    INFRA_TRY(infra::unchecked::mkdirp(receiver, nullptr, true));
    // Must be written before the script runs: a "running" left by an earlier pump would otherwise
    // end the wait at once and pass for a successful start.
    INFRA_TRY(infra::put(receiver / "state", "starting", nullptr));
    std::vector<std::string> words{
        "run", "receiver", std::string(lua_pump), link.str(), fmt::format("--in={}", in), fmt::format("--out={}", out)};
    if (!outbound) words.push_back("--no-out");
    INFRA_TRY(channel->tasks->run(context, words));
    // Unchecked: the pump's own receiver, read to report how its start went.
    auto run_id = INFRA_TRY(infra::unchecked::read(channel->address / "runs/receiver/run-id"));
    const std::string task = infra::tasks::live_path(run_id);
    // Ends when the state changes, after five seconds, or when the command is interrupted. An
    // unreadable state also ends the wait, and the check after it then treats that as a failure.
    const bool settled = infra::wait_for(
        receiver / "state",
        [&] {
            auto state = infra::unchecked::read(receiver / "state");
            return !state || *state != "starting";
        },
        script_start_ms, [&] { return command_interrupted(context); }, false);
    // The wait only shows that "starting" is over; the value is read again to tell "running" from
    // an error.
    auto state = infra::unchecked::read(receiver / "state");
    if (!settled || !state || *state != "running") {
        // The task may still be alive after a timeout, so it is shut down before the failure is
        // reported.
        channel->tasks->shutdown();
        auto why = infra::unchecked::read(receiver / "error");
        return infra::fail("Lua pump startup failed: {}", why ? *why : std::string("timeout or cancellation"));
    }
    // The marker comes last, so it names only a pump that has reported running. stop finds the
    // task through it, so a pump whose marker can't be written is shut down again.
    if (auto put = infra::put(marker, task, nullptr); !put) {
        channel->tasks->shutdown();
        return infra::fail(std::move(put.error()));
    }
    infra::log_info(log_module, fmt::format("{}/in/{}: pumping (lua, {})", link.str(), in, task));
    return 0;
}

// Returns 0 when a pump was stopped, 1 when there was none, and an error when a script pump is
// recorded but could not be shut down. The compiled pump is tried first, by key; only then is the
// marker consulted.
infra::Result<int> stop(const infra::path& link, const std::string& key, const infra::path& marker) {
    if (jqqproto::pump_stop(key)) {
        infra::log_info(log_module, fmt::format("{}: the C++ pump stopped", link.str()));
        return 0;
    }
    // Unchecked: the pump's own marker and the receiver task it names.
    const std::string text = infra::unchecked::read_or_empty(marker);
    if (!is_task_address(text)) {
        infra::log(log_module, fmt::format("{}: no pump to stop", link.str()), infra::LogLevel::debug);
        return 1;
    }
    // The marker holds the task's address, whose name is compared with the run id each protocol
    // instance recorded for its receiver. The match is the instance whose task group must be shut
    // down.
    const std::string task(infra::path(text).name());
    for (const auto& id : infra::list_instances(protocol::catalog)) {
        if (infra::unchecked::read_or_empty(infra::live_dir(protocol::catalog) / id / "runs/receiver/run-id") != task)
            continue;
        auto channel = protocol::channel_object(id);
        // The marker is left in place on this path, so a later --off can still find the task.
        if (!channel || !channel->tasks || !channel->tasks->shutdown())
            return infra::fail("pump stop requested: wait from outside its task");
        INFRA_TRY(infra::instance_path(protocol::catalog, id));
        // Emptied rather than removed; the next start reads the empty text as no script pump.
        INFRA_TRY(infra::unchecked::write(marker, ""));
        return 0;
    }
    return infra::fail("this Lua pump has no owning protocol instance");
}

}  // namespace

infra::Result<int> pump_run(infra::ExecContext& context, const std::vector<std::string>& words) {
    auto args = INFRA_TRY(infra::parse_args(words, {"--in=", "--out=", "--impl=", "--no-out", "--off"}));
    const Impl impl = INFRA_TRY(choose_impl(args));
    if (args.words.empty())
        return infra::fail(
            "usage: /protocols/registered/jqq/bin/pump <link> [--in=N] [--out=N] [--impl=lua|cpp] [--off]");
    const std::int64_t in = INFRA_TRY(args.number("--in", 0));
    const std::int64_t out = INFRA_TRY(args.number("--out", 0));
    // Checked before the casts to unsigned below, where a negative number would turn into a huge
    // one.
    if (in < 0 || in > 65535 || out < 0 || out > 65535)
        return infra::fail("pump pipe: supply a whole number between 0 and 65535");
    if (args.words.size() > 1) return infra::fail("pump: supply exactly one link");
    const infra::path named = link_address(args.words[0]);
    auto found = infra::checked::resolve(context, named, infra::AccessOp::read);
    if (!found) return infra::fail("{}: {}", named.str(), found.error());
    // From here on the work uses the address bound to the node just resolved, not the word as
    // typed.
    const infra::path link = infra::bind(named, *found);
    found->reset();
    // The routing directory has to exist before the control lock can be made inside it.
    INFRA_TRY(infra::unchecked::mkdirp(link / "jqq", nullptr, true));
    // Held until this function returns, so starts and stops on one link can't interleave. It
    // covers the link, not one input pipe, and is taken without waiting: a second command
    // meanwhile fails instead of queueing.
    auto held = INFRA_TRY(control_lock(link / "jqq"));
    const auto in_pipe = static_cast<std::uint64_t>(in);
    const std::string key = jqqproto::pump_key(link, in_pipe);
    const infra::path marker = jqqproto::pump_marker(link, in_pipe);
    // Stopping comes before the gate, so --off installs nothing on the output pipe.
    if (args.find("--off")) return stop(link, key, marker);
    // The link speaks JQQ from now on: a frame that changes the instrument needs poweruser,
    // written by hand into the link as much as through a route.
    const bool outbound = !args.find("--no-out");
    // With --no-out the number given by --out is ignored and pipe 0 is gated, so even an
    // inbound-only pump puts the check on the link. An output pipe that doesn't exist is passed
    // over.
    if (const infra::path output = link / fmt::format("out/{}", outbound ? out : 0); infra::exists(output))
        INFRA_TRY(gate_link(output));

    // A pump already running on this input makes the command succeed unchanged, even when --impl
    // asks for the other implementation; switching needs --off first.
    if (jqqproto::pump_running(key)) return 0;
    // Unchecked: the pump's own marker and the receiver task it names.
    if (const std::string text = infra::unchecked::read_or_empty(marker);
        is_task_address(text) && infra::unchecked::read_or_empty(infra::path(text) / "state") == "running")
        return 0;
    // A marker whose task is no longer "running" doesn't stop a new start, which then replaces it.
    if (impl == Impl::lua)
        return start_script_pump(context, link, in_pipe, static_cast<std::uint64_t>(out), outbound, marker);
    INFRA_TRY(jqqproto::pump_start(link, in_pipe, static_cast<std::uint64_t>(out), outbound));
    infra::log_info(log_module,
                    fmt::format("{}/in/{}: pumping (cpp{})", link.str(), in, outbound ? "" : ", inbound only"));
    return 0;
}

}  // namespace jqq
