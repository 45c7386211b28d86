/*
 * Runs commands that are native handlers or scripts. A verb settles its handler into one callable
 * at construction, and later calls try that callable, then a script address, then inline body
 * text. Script values hold their own text behind a mutex and pass a copy to the context's
 * interpreter. Either kind fails with a message when a script is needed and the context has no
 * interpreter.
 */
#include <fmt/format.h>

#include "infra/exec/command_line.hpp"
#include "infra/exec/exec_context.hpp"
#include "infra/exec/verb_node.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/value.hpp"

namespace infra {

namespace {

constexpr const char* no_interpreter = "this build has no interpreter, and this command is a script";

}  // namespace

// When a declaration gives both handlers, `run` wins and `run_status` is ignored. With neither,
// `run_` stays empty and the script fields decide.
VerbNode::VerbNode(const Verb& declaration)
    : usage_(declaration.usage), body_(declaration.script), script_(declaration.script_address) {
    if (VerbHandler handler = declaration.run) {
        run_ = [handler](ExecContext& context, const std::vector<std::string>& words) -> Result<int> {
            auto status = handler(context, words);
            if (status) return *status;
            // The handler's failure becomes a status here, so the caller of invoke gets a value
            // rather than an error.
            return context.error(status.error());
        };
    } else if (VerbStatusHandler handler = declaration.run_status) {
        run_ = [handler](ExecContext& context, const std::vector<std::string>& words) -> Result<int> {
            return handler(context, words);
        };
    }
}

VerbNode::VerbNode(std::string usage, VerbRun run) : usage_(std::move(usage)), run_(std::move(run)) {}

std::shared_ptr<VerbNode> VerbNode::script_verb(std::string body, std::string usage) {
    // The default constructor is private, so make_shared could not call it.
    auto node = std::shared_ptr<VerbNode>(new VerbNode());
    node->usage_ = std::move(usage);
    node->body_ = std::move(body);
    return node;
}

// A verb made by script_verb with an empty body is of kind none, and invoking it fails.
ExecKind VerbNode::exec_kind() const {
    if (run_) return ExecKind::verb;
    if (!body_.empty() || !script_.empty()) return ExecKind::script;
    return ExecKind::none;
}

Result<int> VerbNode::invoke(ExecContext& context, const std::vector<std::string>& words) {
    if (run_) return run_(context, words);
    if (script_.empty()) {
        if (body_.empty()) return fail("this command has no body");
        if (context.script == nullptr) return fail(no_interpreter);
        return context.script->run(body_, words, 0);
    }
    if (context.script == nullptr) return fail(no_interpreter);
    // The address is read on each run, so a change to that node takes effect at the next call. An
    // inline body is ignored when an address is set.
    auto text = INFRA_TRY(read_address(script_));
    if (text.empty()) return fail("{}: is empty", script_);
    return context.script->run(text, words, 0);
}

// Shows the script source where there is one, even if a handler would run instead; a purely native
// verb reads as its usage.
Result<std::string> VerbNode::read() {
    if (!script_.empty()) return read_address(script_);
    if (!body_.empty()) return body_;
    return usage_;
}

Meta VerbNode::meta() const {
    Meta meta = Node::meta();
    meta.extra["verb.usage"] = usage_;
    meta.extra["verb.result"] = "status,address,error";
    return meta;
}

// --- ScriptValue -------------------------------------------------------------------------

Result<int> ScriptValue::invoke(ExecContext& context, const std::vector<std::string>& words) {
    if (!context.script) return fail(no_interpreter);
    std::string text;
    {
        std::lock_guard lock(mutex_);
        // Copied under the lock and run after it is released: a script that reads or writes this
        // same node would otherwise block on the mutex its own run holds.
        text = text_locked();
    }
    if (text.empty()) return fail("this script is empty");
    return context.script->run(text, words, 0);
}

Result<std::string> ScriptValue::read() {
    std::lock_guard lock(mutex_);
    return text_locked();
}

Result<void> ScriptValue::write(std::string_view text) {
    {
        std::lock_guard lock(mutex_);
        text_.assign(text);
        // While the static text is set it hides `text_`, so without this reset the new text would
        // never be read.
        static_text_.reset();
    }
    mark_made();
    raise_written(*this, text, std::nullopt);
    return {};
}

Result<void> ScriptValue::append(std::string_view text) {
    {
        std::lock_guard lock(mutex_);
        // Static text moves into `text_` before the addition: static "a" plus "b" gives "ab",
        // where skipping this step would leave only "b".
        if (static_text_) text_.assign(*static_text_);
        static_text_.reset();
        text_.append(text);
    }
    mark_made();
    // Reports just the added piece, not the whole text, and does so with the mutex released.
    raise_written(*this, text, std::nullopt);
    return {};
}

}  // namespace infra
