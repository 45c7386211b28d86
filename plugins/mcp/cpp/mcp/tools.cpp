/*
 * Carries one tools/call from raw parameters to its envelope: `call` has the arguments checked,
 * `tool` chooses the handler by name and prepares its context, and the answer is then written to
 * the transcript and wrapped. Polls are keyed by request and answer so that a run of equal ones
 * folds into a count, and fold_mutex_ guards that state. Handlers work on a copied context, and
 * the provider tools give up the session lock for the provider mutex while they run. Control is
 * acquired and released through the slot lent by the session. The address resolution with its
 * permission check, which the handlers share, is here too.
 */
#include "plugins/mcp/cpp/mcp/tools.hpp"

#include <chrono>
#include <optional>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "infra/exec/checked.hpp"
#include "infra/exec/exec_context.hpp"
#include "infra/stream/stream.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/node.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/root.hpp"
#include "plugins/mcp/cpp/mcp/catalog.hpp"
#include "plugins/mcp/cpp/mcp/protocol.hpp"
#include "plugins/mcp/cpp/mcp/tool_call.hpp"
#include "plugins/mcp/cpp/mcp/tool_handlers.hpp"
#include "plugins/mcp/cpp/mcp/tool_state.hpp"
#include "plugins/mcp/cpp/mcp/transcript/transcript.hpp"

namespace mcp {

namespace {

// zaq_read_many is left out, so no turn spans a whole batch; a read it passes back through
// Tools::tool can take a turn of its own.
bool is_provider_tool(std::string_view name) {
    return name == "zaq_read" || name == "zaq_list" || name == "zaq_describe" || name == "zaq_document" ||
           name == "zaq_snapshot";
}

// The provider turn of one call: the session lock is lent out while it lasts and taken
// back only after the provider mutex is free again.
class ProviderTurn {
public:
    ProviderTurn() = default;
    ProviderTurn(std::mutex& provider, std::unique_lock<std::mutex>& session) : session_(&session) {
        // Trying instead of waiting keeps a call that holds the session lock from stalling behind
        // a slow provider operation. The throw comes before the unlock, and a constructor that
        // throws runs no destructor, so after io_busy the caller still holds its session lock.
        provider_ = std::unique_lock(provider, std::try_to_lock);
        if (!provider_.owns_lock())
            throw ToolError("io_busy", "another provider operation is in progress", "retry_read", true);
        session.unlock();
    }
    ~ProviderTurn() {
        if (session_ == nullptr) return;
        // With the provider freed first, a long wait for the session lock does not keep other
        // calls at io_busy.
        provider_.unlock();
        session_->lock();
    }
    ProviderTurn(const ProviderTurn&) = delete;
    ProviderTurn& operator=(const ProviderTurn&) = delete;

private:
    std::unique_lock<std::mutex> provider_;
    std::unique_lock<std::mutex>* session_ = nullptr;
};

// Passive resolution refuses the wire provider itself too; an observer may still see and
// describe it, so its entry is taken from a parent that was reached passively.
infra::Result<infra::NodeRef> passive_entry(const std::string& address) {
    auto found = infra::resolve_passive(address);
    if (found || address == "/") return found;
    const infra::path where(address);
    // The parent must resolve passively by itself, so nothing below a wire provider gets through:
    // if /a/w is a wire, /a/w is found by way of /a, but /a/w/x fails because its parent /a/w is
    // refused.
    if (!infra::resolve_passive(where.parent().str())) return found;
    auto entry = infra::resolve_entry(where, false);
    // An entry that is not a wire gets the first failure back, so this detour widens passive
    // resolution for wire nodes and nothing else.
    if (!entry || !entry->node->is_wire()) return found;
    return entry;
}

}  // namespace

namespace handlers {

// Agents get no secret reader.
std::unique_ptr<infra::ExecContext> call_context(const infra::ExecContext& source) {
    // The copy is made member by member: the assignment through SessionCells takes just that base
    // part, so a member added to ExecContext itself reaches tool calls only once it is copied here
    // as well.
    auto copy = std::make_unique<infra::ExecContext>();
    static_cast<infra::SessionCells&>(*copy) = static_cast<const infra::SessionCells&>(source);
    copy->frontend = source.frontend;
    // Must follow the frontend assignment, which would otherwise bring the reader back. The source
    // context keeps its own.
    copy->frontend.read_secret = nullptr;
    copy->session = source.session;
    copy->front_label = source.front_label;
    copy->front_id = source.front_id;
    copy->product = source.product;
    copy->product_version = source.product_version;
    copy->holds = source.holds;
    copy->task_scope = source.task_scope;
    copy->access = source.access;
    copy->interactive = source.interactive;
    return copy;
}

}  // namespace handlers

Tools::Tools(ToolSeat seat) : seat_(std::move(seat)), state_(std::make_shared<ToolState>()) {
    // The default clock has to be in the seat before the state copies it below, so that both
    // measure time the same way.
    if (!seat_.clock)
        seat_.clock = [] {
            return std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::steady_clock::now().time_since_epoch())
                .count();
        };
    state_->clock = seat_.clock;
    state_->console_reader = seat_.session.state()->output->open(false);
    // The default mutex lives inside the shared ToolState, so the pointer is good for as long as
    // state_ is held.
    if (seat_.cursor_mutex == nullptr) seat_.cursor_mutex = &state_->own_cursor_mutex;
    // Control ends on its own thread, maybe after the session: hold the state weakly.
    seat_.on_control_release = [outer = std::move(seat_.on_control_release), weak = std::weak_ptr<ToolState>(state_)] {
        // The session's own callback runs even when the state is gone. Locking the weak pointer
        // keeps the state alive until the sweep is done.
        if (outer) outer();
        if (auto state = weak.lock()) state->sweep_for_release();
    };
}

