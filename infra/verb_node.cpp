/*
 * Runs a command as a native handler or as a script, and answers reads and metadata requests about
 * it. The constructors and script_verb settle which form a node has; exec_kind and invoke then
 * test the fields in the same order, handler first. The fields are set while the node is built and
 * only read afterwards, so no mutex guards them.
 */
#include <fmt/format.h>

#include "infra/command_line.hpp"
#include "infra/exec_context.hpp"
#include "infra/value.hpp"

namespace infra {

namespace {

constexpr const char* no_interpreter = "this build has no interpreter, and this command is a script";

}  // namespace

VerbNode::VerbNode(const Verb& declaration)
    : usage_(declaration.usage), body_(declaration.script), script_(declaration.script_address) {
    // If a declaration has both handlers, run wins and run_status is ignored. A failure from run
    // goes through context.error, while run_status hands its result back unchanged.
    if (VerbHandler handler = declaration.run) {
        run_ = [handler](ExecContext& context, const std::vector<std::string>& words) -> std::expected<int, std::string> {
            auto status = handler(context, words);
            if (status) return *status;
            return context.error(status.error());
        };
    } else if (VerbStatusHandler handler = declaration.run_status) {
        run_ = [handler](ExecContext& context, const std::vector<std::string>& words) -> std::expected<int, std::string> {
            return handler(context, words);
        };
    }
}

VerbNode::VerbNode(std::string usage, VerbRun run) : usage_(std::move(usage)), run_(std::move(run)) {}

std::shared_ptr<VerbNode> VerbNode::script_verb(std::string body, std::string usage) {
    auto node = std::shared_ptr<VerbNode>(new VerbNode());
    node->usage_ = std::move(usage);
    node->body_ = std::move(body);
    return node;
}

int VerbNode::exec_kind() const {
    if (run_) return 1;
    if (!body_.empty() || !script_.empty()) return 2;
    return 0;
}

Result<int> VerbNode::invoke(ExecContext& context, const std::vector<std::string>& words) {
    if (run_) return run_(context, words);
    if (script_.empty()) {
        if (body_.empty()) return std::unexpected(std::string("this command has no body"));
        if (context.script == nullptr) return std::unexpected(std::string(no_interpreter));
        return context.script->run(body_, words, 0);
    }
    if (context.script == nullptr) return std::unexpected(std::string(no_interpreter));
    // The script is read at each call, so an edit to its node shows in the next run. The
    // interpreter test comes first, which spares a read that could not be used.
    auto text = read_address(script_);
    if (!text) return std::unexpected(std::move(text.error()));
    if (text->empty()) return std::unexpected(fmt::format("{}: is empty", script_));
    return context.script->run(*text, words, 0);
}

// A native verb with neither script nor body reads as its usage text.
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

}  // namespace infra
