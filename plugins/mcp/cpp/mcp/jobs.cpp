// zaq_execute and zaq_job: command lines and Lua scripts run as tasks of the agent's
// session, each with a result directory and output kept until the agent closes it.

#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "infra/exec/exec_context.hpp"
#include "infra/exec/invoke.hpp"
#include "infra/stream/stream.hpp"
#include "infra/tasks/task_scopes.hpp"
#include "infra/tasks/tasks.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/instance_names.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/root.hpp"
#include "infra/watch/watch_at.hpp"
#include "plugins/mcp/cpp/mcp/protocol.hpp"
#include "plugins/mcp/cpp/mcp/record_batch.hpp"
#include "plugins/mcp/cpp/mcp/tool_call.hpp"
#include "plugins/mcp/cpp/mcp/tool_handlers.hpp"
#include "plugins/mcp/cpp/mcp/tool_state.hpp"
#include "plugins/mcp/cpp/mcp/transcript/transcript.hpp"

namespace mcp::handlers {

namespace {

constexpr std::size_t jobs_most = 32;
constexpr std::size_t text_most = 65536;

// Runs the line through the command layer and keeps what the verb reported.
constexpr std::string_view command_wrapper =
    "local rc, why, result = cmd(arg[1],false,true); if result and result.address then "
    "assert(mkvalue(answer()..'/address',result.address)) end; if result and result.error then "
    "assert(mkvalue(answer()..'/verb-error',result.error)) end; if rc == nil then error(why, 0) end; return rc";

// Runs the agent's Lua text: what it returns is its value, kept as the console shows
// returned values; only an error fails the job. (A verb's script returns its exit status.)
// An error of the text itself names its line, not a chunk: the agent sent no file.
constexpr std::string_view lua_wrapper =
    "local function own(e) if type(e) == 'string' then e = e:gsub('^agent:(%d+): ', 'line %1: ') end; return e end; "
    "local chunk, why = load(arg[1], '=agent', 't'); if not chunk then error(own(why), 0) end; arg = {[0] = arg[0]}; "
    "local r = table.pack(pcall(chunk)); if not r[1] then error(own(r[2]), 0) end; if r.n > 1 then local t = {}; "
    "for i = 2, r.n do t[i - 1] = tostring(r[i]) end; assert(mkvalue(answer()..'/value', table.concat(t, '\\t'))) "
    "end; return 0";

std::optional<std::string> read_entry(const infra::path& directory, const char* name) {
    // Unchecked: the job's own result entries, in the agent's own session.
    auto text = infra::unchecked::read(directory / name);
    if (!text) return std::nullopt;
    return valid_utf8(*text);
}

json text_or_null(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

bool reasonless(const json& error) {
    return error.is_string() && infra::reasonless_error(error.get_ref<const std::string&>());
}

// Keeps the last line written in the console's error colour, as its text.
std::function<void(const infra::Event&)> error_lines(std::shared_ptr<PrintedError> printed) {
    return [printed = std::move(printed)](const infra::Event& event) {
        if (event.kind != infra::event_kind::written) return;
        const std::optional<std::string_view> last = infra::last_error_line(event.data);
        if (!last) return;
        const std::string text = strip_sgr(*last);
        if (text.empty()) return;
        std::lock_guard lock(printed->mutex);
        printed->line = valid_utf8(text);
    };
}

json status_object(const std::string& id, const Job& job) {
    json questions = json::array();
    std::optional<std::string> own_session;
    for (const std::shared_ptr<infra::tasks::Run>& run : job.scope->live_runs()) {
        auto output = infra::link_target(infra::path(infra::tasks::live_path(run->id())) / "out");
        if (!output) continue;
        const infra::path session = output->parent();
        if (run == job.run) own_session = session.str();
        // Unchecked: the questions the job's own runs are asking, by name only.
        for (const std::string& name : infra::unchecked::list_names(session / "question"))
            questions.push_back(valid_utf8((session / "question" / name).str()));
    }
    json status{{"address", read_entry(job.path, "address").value_or("")},
                {"error", text_or_null(read_entry(job.path, "error"))},
                {"finished", job.scope->all_finished()},
                {"id", id},
                {"output", (job.path / "out").str()},
                {"questions", std::move(questions)},
                {"result", job.path.str()},
                {"state", text_or_null(read_entry(job.path, "state"))},
                {"status", text_or_null(read_entry(job.path, "status"))}};
    if (own_session) status["session"] = valid_utf8(*own_session);
    if (auto value = read_entry(job.path, "value")) status["value"] = std::move(*value);
    if (status["error"].is_null() || status["error"] == "")
        status["error"] = read_entry(job.path, "verb-error").value_or("");
    // A verb that printed its reason and returned a status: the error is that reason.
    if (reasonless(status["error"])) {
        std::lock_guard lock(job.printed_error->mutex);
        if (!job.printed_error->line.empty()) status["error"] = job.printed_error->line;
    }
    return status;
}

}  // namespace

json execute(const Call& call) { return start_job(call.tools, call.arguments, false, call.in_control); }

json start_job(Tools& tools, const json& arguments, bool foreground, bool in_control) {
    const std::shared_ptr<Control>& control = tools.seat().control;
    if (!control || !control->holds())
        throw control_required(tools.seat().control_allowed, "acquire runtime control before execution");
    if (!in_control) throw ToolError("control_draining", "runtime control is draining", "wait_for_observer", true);
    ToolState& state = tools.state();
    if (state.jobs.size() >= jobs_most)
        operation_failed("32 retained jobs: close completed jobs before starting another");

    const std::string language = required_string(arguments, "language");
    const std::string text = required_string(arguments, "text");
    if (text.empty() || text.size() > text_most) invalid_params("text must contain 1..65536 bytes");
    std::string script;
    std::vector<std::string> words{"mcp"};
    if (language == "lua") {
        script = lua_wrapper;
        words.push_back(text);
    } else if (language == "command") {
        script = command_wrapper;
        words.push_back(text);
    } else {
        invalid_params("language must be command or lua");
    }

    // The result directory is the session's own, published under its owner, so it goes
    // with the session.
    infra::Session& session = tools.seat().session;
    const infra::path results = infra::path(session.address()) / "results";
    if (auto made = infra::unchecked::mkdirp(results, &session.owner(), true); !made) operation_failed(made.error());
    const std::string id = infra::next_instance_name();
    const infra::path directory = results / id;
    if (auto made = infra::unchecked::mkdir(directory, &session.owner()); !made) operation_failed(made.error());
    const infra::path out = directory / "out";
    auto stream = infra::unchecked::make_stream_at(out, 512, &session.owner());
    if (!stream) {
        // Unchecked: the result directory made above goes again when the job cannot start.
        (void)infra::unchecked::remove(directory);
        operation_failed(stream.error());
    }

    Job job;
    job.path = directory;
    const std::function<void(std::string_view)>& write = tools.seat().write_transcript;
    // A foreground run's output reaches the transcript through the session's own output.
    if (!foreground) {
        std::function<void(const infra::Event&)> mirror;
        if (tools.seat().transcript_mirror)
            mirror = tools.seat().transcript_mirror();
        else
            mirror = [write](const infra::Event& event) {
                if (event.kind == infra::event_kind::written) write(sanitize_transcript_text(event.data));
            };
        job.output_watch = (*stream)->add_watch(std::move(mirror), infra::WatchFilter{});
    }
    const std::shared_ptr<infra::StreamNode>& printed = foreground ? session.state()->output : *stream;
    job.error_watch = printed->add_watch(error_lines(job.printed_error), infra::WatchFilter{});
    job.state_watch = infra::watch_node(directory, [write, directory](const infra::Event& event) {
        if (event.kind != infra::event_kind::written || event.path != "state") return;
        if (event.data != "done" && event.data != "failed" && event.data != "killed") return;
        const std::string error = read_entry(directory, "error").value_or("");
        const std::string status = read_entry(directory, "status").value_or("?");
        write(transcript_status(status, error));
    });

    std::unique_ptr<infra::ExecContext> context = call_context(session.context());
    job.scope = std::make_shared<infra::tasks::Scope>();
    job.scope->parent = session.context().task_scope;
    context->task_scope = job.scope;
    const std::string echo = foreground ? (infra::path(session.address()) / "out").str() : out.str();
    auto run = infra::tasks::spawn_run(script, "mcp",
                                       {.args = words, .into = directory, .echo = echo, .parent = context.get()});
    if (!run) {
        job = Job{};
        // Unchecked: the result directory made above goes again when the job cannot start.
        (void)infra::unchecked::remove(directory);
        operation_failed(run.error());
    }
    job.run = std::move(*run);
    const std::string task = infra::tasks::live_path(job.run->id());
    state.jobs.emplace(id, std::move(job));
    return json{{"id", id},
                {"lifetime", "until job close or MCP session close/expiry"},
                {"output", valid_utf8(out.str())},
                {"result", valid_utf8(directory.str())},
                {"task", task}};
}

json job_status(Tools& tools, const std::string& id) {
    ToolState& state = tools.state();
    auto found = state.jobs.find(id);
    if (found == state.jobs.end()) operation_failed("job is absent or belongs to another MCP session");
    return status_object(id, found->second);
}

json job(const Call& call) {
    ToolState& state = call.tools.state();
    const std::string id = required_string(call.arguments, "id");
    auto found = state.jobs.find(id);
    if (found == state.jobs.end()) operation_failed("job is absent or belongs to another MCP session");
    const std::string action = required_string(call.arguments, "action");
    Job& job = found->second;
    if (action == "cancel") {
        job.scope->request_stop();
        return status_object(id, job);
    }
    if (action == "status") return status_object(id, job);
    if (action != "close") invalid_params("action must be status, cancel or close");
    if (state.console_busy && id == state.console_run)
        throw ToolError("console_busy", "foreground result is being read", "read_console", true);
    if (!job.scope->all_finished()) operation_failed("cancel and wait for the job before closing its result");
    // Unchecked: closing removes the job's own result directory, made by this tool.
    if (auto removed = infra::unchecked::remove(job.path); !removed) operation_failed(removed.error());
    state.jobs.erase(found);
    if (id == state.console_run) state.console_run.clear();
    return json{{"closed", true}};
}

}  // namespace mcp::handlers