Tools::~Tools() { close(); }

void Tools::expire_idle() { state_->expire(); }

// Can run twice, once when the session ends and again from the destructor, so both steps must stay
// repeatable.
void Tools::close() {
    state_->closed = true;
    state_->clear();
}

json Tools::list() const { return json{{"tools", tool_catalog()}}; }

namespace {

// Separates a known tool with bad arguments, which the model can correct, from a call that names
// no tool and stays a protocol error. Parameters that are no object, or a name that is missing or
// no string, count as no tool.
bool names_a_tool(const json& params) {
    const json* name = params.is_object() && params.contains("name") ? &params["name"] : nullptr;
    if (name == nullptr || !name->is_string()) return false;
    for (const json& entry : tool_catalog())
        if (entry.value("name", std::string()) == name->get_ref<const std::string&>()) return true;
    return false;
}

// Calls that change nothing: the read-only tools and the observing actions of the others.
bool observes(std::string_view name, const json& arguments) {
    if (name == "zaq_bootstrap" || name == "zaq_document" || name == "zaq_describe" || name == "zaq_list" ||
        name == "zaq_read" || name == "zaq_read_many")
        return true;
    const json* action = arguments.is_object() && arguments.contains("action") ? &arguments["action"] : nullptr;
    // A missing or malformed action counts as a change, so its request line is written before the
    // tool runs instead of being held back.
    if (action == nullptr || !action->is_string()) return false;
    if (name == "zaq_control" || name == "zaq_job") return *action == "status";
    if (name == "zaq_stream" || name == "zaq_snapshot" || name == "zaq_console") return *action == "read";
    return false;
}

// What makes two polls the same: the call and its answer, less the cursor each read moves on.
std::string poll_key(std::string_view name, json arguments, json result) {
    // Both values are copies, so the erasures touch the key and not the answer sent. Two stream
    // reads with `after` 5 and 9 that differ otherwise just in their cursor get the same key and
    // fold.
    if (arguments.is_object()) arguments.erase("after");
    if (result.is_object()) result.erase("cursor");
    return std::string(name) + '\n' + dump_json(arguments) + '\n' + dump_json(result);
}

}  // namespace

void Tools::flush_repeats() {
    if (repeats_ > 0)
        seat_.write_transcript(
            fmt::format("zaq< the same again, {} more time{}\n", repeats_, repeats_ == 1 ? "" : "s"));
    repeats_ = 0;
}

void Tools::say(std::string_view text) {
    std::lock_guard lock(fold_mutex_);
    flush_repeats();
    // Forgetting the key makes the next poll show in full, even if it equals the one before this
    // line; otherwise it would be counted as a repeat of something no longer directly above.
    last_poll_.clear();
    seat_.write_transcript(text);
}

void Tools::say_poll(std::string key, std::string_view request, std::string_view outcome) {
    std::lock_guard lock(fold_mutex_);
    // Five equal polls in a row write request and answer once and bring repeats_ to 4; the next
    // different line is then preceded by "the same again, 4 more times".
    if (key == last_poll_) {
        ++repeats_;
        return;
    }
    flush_repeats();
    last_poll_ = std::move(key);
    seat_.write_transcript(request);
    seat_.write_transcript(outcome);
}

json Tools::call(const json& params, std::unique_lock<std::mutex>* lock) {
    // A refused argument of a known tool, as a result the model can read and correct.
    const auto refused_argument = [&](const RpcError& refusal) {
        say(transcript_error(refusal.what()));
        return error_envelope(ToolError("invalid_arguments", refusal.what(), "correct_arguments", false, "validation"));
    };
    const bool as_results = seat_.argument_errors == ToolSeat::ArgumentErrors::as_results;
    ToolCall checked;
    try {
        checked = checked_tool_call(params);
    } catch (const RpcError& refusal) {
        // Three conditions must hold before a refusal turns into a result: the session asked for
        // results, the code is invalid_params, and the name is in the catalog. Otherwise the bare
        // throw passes the same exception on as a protocol error.
        if (!as_results || refusal.code != rpc_code::invalid_params || !names_a_tool(params)) throw;
        return refused_argument(refusal);
    }
    // A poll's request line waits for its answer, so that a repeated poll can fold whole.
    const bool poll = observes(checked.name, checked.arguments);
    bool asked = false;
    const auto ask = [&] {
        // Writes the request line at most once. The catch branches call it again, so a failed
        // poll, whose line was held back, still shows its request ahead of the error.
        if (!asked) say(transcript_request(checked.name, checked.arguments));
        asked = true;
    };
    try {
        if (!poll) ask();
        json result = tool(checked.name, checked.arguments, lock);
        // Set before the transcript and the envelope are made, so both see the same result.
        result["schemaVersion"] = 1;
        // The tool has run: a line that cannot be rendered must not make it look failed.
        std::string shown;
        try {
            shown = transcript_result(checked.name, checked.arguments, result, transcript_full_detail());
        } catch (const std::exception& e) {
            shown = transcript_error(e.what());
        }
        if (poll)
            say_poll(poll_key(checked.name, checked.arguments, result),
                     transcript_request(checked.name, checked.arguments), shown);
        else
            say(shown);
        // The move has to come last, since the poll key and the transcript line above still read
        // the result.
        return success_envelope(checked.name, std::move(result), checked.arguments);
    } catch (const RpcError& refusal) {
        ask();
        if (!as_results || refusal.code != rpc_code::invalid_params) throw;
        return refused_argument(refusal);
    } catch (const std::exception& e) {
        ask();
        say(transcript_error(e.what()));
        return error_envelope(e);
    }
}

json Tools::tool(std::string_view name, const json& arguments, std::unique_lock<std::mutex>* lock) {
    // These two leave before a control entry, a context or a provider turn is made. Console gets
    // the lock itself, and control_tool changes the very slot that the code below reads.
    if (name == "zaq_console") return handlers::console(*this, arguments, lock);
    if (name == "zaq_control") return control_tool(arguments);

    std::unique_ptr<Control::Entry> entry;
    if (std::shared_ptr<Control> control = seat_.control; control && control->holds())
        entry.reset(new Control::Entry(control->enter()));
    // True only when control is held and the entry got in. Otherwise the handler runs as an
    // observer, which for list and describe means passive resolution.
    const bool in_control = entry && entry->entered();

    std::unique_ptr<infra::ExecContext> context = handlers::call_context(seat_.session.context());
    // Declared after the entry and the context, the turn is destroyed before them, so the session
    // lock is held again by the time they go.
    std::optional<ProviderTurn> turn;
    // Without a lock that is really held there is nothing to lend: a nested call made while the
    // session lock is already lent out runs without a second turn.
    if (is_provider_tool(name) && lock != nullptr && lock->owns_lock()) turn.emplace(seat_.provider_mutex, *lock);

    const handlers::Call call{*this, *context, in_control, lock, arguments};
    if (name == "zaq_document") return handlers::document(call);
    if (name == "zaq_bootstrap") return handlers::bootstrap(call);
    if (name == "zaq_describe") return handlers::describe(call);
    if (name == "zaq_list") return handlers::list(call);
    if (name == "zaq_read") return handlers::read(call);
    if (name == "zaq_read_many") return handlers::read_many(call);
    if (name == "zaq_snapshot") return handlers::snapshot(call);
    if (name == "zaq_stream") return handlers::stream(call);
    if (name == "zaq_execute") return handlers::execute(call);
    if (name == "zaq_job") return handlers::job(call);
    invalid_params("unknown tool; use tools/list");
}

std::string Tools::control_state() const {
    const std::shared_ptr<Control>& control = seat_.control;
    if (!control || control->released()) return "observer";
    // Draining is the stretch in which control no longer holds but is not yet released; an acquire
    // is refused during it.
    return control->holds() ? "controller" : "draining";
}

namespace {

// Control another agent holds frees when that agent releases it, or once it has had no
// connection and no request for the lapse: a retry then can succeed, and the answer says when.
constexpr std::uint64_t control_retry_ms = 10000;

[[noreturn]] void refuse_acquire(const std::string& why) {
    std::shared_ptr<infra::Lease> lease;
    // Contention is judged by the lease on /tty/control, not by the text of `why`. With a live
    // holder the answer is retryable and names 10000 ms; with no lease, or one whose holder has
    // expired, waiting would not help and the plain error goes out.
    if (auto found = infra::resolve(infra::path("/tty/control"))) lease = found->node->lease();
    if (lease && !lease->alive.expired()) {
        ToolError held("control_held",
                       valid_utf8(fmt::format("{}; it frees when {} releases it, or within {} s once that agent has "
                                              "no connection and no request; retry then",
                                              why, lease->holder, control_retry_ms / 1000)),
                       "retry_acquire", true);
        held.retry_after_ms = control_retry_ms;
        throw held;
    }
    throw std::runtime_error(why);
}

}  // namespace

json Tools::control_tool(const json& arguments) {
    const std::string action = required_string(arguments, "action");
    std::shared_ptr<Control>& slot = seat_.control;
    if (action == "acquire") {
        if (!seat_.control_allowed)
            throw ToolError("control_not_offered", std::string(control_not_offered), "ask_the_person");
        // Acquiring while control is already held changes nothing and answers "controller". A slot
        // whose control was released is emptied and acquired anew.
        const bool live = slot && !slot->released();
        if (live && !slot->holds()) throw std::runtime_error("previous control is still draining");
        if (!live) {
            slot.reset();
            auto acquired = Control::acquire(seat_.session, seat_.access, seat_.service, seat_.on_control_release);
            if (!acquired) refuse_acquire(acquired.error());
            slot = std::move(*acquired);
        }
    } else if (action == "release") {
        // Stopping does not empty the slot, so the state returned below may be "draining" until
        // the control reports itself released. Without a slot, release does nothing.
        if (slot) slot->stop();
    } else if (action != "status") {
        invalid_params("action must be status, acquire or release");
    }
    return json{{"controlEnabled", seat_.control_allowed}, {"state", control_state()}};
}

infra::NodeRef resolve_checked(const json& arguments, const infra::ExecContext& context, infra::AccessOp op,
                               bool enter_wire) {
    const std::string address = required_string(arguments, "path");
    // Checked before any resolution, so a relative address or one with a NUL inside never reaches
    // the tree.
    if (address.empty() || address.front() != '/' || address.find('\0') != std::string::npos)
        invalid_params("path must be an absolute ZAQ address without NUL");
    auto found = enter_wire ? infra::resolve(infra::path(address)) : passive_entry(address);
    if (!found) {
        // Told as a file there would be, so the answer says nothing of what the host holds.
        if (auto allowed = infra::checked::allow_missing(context, infra::path(address), op); !allowed)
            throw ToolError("permission_denied", valid_utf8(allowed.error()), "inspect_permissions");
        throw ToolError("resolve_failed", valid_utf8(found.error()), "discover_path");
    }
    // The permission is asked of the node that was found, for the operation the caller named, so a
    // handler that needs another operation must check that one separately.
    auto allowed = infra::checked::allow(context, *found->node, op);
    if (!allowed) throw ToolError("permission_denied", valid_utf8(allowed.error()), "inspect_permissions");
    return std::move(*found);
}

std::string read_text_or_default(const infra::ExecContext& context, std::string_view address,
                                 std::string_view fallback) {
    // Going through resolve_checked makes a forbidden value look the same as a missing one: both
    // give the fallback. A value that reads successfully as empty text gives that empty text
    // instead.
    try {
        const infra::NodeRef found = resolve_checked(json{{"path", std::string(address)}}, context,
                                                     infra::AccessOp::read, false);
        auto text = found.node->read();
        if (text) return std::move(*text);
    } catch (const std::exception&) {}
    return std::string(fallback);
}

}  // namespace mcp
